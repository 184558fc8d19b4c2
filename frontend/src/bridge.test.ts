import { describe, expect, it } from "vitest";
import {
  CLIPBOARD_METHOD,
  OUTSIDE_APP_MESSAGE,
  copyText,
  createApi,
  subscribe,
} from "./bridge";
import { errorText } from "./lib/errors";
import { FakeBridge } from "./test/fixtures";

describe("bridge", () => {
  it("fails at once outside the program with the text the page shows", async () => {
    const api = createApi(() => undefined);
    const failure = await api.Status().catch((err: unknown) => err);
    expect(errorText(failure)).toBe(
      "Error: 请在 Tarnwell 桌面应用中打开此界面",
    );
    await expect(createApi(() => ({}) as never).Root()).rejects.toThrow(
      OUTSIDE_APP_MESSAGE,
    );
  });

  it("calls methods by name with their arguments in order", async () => {
    const bridge = new FakeBridge().answer("CreateShare", { url: "u" });
    const api = bridge.api();
    await api.CreateShare("n1", 86400, "", 0);
    await api.MoveNode("n2", 7, "t");
    await copyText("hello", () => bridge);
    expect(bridge.calls).toEqual([
      { name: "CreateShare", args: ["n1", 86400, "", 0] },
      { name: "MoveNode", args: ["n2", 7, "t"] },
      { name: CLIPBOARD_METHOD, args: ["hello"] },
    ]);
  });

  it("hands on the backend's rejection text", async () => {
    const bridge = new FakeBridge().fail(
      "Trash",
      "NOT_FOUND（Trace ID: t，Request ID: r）",
    );
    const failure = await bridge
      .api()
      .Trash("")
      .catch((err: unknown) => err);
    expect(errorText(failure)).toBe(
      "Error: NOT_FOUND（Trace ID: t，Request ID: r）",
    );
  });

  it("subscribes to events and unsubscribes by name", () => {
    const bridge = new FakeBridge();
    const seen: unknown[] = [];
    const off = subscribe(
      "transfer-progress",
      (p) => seen.push(p),
      () => bridge,
    );
    bridge.handlers.get("transfer-progress")?.(["t", "a", 1, 2]);
    off();
    expect(seen).toEqual([["t", "a", 1, 2]]);
    expect(bridge.handlers.has("transfer-progress")).toBe(false);
  });
});
