// Records exchanged with the desktop backend, keyed exactly as the backend encodes them.

export interface SyncPosition {
  received_sequence: number;
  acknowledged_sequence: number;
  applied_sequence: number;
  change_cursor: string;
  snapshot_id: string;
  snapshot_cursor: string;
  snapshot_baseline: number;
  status: string;
}

export interface AppStatus {
  server: string;
  user_id: string;
  device_id: string;
  user_role: string;
  sync_root: string;
  remote_sync_root_id: string;
  remote_sync_root_name: string;
  sync_configured: boolean;
  legacy_sync_pending: boolean;
  warning: string;
  attention_count: number;
  pending_operations: number;
  pending_transfers: number;
  sync_running: boolean;
  sync_message: string;
  logged_in: boolean;
  sync?: Partial<SyncPosition> | null;
}

export interface PageInfo {
  next_cursor?: string | null;
  has_more?: boolean;
}

/** A listing page as the backend returns it; "data" may be null or missing. */
export interface Page<T> {
  data?: T[] | null;
  page?: PageInfo | null;
}

export type NodeKind = "file" | "directory" | string;

export interface CloudNode {
  id: string;
  parent_id?: string;
  kind: NodeKind;
  name: string;
  current_version_id?: string;
  created_at?: string;
  updated_at?: string;
  lock_version: number;
}

export interface RecentEntry {
  node: CloudNode;
  accessed_at?: string;
}

export interface FavoriteEntry {
  node: CloudNode;
  favorited_at?: string;
}

export type CollectionEntry = RecentEntry & FavoriteEntry;

export interface TrashEntry {
  id: string;
  original_parent_id?: string;
  kind: NodeKind;
  name: string;
  trashed_at?: string;
  purge_after?: string;
}

export interface Version {
  id: string;
  version_number: number;
  size_bytes: number;
  sha256?: string;
  created_at?: string;
  current: boolean;
}

export interface Conflict {
  id: string;
  node_id?: string;
  conflict_node_id?: string;
  base_version_id?: string;
  server_version_id?: string;
  incoming_version_id?: string;
  created_at?: string;
}

export interface PurgeOperation {
  id: string;
  root_node_id?: string;
  status: string;
  requested_at?: string;
}

export interface BatchNode {
  id: string;
  lock_version: number;
}

export interface SyncScopePreview {
  local_root: string;
  remote_root_id: string;
  remote_root_name: string;
  local_files: number;
  local_dirs: number;
  local_bytes: number;
  remote_files: number;
  remote_dirs: number;
  replacing: boolean;
}

export interface Share {
  id: string;
  node_id?: string;
  name: string;
  kind: NodeKind;
  has_password: boolean;
  expires_at: string;
  /** Absent when the share has no download limit. */
  max_downloads?: number | null;
  download_count: number;
  /** Absent while the share is active. */
  revoked_at?: string | null;
  created_at?: string;
}

export interface CreatedShare extends Share {
  token?: string;
  url: string;
}

export interface StorageUsage {
  quota_bytes: number;
  used_bytes: number;
  reserved_bytes: number;
  available_bytes: number;
  version_bytes: number;
  updated_at?: string;
}

export interface Device {
  id: string;
  client_instance_id?: string;
  name: string;
  platform?: string;
  app_version?: string;
  last_seen_at?: string;
  revoked_at?: string | null;
  created_at?: string;
  lock_version: number;
  active_session_count: number;
  current: boolean;
}

export interface RenamedDevice {
  id: string;
  name: string;
  updated_at?: string;
  lock_version: number;
}

export type UserRole = "user" | "admin";
export type AccountStatus = "active" | "disabled" | "pending_deletion";

export interface ManagedUser {
  id: string;
  email: string;
  role: string;
  status: string;
  disabled_at?: string | null;
  quota_bytes: number;
  used_bytes: number;
  reserved_bytes: number;
  active_session_count: number;
  created_at?: string;
  updated_at?: string;
  lock_version: number;
}

export interface CreatedManagedUser {
  id: string;
  password_setup_token: string;
  password_setup_expires_at: string;
}

export interface ManagedPasswordReset {
  user_id: string;
  password_setup_token: string;
  password_setup_expires_at: string;
}

export interface TransferProgress {
  id: string;
  name: string;
  done: number;
  total: number;
}
