// The records the local state store reads and writes, and its error kinds.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tarnwell::localdb {

// A query found no row: a missing mapping, or a transfer that no update or discard matched.
extern const base::Error ErrNotFound;
// The store was closed; no further operation runs on it.
extern const base::Error ErrClosed;

// The sync position: a copy of the single sync_state row.
struct State {
  int64_t ReceivedSequence = 0;
  int64_t AcknowledgedSequence = 0;
  int64_t AppliedSequence = 0;
  std::string ChangeCursor;
  std::string SnapshotID;
  std::string SnapshotCursor;
  int64_t SnapshotBaseline = 0;
  std::string Status;

  bool operator==(const State&) const = default;
};

// Written under the lower-case column names, as the status record shows it.
void to_json(nlohmann::json& out, const State& state);

// One change-feed event as the inbox keeps it; Payload holds the bytes exactly as received.
struct Event {
  int64_t Sequence = 0;
  std::string EventID;
  std::string EventType;
  int PayloadVersion = 0;
  std::string Payload;

  bool operator==(const Event&) const = default;
};

// One mapping between a server node and a relative path below the sync root.
struct Node {
  std::string ID;
  std::string ParentID;
  std::string Path;
  std::string PathKey;
  std::string Kind;
  int64_t SizeBytes = 0;
  int64_t ModifiedNS = 0;
  std::string SHA256;
  std::string FileIdentity;
  std::string VersionID;
  int64_t LockVersion = 0;
  int64_t LastEventSequence = 0;
  bool Trashed = false;

  bool operator==(const Node&) const = default;
};

// Every mapping as the local scan reads it, in path key order: only what the scan compares with
// the disk, kept compactly (not even the identifier: a change reads the mapping by its path key).
// Each row's texts are ranges of the blocks in `texts`.
struct NodeScanList {
  struct TextRange {
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  static constexpr uint32_t kNoParent = UINT32_MAX;            // the parent id is empty
  static constexpr uint32_t kUnlistedParent = UINT32_MAX - 1;  // no mapping has the parent id
  struct Row {
    TextRange Path;
    TextRange PathKey;
    TextRange Kind;
    TextRange FileIdentity;
    uint32_t Parent = kNoParent;  // the row of the mapping named by ParentID, or one of the above
    int64_t SizeBytes = 0;
    int64_t ModifiedNS = 0;
  };

  // Each block keeps its characters in place when the list moves (a block is never short).
  std::vector<std::string> texts;
  std::vector<Row> rows;

  std::string_view Text(TextRange range) const {
    return std::string_view(texts[range.block]).substr(range.offset, range.size);
  }
};

// One queued local operation; Request and Result are JSON documents kept byte for byte.
struct Operation {
  std::string ID;
  std::string IdempotencyKey;
  std::string Kind;
  std::string NodeID;
  std::string Path;
  int64_t BaseLockVersion = 0;
  std::string BaseVersionID;
  std::string Request;
  std::string Fingerprint;
  std::string Status;
  std::string Result;

  bool operator==(const Operation&) const = default;
};

// One queued upload or download.
struct Transfer {
  std::string ID;
  std::string OperationID;
  std::string Direction;
  std::string LocalPath;
  std::string RemoteNodeID;
  std::string BaseVersionID;
  std::string SessionID;
  std::string ExpectedSHA256;
  int64_t SizeBytes = 0;
  int64_t CompletedBytes = 0;
  std::string Status;

  bool operator==(const Transfer&) const = default;
};

// Paths with unfinished work, as HasPendingPath tests them: relative paths of operations that
// did not succeed, absolute local paths of transfers that are not done.
// A note that the client itself writes a file (see Store::ExpectedWrite).
struct ExpectedWriteNote {
  std::string PathKey;
  std::string NodeID;
  int64_t SizeBytes = 0;
  std::string SHA256;
  base::Time ExpiresAt;
};

struct PendingPaths {
  std::vector<std::string> operations;
  std::vector<std::string> transfers;
  std::vector<std::string> moved_nodes;  // nodes with a rename or move queued and not sent
  std::vector<std::string> moved_keys;   // the mapped path keys of those nodes
};

// What the status display shows as queued: pending operations, pending or running transfers.
struct PendingWork {
  int64_t operations = 0;
  int64_t transfers = 0;
};

}  // namespace tarnwell::localdb
