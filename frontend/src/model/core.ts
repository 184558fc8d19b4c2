// The page's core state: session, status polling, navigation and the guarded action.

import type { Api } from "../bridge";
import { errorText } from "../lib/errors";
import { progressText, parseProgress } from "../lib/format";
import type { TransferKind } from "../lib/picker";
import type {
  AppStatus,
  CloudNode,
  Conflict,
  Page,
  Share,
  TrashEntry,
  Version,
} from "../types";
import { Store, type Dialogs } from "./store";

export type View =
  | "files"
  | "sync"
  | "collections"
  | "shares"
  | "search"
  | "trash"
  | "conflicts"
  | "account"
  | "admin";

export type AuthMode = "login" | "register" | "setup";

export interface TransferRequest {
  kind: TransferKind;
  source: CloudNode;
}

export interface AppState {
  status: AppStatus | null;
  // sign-in forms
  server: string;
  email: string;
  password: string;
  deviceName: string;
  mode: AuthMode;
  registerPassword: string;
  registerConfirm: string;
  setupToken: string;
  setupPassword: string;
  setupConfirm: string;
  signInNotice: string;
  // signed-in frame
  view: View;
  /** Bumped on every navigation so self-loading screens load again. */
  viewSeq: number;
  root: CloudNode | null;
  current: CloudNode | null;
  trail: CloudNode[];
  nodes: CloudNode[];
  cursor: string;
  selected: string[];
  trash: TrashEntry[];
  trashCursor: string;
  conflicts: Conflict[];
  conflictsCursor: string;
  shares: Share[];
  sharesCursor: string;
  versionNode: CloudNode | null;
  versionBase: string;
  versions: Version[];
  versionsCursor: string;
  searchText: string;
  busy: boolean;
  error: string;
  notice: string;
  progress: string;
  syncNowRunning: boolean;
  transfer: TransferRequest | null;
  shareTarget: CloudNode | null;
}

export const POLL_INTERVAL_MS = 10_000;

const userData = {
  view: "files" as View,
  root: null,
  current: null,
  trail: [],
  nodes: [],
  cursor: "",
  selected: [],
  trash: [],
  trashCursor: "",
  conflicts: [],
  conflictsCursor: "",
  shares: [],
  sharesCursor: "",
  versionNode: null,
  versionBase: "",
  versions: [],
  versionsCursor: "",
  searchText: "",
  syncNowRunning: false,
  transfer: null,
  shareTarget: null,
} satisfies Partial<AppState>;

export function initialState(deviceName: string): AppState {
  return {
    status: null,
    server: "https://",
    email: "",
    password: "",
    deviceName,
    mode: "login",
    registerPassword: "",
    registerConfirm: "",
    setupToken: "",
    setupPassword: "",
    setupConfirm: "",
    signInNotice: "",
    viewSeq: 0,
    busy: false,
    error: "",
    notice: "",
    progress: "",
    ...userData,
  };
}

export function items<T>(page: Page<T> | null | undefined): T[] {
  return page?.data ?? [];
}

export function nextCursor<T>(page: Page<T> | null | undefined): string {
  return page?.page?.next_cursor ?? "";
}

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const realTimers: Timers = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (handle) =>
    clearInterval(handle as ReturnType<typeof setInterval>),
};

export class AppCore {
  readonly store: Store<AppState>;
  private busyCount = 0;
  private pollHandle: unknown = null;
  private pollingSignedIn = false;
  private listSeq = 0;

  constructor(
    readonly api: Api,
    readonly dialogs: Dialogs,
    deviceName: string,
    private readonly timers: Timers = realTimers,
  ) {
    this.store = new Store(initialState(deviceName));
  }

  get state(): AppState {
    return this.store.state;
  }

  set(patch: Partial<AppState>): void {
    this.store.set(patch);
  }

  // ---- shared machinery ----

  /** Runs a backend action with the page's busy flag; a failure becomes the error text. */
  async guard(action: () => Promise<void>): Promise<boolean> {
    this.busyCount += 1;
    this.set({ busy: true, error: "" });
    try {
      await action();
      return true;
    } catch (err) {
      this.set({ error: errorText(err) });
      return false;
    } finally {
      this.busyCount -= 1;
      this.set({ busy: this.busyCount > 0 });
    }
  }

  setStatus(status: AppStatus): void {
    this.set({ status });
    this.updatePolling();
  }

  private updatePolling(): void {
    const signedIn = Boolean(this.state.status?.logged_in);
    if (signedIn === this.pollingSignedIn) return;
    this.pollingSignedIn = signedIn;
    if (this.pollHandle !== null) {
      this.timers.clearInterval(this.pollHandle);
      this.pollHandle = null;
    }
    if (signedIn) {
      this.pollHandle = this.timers.setInterval(
        () => void this.poll(),
        POLL_INTERVAL_MS,
      );
    }
  }

  private async poll(): Promise<void> {
    try {
      this.setStatus(await this.api.Status());
    } catch {
      // A failed poll leaves the last status in place.
    }
  }

  dispose(): void {
    if (this.pollHandle !== null) this.timers.clearInterval(this.pollHandle);
    this.pollHandle = null;
    this.pollingSignedIn = false;
  }

  async start(): Promise<void> {
    try {
      const status = await this.api.Status();
      this.setStatus(status);
      if (status.server) this.set({ server: status.server });
      if (status.logged_in) await this.loadRoot();
    } catch (err) {
      this.set({ error: errorText(err) });
    }
  }

