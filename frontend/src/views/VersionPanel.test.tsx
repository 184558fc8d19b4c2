// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createApi } from "../bridge";
import { AppModel, initialState } from "../model/app";
import { FakeBridge, FakeDialogs, makeNode } from "../test/fixtures";
import { VersionPanel } from "./VersionPanel";

let container: HTMLElement | null = null;

afterEach(() => {
  if (container) render(null, container);
  container?.remove();
  container = null;
  vi.restoreAllMocks();
});

describe("version panel", () => {
  it("scrolls into sight when it opens for a node, not on every render", async () => {
    const scrolled = vi
      .spyOn(Element.prototype, "scrollIntoView")
      .mockImplementation(() => {});
    const app = new AppModel(
      createApi(() => new FakeBridge()),
      new FakeDialogs(),
      "Linux Desktop",
    );
    container = document.createElement("div");
    document.body.appendChild(container);
    const show = (id: string, busy = false) =>
      act(async () => {
        const state = {
          ...initialState("Linux Desktop"),
          versionNode: makeNode(id, "file", `${id}.txt`),
          busy,
        };
        render(<VersionPanel app={app} state={state} />, container!);
      });

    await show("a");
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(scrolled.mock.contexts[0]).toBe(
      container.querySelector(".version-panel"),
    );
    await show("a", true);
    expect(scrolled).toHaveBeenCalledTimes(1);
    await show("b");
    expect(scrolled).toHaveBeenCalledTimes(2);
  });
});
