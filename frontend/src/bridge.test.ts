import { describe, expect, it } from "vitest";
import {
  CLIPBOARD_UNAVAILABLE_MESSAGE,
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

  it("answers a method the shell does not bind as outside the program", async () => {
    // The shell's own refusal, as the window and the test host word it.
    const bridge = new FakeBridge().fail("Status", 'unknown method "Status"');
    const failure = await bridge
      .api()
      .Status()
      .catch((err: unknown) => err);
    expect(errorText(failure)).toBe(
      "Error: 请在 Tarnwell 桌面应用中打开此界面",
    );
    // Any other refusal, even one naming another method, is handed on as it is.
    bridge.fail("Root", 'unknown method "Status"');
    await expect(bridge.api().Root()).rejects.toThrow(
      'unknown method "Status"',
    );
  });

  it("calls methods by name with their arguments in order", async () => {
    const bridge = new FakeBridge().answer("CreateShare", { url: "u" });
    const api = bridge.api();
    await api.CreateShare("n1", 86400, "", 0);
    await api.MoveNode("n2", 7, "t");
    expect(bridge.calls).toEqual([
      { name: "CreateShare", args: ["n1", 86400, "", 0] },
      { name: "MoveNode", args: ["n2", 7, "t"] },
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

  it("copies through the shell's clipboard and says when there is none", async () => {
    const bridge = new FakeBridge();
    await copyText("https://x/share/t", () => bridge);
    expect(bridge.clipboard).toEqual(["https://x/share/t"]);
    const plain = { call: bridge.call.bind(bridge), on() {}, off() {} };
    await expect(copyText("x", () => plain)).rejects.toThrow(
      CLIPBOARD_UNAVAILABLE_MESSAGE,
    );
    await expect(copyText("x", () => undefined)).rejects.toThrow(
      OUTSIDE_APP_MESSAGE,
    );
  });

  it("hands an event's values on as one payload and unsubscribes by name", () => {
    const bridge = new FakeBridge();
    const seen: unknown[] = [];
    const record = (p: unknown) => seen.push(p);
    const offProgress = subscribe("transfer-progress", record, () => bridge);
    const offDrop = subscribe("files-dropped", record, () => bridge);
    bridge.handlers.get("transfer-progress")?.("t", "a", 1, 2);
    bridge.handlers.get("transfer-progress")?.(["t", "a", 2, 2]);
    bridge.handlers.get("files-dropped")?.({ paths: ["/x"] });
    offProgress();
    offDrop();
    expect(seen).toEqual([
      ["t", "a", 1, 2],
      ["t", "a", 2, 2],
      { paths: ["/x"] },
    ]);
    expect(bridge.handlers.size).toBe(0);
  });
});
