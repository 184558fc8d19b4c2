// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createApi } from "../bridge";
import { AppModel, initialState } from "../model/app";
import { FakeBridge, FakeDialogs, makeNode } from "../test/fixtures";
import type { Version } from "../types";
import { VersionPanel } from "./VersionPanel";

let container: HTMLElement | null = null;

afterEach(() => {
  if (container) render(null, container);
  container?.remove();
  container = null;
  vi.restoreAllMocks();
});

describe("version panel", () => {
  it("scrolls into sight when it opens and when its first page arrives", async () => {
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
    const version = (n: number): Version => ({
      id: `v${n}`,
      version_number: n,
      size_bytes: 1024,
      sha256: "",
      created_at: "",
      current: n === 1,
    });
    const show = (id: string, versions: Version[], busy = false) =>
      act(async () => {
        const state = {
          ...initialState("Linux Desktop"),
          versionNode: makeNode(id, "file", `${id}.txt`),
          versions,
          busy,
        };
        render(<VersionPanel app={app} state={state} />, container!);
      });

    // Opened, then taller once the first page arrives; more pages or a busy flag do not scroll.
    await show("a", []);
    expect(scrolled).toHaveBeenCalledTimes(1);
    expect(scrolled.mock.contexts[0]).toBe(
      container.querySelector(".version-panel"),
    );
    await show("a", [version(1)]);
    expect(scrolled).toHaveBeenCalledTimes(2);
    await show("a", [version(1), version(2)], true);
    expect(scrolled).toHaveBeenCalledTimes(2);
    await show("b", []);
    expect(scrolled).toHaveBeenCalledTimes(3);
  });
});
