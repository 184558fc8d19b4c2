// The records App hands to the page.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "localdb/records.h"

namespace tarnwell::app {

struct AppStatus {
  std::string Server;
  std::string UserID;
  std::string DeviceID;
  std::string UserRole;
  std::string SyncRoot;
  std::string RemoteSyncRootID;
  std::string RemoteSyncRootName;
  bool SyncConfigured = false;
  bool LegacySyncPending = false;
  std::string Warning;
  int64_t AttentionCount = 0;
  int64_t PendingOperations = 0;
  int64_t PendingTransfers = 0;
  bool SyncRunning = false;
  std::string SyncMessage;
  bool LoggedIn = false;
  localdb::State Sync;
};

struct SyncScopePreview {
  std::string LocalRoot;
  std::string RemoteRootID;
  std::string RemoteRootName;
  int64_t LocalFiles = 0;
  int64_t LocalDirs = 0;
  int64_t LocalBytes = 0;
  int64_t RemoteFiles = 0;
  int64_t RemoteDirs = 0;
  bool Replacing = false;
};

// One element of a batch trash request.
struct BatchNode {
  std::string ID;
  int64_t LockVersion = 0;
};

// Every key is always present, in the record's order.
nlohmann::ordered_json ToJSON(const AppStatus& status);
nlohmann::ordered_json ToJSON(const SyncScopePreview& preview);
// Throws nlohmann exceptions on wrong types; the method table turns them into errors.
void from_json(const nlohmann::json& j, BatchNode& node);

}  // namespace tarnwell::app
