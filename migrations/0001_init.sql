-- Local state store, schema version 1.

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  received_sequence INTEGER NOT NULL DEFAULT 0 CHECK (received_sequence >= 0),
  acknowledged_sequence INTEGER NOT NULL DEFAULT 0 CHECK (acknowledged_sequence >= 0),
  applied_sequence INTEGER NOT NULL DEFAULT 0 CHECK (applied_sequence >= 0),
  change_cursor TEXT NOT NULL DEFAULT '',
  snapshot_id TEXT NOT NULL DEFAULT '',
  snapshot_cursor TEXT NOT NULL DEFAULT '',
  snapshot_baseline INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'uninitialized'
);

CREATE TABLE nodes (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL,
  path_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('file', 'directory')),
  size_bytes INTEGER NOT NULL DEFAULT 0,
  modified_ns INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  file_identity TEXT NOT NULL DEFAULT '',
  version_id TEXT NOT NULL DEFAULT '',
  lock_version INTEGER NOT NULL DEFAULT 0,
  last_event_sequence INTEGER NOT NULL DEFAULT 0,
  trashed INTEGER NOT NULL DEFAULT 0 CHECK (trashed IN (0, 1))
);
CREATE INDEX nodes_parent_idx ON nodes(parent_id);

CREATE TABLE snapshot_nodes (
  id TEXT PRIMARY KEY,
  payload_json BLOB NOT NULL
);

CREATE TABLE inbox (
  sequence INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL UNIQUE,
  event_type TEXT NOT NULL,
  payload_version INTEGER NOT NULL,
  payload_json BLOB NOT NULL,
  applied INTEGER NOT NULL DEFAULT 0 CHECK (applied IN (0, 1))
);

CREATE TABLE work_items (
  id TEXT PRIMARY KEY,
  sequence INTEGER NOT NULL REFERENCES inbox(sequence) ON DELETE CASCADE,
  node_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '',
  payload_json BLOB NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'done', 'attention')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT NOT NULL DEFAULT ''
);
CREATE INDEX work_items_pending_idx ON work_items(status, sequence);

CREATE TABLE operations (
  operation_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  node_id TEXT NOT NULL,
  path TEXT NOT NULL,
  base_lock_version INTEGER NOT NULL DEFAULT 0,
  base_version_id TEXT NOT NULL DEFAULT '',
  request_json BLOB NOT NULL,
  fingerprint TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'succeeded', 'conflict', 'rejected', 'attention')),
  result_json BLOB NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX operations_pending_idx ON operations(status, created_at);

CREATE TABLE transfers (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('upload', 'download')),
  local_path TEXT NOT NULL,
  remote_node_id TEXT NOT NULL DEFAULT '',
  base_version_id TEXT NOT NULL DEFAULT '',
  session_id TEXT NOT NULL DEFAULT '',
  temp_path TEXT NOT NULL DEFAULT '',
  expected_sha256 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  completed_bytes INTEGER NOT NULL DEFAULT 0,
  completed_parts_json BLOB NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'pending',
  updated_at TEXT NOT NULL
);
CREATE INDEX transfers_pending_idx ON transfers(status, updated_at);

CREATE TABLE expected_writes (
  path_key TEXT PRIMARY KEY,
  node_id TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  expires_at TEXT NOT NULL
);

INSERT INTO sync_state(id) VALUES (1);

PRAGMA user_version = 1;
