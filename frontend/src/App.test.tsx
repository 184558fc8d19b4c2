// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { createApi } from "./bridge";
import { AppModel } from "./model/app";
import {
  FakeBridge,
  FakeDialogs,
  makeNode,
  makeStatus,
  page,
} from "./test/fixtures";

const root = makeNode("root", "directory", "");
const docs = makeNode("docs", "directory", "文档", { parent_id: "root" });

let container: HTMLElement | null = null;

async function mount(bridge: FakeBridge | undefined) {
  const source = () => bridge;
  window.tarnwell = bridge;
  const app = new AppModel(
    createApi(source),
    new FakeDialogs(),
    "Linux Desktop",
  );
  container = document.createElement("div");
  document.body.appendChild(container);
  await act(async () => {
    render(<App app={app} />, container!);
  });
  // Let the start-up calls settle.
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return app;
}

afterEach(() => {
  if (container) render(null, container);
  container?.remove();
  container = null;
  delete window.tarnwell;
});

describe("page wiring", () => {
  it("shows the sign-in card with the outside-the-program line without a bridge", async () => {
    await mount(undefined);
    expect(container!.querySelector("h1")?.textContent).toBe("欢迎回来");
    expect(container!.querySelector(".form-error")?.textContent).toBe(
      "Error: 请在 Tarnwell 桌面应用中打开此界面",
    );
  });

  it("lists the root of a restored session and follows the shell's events", async () => {
    const bridge = new FakeBridge()
      .answer(
        "Status",
        makeStatus({
          user_role: "user",
          sync_configured: true,
          pending_operations: 3,
          pending_transfers: 2,
        }),
      )
      .answer("Root", root)
      .answer("ListNodes", page([docs]));
    await mount(bridge);
    const text = () => container!.textContent ?? "";
    expect(container!.querySelector(".topbar h1")?.textContent).toBe(
      "我的云盘",
    );
    expect(text()).toContain("文档");
    expect(text()).toContain("待处理 5 项");
    expect(text()).not.toContain("用户管理");

    await act(async () => {
      bridge.handlers.get("transfer-progress")?.("t", "a.txt", 1, 4);
      bridge.handlers.get("files-dropped")?.({ paths: ["/x/1", "/x/2"] });
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(text()).toContain("a.txt: 25%");
    expect(bridge.callsOf("UploadPaths")).toEqual([["root", ["/x/1", "/x/2"]]]);
    expect(text()).toContain("2 个文件已加入传输队列");

    await act(async () => {
      render(null, container!);
    });
    expect(bridge.handlers.size).toBe(0);
  });
});