  /**
   * A ticket for an answer that replaces or extends the file list; the answer is applied only
   * while its ticket is still the latest and the user has not moved to another screen.
   */
  protected listTicket(fresh: boolean): () => boolean {
    if (fresh) this.listSeq += 1;
    const list = this.listSeq;
    const view = this.state.viewSeq;
    return () => this.listSeq === list && this.state.viewSeq === view;
  }

  async openDirectory(node: CloudNode, trail: CloudNode[]): Promise<void> {
    const current = this.listTicket(true);
    const page = await this.api.ListNodes(node.id, "");
    // A late listing (the user opened another directory or went to another screen meanwhile)
    // is dropped whole: the directory, its trail, its rows and its cursor change together.
    if (!current()) return;
    this.set({
      current: node,
      trail,
      nodes: items(page),
      selected: [],
      cursor: nextCursor(page),
      view: "files",
      ...this.closedVersionPanel(),
    });
  }

  async loadRoot(): Promise<void> {
    const root = await this.api.Root();
    this.set({ root });
    await this.openDirectory(root, []);
  }

  protected async reopenCurrent(): Promise<void> {
    const { current, trail } = this.state;
    if (current) await this.openDirectory(current, trail);
  }

  protected closedVersionPanel(): Partial<AppState> {
    return {
      versionNode: null,
      versionBase: "",
      versions: [],
      versionsCursor: "",
    };
  }

  onProgress(payload: unknown): void {
    const progress = parseProgress(payload);
    if (progress) this.set({ progress: progressText(progress) });
  }

  // ---- sign-in screens ----

  showMode(mode: AuthMode): void {
    if (mode === "setup") this.set({ mode, error: "", signInNotice: "" });
    else this.set({ mode, error: "" });
  }

  async login(): Promise<void> {
    const { server, email, password, deviceName } = this.state;
    await this.guard(async () => {
      const status = await this.api.Login(server, email, password, deviceName);
      this.set({ password: "" });
      this.setStatus(status);
      await this.loadRoot();
    });
  }

  async register(): Promise<void> {
    const { server, email, registerPassword, registerConfirm } = this.state;
    if (registerPassword !== registerConfirm) {
      this.set({ error: "两次输入的密码不一致" });
      return;
    }
    await this.guard(async () => {
      await this.api.Register(server, email, registerPassword);
      this.set({
        registerPassword: "",
        registerConfirm: "",
        mode: "login",
        signInNotice: "注册成功，现在可以使用邮箱和密码登录",
      });
    });
  }

  async completeSetup(): Promise<void> {
    const { server, setupToken, setupPassword, setupConfirm } = this.state;
    if (setupPassword !== setupConfirm) {
      this.set({ error: "两次输入的新密码不一致" });
      return;
    }
    await this.guard(async () => {
      await this.api.CompletePasswordSetup(server, setupToken, setupPassword);
      this.set({
        setupToken: "",
        setupPassword: "",
        setupConfirm: "",
        mode: "login",
        signInNotice: "密码设置成功，现在可以使用邮箱和新密码登录",
      });
    });
  }

  /** Forgets the signed-in user's data and shows the sign-in card. */
  signedOut(): void {
    this.set({ status: null, ...userData, notice: "" });
    this.updatePolling();
  }

  async logout(): Promise<void> {
    await this.guard(async () => {
      await this.api.Logout();
      this.signedOut();
    });
  }

  /** The own account lost its administrator access: sign out without waiting for the answer. */
  signOutAfterLosingAdmin(): void {
    void this.api
      .Logout()
      .catch(() => undefined)
      .finally(() => this.signedOut());
  }

  // ---- navigation ----

  async selectView(view: View): Promise<void> {
    await this.guard(async () => {
      this.set({
        view,
        viewSeq: this.state.viewSeq + 1,
        cursor: "",
        ...this.closedVersionPanel(),
      });
      switch (view) {
        case "files":
          await this.reopenCurrent();
          break;
        case "shares": {
          const page = await this.api.Shares("");
          this.set({ shares: items(page), sharesCursor: nextCursor(page) });
          break;
        }
        case "trash":
          await this.reloadTrash();
          break;
        case "conflicts":
          await this.reloadConflicts();
          break;
        default:
          break;
      }
    });
  }

  /** Switches the view without loading anything; as every navigation, closes the version panel. */
  showView(view: View): void {
    this.set({
      view,
      viewSeq: this.state.viewSeq + 1,
      ...this.closedVersionPanel(),
    });
  }

  /** Calls the backend, reports "操作已完成" and refreshes what the view shows. */
  async plainAction(action: () => Promise<unknown>): Promise<void> {
    await this.guard(async () => {
      await action();
      this.set({ notice: "操作已完成" });
      if (this.state.view === "trash") await this.reloadTrash();
      else if (this.state.view === "conflicts") await this.reloadConflicts();
      else await this.reopenCurrent();
    });
  }

  protected async reloadTrash(): Promise<void> {
    const page = await this.api.Trash("");
    this.set({ trash: items(page), trashCursor: nextCursor(page) });
  }

  protected async reloadConflicts(): Promise<void> {
    const page = await this.api.Conflicts("");
    this.set({ conflicts: items(page), conflictsCursor: nextCursor(page) });
  }
}

/** Local paths of a "files-dropped" payload: {paths: [...]}, also when wrapped in a list. */
export function dropPaths(payload: unknown): string[] {
  let value = payload;
  if (
    Array.isArray(value) &&
    value.length === 1 &&
    typeof value[0] === "object"
  ) {
    value = value[0];
  }
  const paths = Array.isArray(value)
    ? value
    : typeof value === "object" && value !== null
      ? (value as { paths?: unknown }).paths
      : undefined;
  if (!Array.isArray(paths)) return [];
  return paths.filter((p): p is string => typeof p === "string" && p !== "");
}
