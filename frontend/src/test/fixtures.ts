// Records and a scripted bridge for the page's tests.

import { createApi, type Api, type TarnwellBridge } from "../bridge";
import type { Dialogs } from "../model/store";
import type { AppStatus, CloudNode } from "../types";

export function makeStatus(patch: Partial<AppStatus> = {}): AppStatus {
  return {
    server: "https://files.example.com",
    user_id: "u1",
    device_id: "d1",
    user_role: "user",
    sync_root: "",
    remote_sync_root_id: "",
    remote_sync_root_name: "",
    sync_configured: false,
    legacy_sync_pending: false,
    warning: "",
    attention_count: 0,
    pending_operations: 0,
    pending_transfers: 0,
    sync_running: false,
    sync_message: "",
    logged_in: true,
    sync: { status: "online", received_sequence: 0, applied_sequence: 0 },
    ...patch,
  };
}

export function makeNode(
  id: string,
  kind: string,
  name: string,
  patch: Partial<CloudNode> = {},
) {
  return {
    id,
    parent_id: "",
    kind,
    name,
    lock_version: 1,
    ...patch,
  } satisfies CloudNode;
}

export function page<T>(data: T[], next_cursor = "") {
  return { data, page: { next_cursor, has_more: next_cursor !== "" } };
}

type Answer = unknown | ((...args: unknown[]) => unknown);

/** A bridge that answers from a table and records every call in order. */
export class FakeBridge implements TarnwellBridge {
  readonly calls: { name: string; args: unknown[] }[] = [];
  readonly handlers = new Map<string, (...values: unknown[]) => void>();
  readonly clipboard: string[] = [];
  private readonly answers = new Map<string, Answer>();

  answer(name: string, value: Answer): this {
    this.answers.set(name, value);
    return this;
  }

  fail(name: string, message: string): this {
    return this.answer(name, () => {
      throw new Error(message);
    });
  }

  call(name: string, ...args: unknown[]): Promise<unknown> {
    this.calls.push({ name, args });
    const value = this.answers.get(name);
    try {
      return Promise.resolve(
        typeof value === "function" ? value(...args) : value,
      );
    } catch (err) {
      return Promise.reject(err);
    }
  }

  setClipboard(text: string): Promise<void> {
    this.clipboard.push(text);
    return Promise.resolve();
  }

  on(event: string, handler: (...values: unknown[]) => void): void {
    this.handlers.set(event, handler);
  }

  off(event: string): void {
    this.handlers.delete(event);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  callsOf(name: string): unknown[][] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  api(): Api {
    return createApi(() => this);
  }
}

/** Dialog answers scripted per test, recording every question. */
export class FakeDialogs implements Dialogs {
  readonly asked: string[] = [];
  confirmAnswer = true;
  promptAnswer: string | null = null;

  confirm(text: string): boolean {
    this.asked.push(text);
    return this.confirmAnswer;
  }

  prompt(text: string): string | null {
    this.asked.push(text);
    return this.promptAnswer;
  }
}
