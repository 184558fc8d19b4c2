// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { createApi } from "../bridge";
import { QUOTA_MESSAGE } from "../lib/checks";
import { AppModel } from "../model/app";
import { FakeBridge, FakeDialogs, page } from "../test/fixtures";
import { AdminView } from "./Admin";

let container: HTMLElement | null = null;

afterEach(() => {
  if (container) render(null, container);
  container?.remove();
  container = null;
});

const settle = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

async function mount(bridge: FakeBridge) {
  const app = new AppModel(
    createApi(() => bridge),
    new FakeDialogs(),
    "Linux Desktop",
  );
  container = document.createElement("div");
  document.body.appendChild(container);
  await act(async () => {
    render(<AdminView app={app} ownUserId="u1" />, container!);
  });
  await settle();
}

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("administration creation form", () => {
  it.each([
    ["new@example.com", "-1", QUOTA_MESSAGE, []],
    ["new@example.com", "1.5", "", [["new@example.com", "user", 1610612736]]],
    ["not-an-address", "1", "", []],
  ])(
    "%s with the quota %s: the page's own quota check, the browser's e-mail check",
    async (address, quota, error, sent) => {
      const bridge = new FakeBridge()
        .answer("AdminUsers", page([]))
        .answer("CreateManagedUser", {
          user: { id: "n", email: "new@example.com" },
          password_setup_token: "t",
          password_setup_expires_at: "",
        });
      await mount(bridge);
      const form = [...container!.querySelectorAll("form")].find((f) =>
        f.textContent?.includes("创建账户"),
      )!;
      const [email, quotaInput] = [
        ...form.querySelectorAll("input"),
      ] as HTMLInputElement[];
      await act(async () => {
        type(email, address);
        type(quotaInput, quota);
      });
      await act(async () => {
        form.requestSubmit();
      });
      await settle();
      expect(container!.querySelector(".banner-error")?.textContent ?? "").toBe(
        error ? `${error}关闭` : "",
      );
      expect(bridge.callsOf("CreateManagedUser")).toEqual(sent);
    },
  );
});
