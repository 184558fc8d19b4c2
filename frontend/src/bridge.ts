// The one way from the page to the desktop backend: typed wrappers over window.tarnwell.

import type {
  AppStatus,
  BatchNode,
  CloudNode,
  Conflict,
  CreatedManagedUser,
  CreatedShare,
  Device,
  FavoriteEntry,
  ManagedPasswordReset,
  ManagedUser,
  Page,
  PurgeOperation,
  RecentEntry,
  RenamedDevice,
  Share,
  StorageUsage,
  SyncScopePreview,
  TrashEntry,
  Version,
} from "./types";

export interface TarnwellBridge {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  /** The shell may hand an event's values to the handler as separate arguments. */
  on(event: string, handler: (...values: unknown[]) => void): void;
  off(event: string): void;
  /** The shell's clipboard. */
  setClipboard?(text: string): Promise<void>;
}

declare global {
  interface Window {
    tarnwell?: TarnwellBridge;
  }
}

export const OUTSIDE_APP_MESSAGE = "请在 Tarnwell 桌面应用中打开此界面";

export const CLIPBOARD_UNAVAILABLE_MESSAGE = "clipboard is unavailable";

export const EVENT_TRANSFER_PROGRESS = "transfer-progress";
export const EVENT_FILES_DROPPED = "files-dropped";

type BridgeSource = () => TarnwellBridge | undefined;

const windowBridge: BridgeSource = () =>
  typeof window === "undefined" ? undefined : window.tarnwell;

function isBridge(value: unknown): value is TarnwellBridge {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as TarnwellBridge).call === "function"
  );
}

/** Typed view of every backend method the page uses. */
export interface Api {
  // session
  Login(
    server: string,
    email: string,
    password: string,
    deviceName: string,
  ): Promise<AppStatus>;
  Register(server: string, email: string, password: string): Promise<void>;
  CompletePasswordSetup(
    server: string,
    token: string,
    password: string,
  ): Promise<void>;
  ChangePassword(current: string, next: string): Promise<void>;
  Logout(): Promise<void>;
  // status and sync control
  Status(): Promise<AppStatus>;
  SyncNow(): Promise<void>;
  PauseSync(): Promise<void>;
  ResumeSync(): Promise<void>;
  RebuildSyncIndex(): Promise<void>;
  PrepareSyncScope(directoryId: string): Promise<SyncScopePreview>;
  ApplySyncScope(localRoot: string, remoteRootId: string): Promise<AppStatus>;
  StopSync(): Promise<void>;
  // cloud files
  Root(): Promise<CloudNode>;
  ListNodes(parentId: string, cursor: string): Promise<Page<CloudNode>>;
  Search(name: string, cursor: string): Promise<Page<CloudNode>>;
  Recent(cursor: string): Promise<Page<RecentEntry>>;
  Favorites(cursor: string): Promise<Page<FavoriteEntry>>;
  SetFavorite(nodeId: string, favorite: boolean): Promise<void>;
  Trash(cursor: string): Promise<Page<TrashEntry>>;
  Versions(nodeId: string, cursor: string): Promise<Page<Version>>;
  Conflicts(cursor: string): Promise<Page<Conflict>>;
  CreateDirectory(parentId: string, name: string): Promise<void>;
  RenameNode(nodeId: string, lockVersion: number, name: string): Promise<void>;
  MoveNode(
    nodeId: string,
    lockVersion: number,
    targetId: string,
  ): Promise<void>;
  CopyNode(nodeId: string, targetId: string): Promise<void>;
  TrashNode(nodeId: string): Promise<void>;
  BatchTrash(nodes: BatchNode[]): Promise<void>;
  RestoreNode(nodeId: string): Promise<void>;
  PurgeNode(nodeId: string): Promise<PurgeOperation>;
  RestoreVersion(
    nodeId: string,
    versionId: string,
    baseVersionId: string,
  ): Promise<void>;
  ResolveConflict(
    conflictId: string,
    choice: "keep_both" | "use_incoming",
    baseVersionId: string,
    resolutionVersionId: string,
  ): Promise<void>;
  // transfers
  PickAndUpload(directoryId: string): Promise<void>;
  UploadPaths(directoryId: string, paths: string[]): Promise<void>;
  ResumeTransfers(): Promise<void>;
  DownloadNode(nodeId: string): Promise<void>;
  DownloadVersion(
    nodeId: string,
    versionId: string,
    versionNumber: number,
  ): Promise<void>;
  // shares, devices, storage, administration
  Shares(cursor: string): Promise<Page<Share>>;
  CreateShare(
    nodeId: string,
    expirySeconds: number,
    password: string,
    maxDownloads: number,
  ): Promise<CreatedShare>;
  RevokeShare(shareId: string): Promise<void>;
  Devices(cursor: string): Promise<Page<Device>>;
  RenameDevice(
    deviceId: string,
    lockVersion: number,
    name: string,
  ): Promise<RenamedDevice>;
  RevokeDevice(deviceId: string): Promise<void>;
  StorageUsage(): Promise<StorageUsage>;
  AdminUsers(cursor: string): Promise<Page<ManagedUser>>;
  CreateManagedUser(
    email: string,
    role: string,
    quotaBytes: number,
  ): Promise<CreatedManagedUser>;
  UpdateManagedUser(
    userId: string,
    lockVersion: number,
    role: string,
    status: string,
    quotaBytes: number,
  ): Promise<ManagedUser>;
  ResetManagedUserPassword(userId: string): Promise<ManagedPasswordReset>;
}

