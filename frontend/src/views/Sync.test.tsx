// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { createApi } from "../bridge";
import { AppModel, initialState } from "../model/app";
import { FakeBridge, FakeDialogs, makeStatus } from "../test/fixtures";
import { SyncView } from "./Sync";

let container: HTMLElement | null = null;

afterEach(() => {
  if (container) render(null, container);
  container?.remove();
  container = null;
});

describe("sync view", () => {
  it.each([
    // sync_running, sync-now flag, busy -> label, disabled
    [false, false, false, "立即同步", false],
    [true, false, false, "同步中…", true],
    [false, true, true, "同步中…", true],
    [false, false, true, "立即同步", true],
  ])(
    "running %s, flag %s, busy %s: the sync-now button reads %s (disabled %s)",
    async (running, flag, busy, label, disabled) => {
      const app = new AppModel(
        createApi(() => new FakeBridge()),
        new FakeDialogs(),
        "Linux Desktop",
      );
      const status = makeStatus({
        sync_configured: true,
        sync_running: running,
      });
      container = document.createElement("div");
      document.body.appendChild(container);
      await act(async () => {
        const state = {
          ...initialState("Linux Desktop"),
          status,
          syncNowRunning: flag,
          busy,
        };
        render(
          <SyncView app={app} state={state} status={status} />,
          container!,
        );
      });
      const button = container.querySelector<HTMLButtonElement>(
        ".toolbar button.primary",
      )!;
      expect(button.textContent).toBe(label);
      expect(button.disabled).toBe(disabled);
    },
  );
});