export type MethodName = keyof Api;

const METHOD_NAMES: readonly MethodName[] = [
  "Login",
  "Register",
  "CompletePasswordSetup",
  "ChangePassword",
  "Logout",
  "Status",
  "SyncNow",
  "PauseSync",
  "ResumeSync",
  "RebuildSyncIndex",
  "PrepareSyncScope",
  "ApplySyncScope",
  "StopSync",
  "Root",
  "ListNodes",
  "Search",
  "Recent",
  "Favorites",
  "SetFavorite",
  "Trash",
  "Versions",
  "Conflicts",
  "CreateDirectory",
  "RenameNode",
  "MoveNode",
  "CopyNode",
  "TrashNode",
  "BatchTrash",
  "RestoreNode",
  "PurgeNode",
  "RestoreVersion",
  "ResolveConflict",
  "PickAndUpload",
  "UploadPaths",
  "ResumeTransfers",
  "DownloadNode",
  "DownloadVersion",
  "Shares",
  "CreateShare",
  "RevokeShare",
  "Devices",
  "RenameDevice",
  "RevokeDevice",
  "StorageUsage",
  "AdminUsers",
  "CreateManagedUser",
  "UpdateManagedUser",
  "ResetManagedUserPassword",
];

/** The shell's refusal of a method it does not bind. */
export function unboundMethodText(name: string): string {
  return `unknown method "${name}"`;
}

/**
 * Calls one backend method by name; fails at once when the page runs outside the program. A
 * method the shell does not bind is the same case: the page is not in the program it needs.
 */
export function callBackend(
  source: BridgeSource,
  name: string,
  args: unknown[],
): Promise<unknown> {
  const bridge = source();
  if (!isBridge(bridge)) {
    return Promise.reject(new Error(OUTSIDE_APP_MESSAGE));
  }
  const unbound = (err: unknown): never => {
    if (err instanceof Error && err.message === unboundMethodText(name)) {
      throw new Error(OUTSIDE_APP_MESSAGE);
    }
    throw err;
  };
  try {
    return Promise.resolve(bridge.call(name, ...args)).catch(unbound);
  } catch (err) {
    return Promise.reject(err).catch(unbound);
  }
}

export function createApi(source: BridgeSource = windowBridge): Api {
  const api: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const name of METHOD_NAMES) {
    api[name] = (...args: unknown[]) => callBackend(source, name, args);
  }
  return api as unknown as Api;
}

/** Puts text on the system clipboard through the shell. */
export async function copyText(
  text: string,
  source: BridgeSource = windowBridge,
): Promise<void> {
  const bridge = source();
  if (!isBridge(bridge)) throw new Error(OUTSIDE_APP_MESSAGE);
  if (typeof bridge.setClipboard !== "function") {
    throw new Error(CLIPBOARD_UNAVAILABLE_MESSAGE);
  }
  await bridge.setClipboard(text);
}

/**
 * Subscribes to a shell event; returns the matching unsubscribe. The handler receives the
 * event's payload: its one value, or the list of its values when the shell sends several.
 */
export function subscribe(
  event: string,
  handler: (payload: unknown) => void,
  source: BridgeSource = windowBridge,
): () => void {
  const bridge = source();
  if (!isBridge(bridge) || typeof bridge.on !== "function") {
    return () => {};
  }
  bridge.on(event, (...values: unknown[]) =>
    handler(values.length === 1 ? values[0] : values),
  );
  return () => {
    if (typeof bridge.off === "function") bridge.off(event);
  };
}

export const api: Api = createApi();
