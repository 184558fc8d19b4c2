// Choosing, previewing, applying and stopping the sync scope, and the legacy upgrade.
#include <fmt/format.h>

#include <vector>

#include "app/app.h"
#include "base/unicode.h"
#include "localdb/store.h"
#include "platform/files.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/paths.h"

namespace tarnwell::app {

namespace {

// Files and directories share this limit: a tree of exactly 100000 items passes and item 100001
// stops the count. The text of kScopeTooLarge repeats the number, so the two change together.
constexpr int64_t kMaxScopeItems = 100000;
constexpr char kNotARealDirectory[] = "本地同步位置必须是真实目录";
constexpr char kNotADirectory[] = "云端同步位置必须是目录";
constexpr char kLegacyNeedsEmpty[] =
    "旧版全云盘同步升级必须选择新的空本地目录，原目录会完整保留";

// The two refusals of the cloud count reach the user as they are.
const base::Error kScopeTooLarge = base::Error::New("云端目录超过 100000 项，暂不支持建立单目录同步");
const base::Error kScopePagingStuck = base::Error::New("云端目录预检分页没有推进");

bool isRealDirectory(const std::string& path) {
  auto info = platform::LinkInfo(path);
  return info && info->kind == platform::FileInfo::Kind::kDirectory;
}

std::string displayName(const std::string& name) {
  std::string trimmed = base::TrimSpace(name);
  return trimmed.empty() ? "根目录" : trimmed;
}

// Counts what the sync would consider below `root`: recovery copies, ignored names and links
// are skipped and never entered. Folders are opened relative to their parent and never through a
// link or junction; one open folder per level of depth.
base::Status countLocalScope(const std::string& root, SyncScopePreview* preview) {
  auto inspect_failed = [](const base::Error& error) {
    return base::Fail(base::Error::Wrap(error, "inspect local sync preview"));
  };
  // One open directory on the path being walked. `next` is the entry to resume at once a child
  // directory has been finished.
  struct Level {
    platform::Directory directory;
    std::vector<platform::DirectoryEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&stack](platform::Directory directory) -> base::Status {
    auto entries = directory.List();
    if (!entries) return base::Fail(entries.error());
    stack.push_back({std::move(directory), std::move(*entries), 0});
    return base::Ok();
  };
  auto opened = platform::Directory::Open(root);
  if (!opened) return inspect_failed(opened.error());
  if (auto listed = enter(std::move(*opened)); !listed) return inspect_failed(listed.error());
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const platform::DirectoryEntry& entry = level.entries[level.next++];
    if (entry.name.starts_with(".tarnwell-recovery-") || syncengine::IgnoreLocal(entry.name)) {
      continue;
    }
    platform::FileInfo info;
    // The listing's own details are used when present. A directory can do without them, as only
    // its kind is read below; other entries are examined singly, since a file's size goes into the
    // total.
    if (entry.info) {
      info = *entry.info;
    } else if (entry.kind == platform::FileInfo::Kind::kDirectory) {
      info.kind = *entry.kind;
    } else {
      auto examined = level.directory.Examine(entry.name);
      if (!examined) {
        return base::Fail(base::Error::Wrap(examined.error(), "inspect local sync preview file"));
      }
      info = *examined;
    }
    if (info.kind == platform::FileInfo::Kind::kRegular) {
      ++preview->LocalFiles;
      preview->LocalBytes += info.size;
    } else if (info.kind == platform::FileInfo::Kind::kDirectory) {
      ++preview->LocalDirs;
      auto child = level.directory.OpenChild(entry.name);
      if (!child) return inspect_failed(child.error());
      // This pushes onto `stack`, which may move its elements, so `level` and `entry` must not be
      // used after it; the next turn takes back() again.
      if (auto listed = enter(std::move(*child)); !listed) return inspect_failed(listed.error());
    }
  }
  return base::Ok();
}

}  // namespace

// Walks the cloud tree breadth first, with `queue` growing while it is read, and adds to the
// counts in `preview`. The selected directory itself is not counted: one holding a folder with two
// files gives 1 directory and 2 files.
base::Status App::countRemoteScope(const base::Context& ctx, remote::Client& client,
                                   const std::string& directory_id, SyncScopePreview* preview) {
  std::vector<std::string> queue{directory_id};
  for (size_t next = 0; next < queue.size(); ++next) {
    std::string cursor;
    while (true) {
      auto page = client.ListNodes(ctx, queue[next], cursor);
      if (!page) return base::Fail(base::Error::Wrap(page.error(), "inspect cloud sync preview"));
      for (const remote::Node& child : page->Data) {
        if (child.Kind == "directory") {
          ++preview->RemoteDirs;
          queue.push_back(child.ID);
        } else {
          ++preview->RemoteFiles;
        }
        if (preview->RemoteFiles + preview->RemoteDirs > kMaxScopeItems) {
          return base::Fail(kScopeTooLarge);
        }
      }
      if (!page->HasMore) break;
      // An empty cursor would ask for the first page again and an unchanged one for the same page,
      // counting its children over and over.
      if (page->NextCursor.empty() || page->NextCursor == cursor) {
        return base::Fail(kScopePagingStuck);
      }
      cursor = page->NextCursor;
    }
  }
  return base::Ok();
}

// True only for an open store with ScopeVersion 0 or 1 and a saved sync root. It reads store_ and
// config_ without locking, so the caller holds a lock that guards them: PrepareSyncScope has
// authMu_, ApplySyncScope syncMu_.
base::Result<bool> App::legacySyncPending(const base::Context& ctx) {
  if (!store_ || config_.ScopeVersion > 1) return false;
  auto root = store_->Setting(ctx, "sync_root");
  if (!root) return std::unexpected(root.error());
  return !root->empty();
}

// Gives the user a snapshot to confirm and configures no scope. Both trees may change before the
// answer, so ApplySyncScope takes only the two locations and checks them again.
base::Result<SyncScopePreview> App::PrepareSyncScope(const std::string& directory_id) {
  auto client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  auto node = (*client)->GetNode(ctx_, directory_id);
  if (!node) {
    return std::unexpected(safe(base::Error::Wrap(node.error(), "read selected cloud directory")));
  }
  if (node->Kind != "directory") return base::Fail(kNotADirectory);
  if (options_.shell == nullptr) {
    return std::unexpected(safe(base::Error::Wrap(base::Error::New("no window"),
                                                  "select local sync directory")));
  }
  auto chosen = options_.shell->ChooseFolder("选择本地同步目录");
  if (!chosen) {
    return std::unexpected(safe(base::Error::Wrap(chosen.error(), "select local sync directory")));
  }
  if (chosen->empty()) return SyncScopePreview{};
  if (!isRealDirectory(*chosen)) return base::Fail(kNotARealDirectory);

  SyncScopePreview preview;
  preview.LocalRoot = *chosen;
  preview.RemoteRootID = directory_id;
  preview.RemoteRootName = displayName(node->Name);
  if (auto counted = countLocalScope(*chosen, &preview); !counted) {
    return std::unexpected(safe(counted.error()));
  }
  // The store and the generation are read under authMu_ rather than syncMu_, as a cycle may
  // hold that one for long; whoever replaces them holds both.
  {
    std::lock_guard auth(authMu_);
    auto legacy = legacySyncPending(ctx_);
    if (!legacy) return std::unexpected(safe(legacy.error()));
    // Ignored names and recovery copies are not in these counts, so a folder holding nothing else
    // still passes as empty.
    if (*legacy && preview.LocalFiles + preview.LocalDirs != 0) {
      return base::Fail(kLegacyNeedsEmpty);
    }
    if (config_.ScopeVersion > 1 && store_) {
      auto remote_id = store_->Setting(ctx_, "sync_remote_root_id");
      if (!remote_id) return std::unexpected(safe(remote_id.error()));
      preview.Replacing = !remote_id->empty();
    }
  }
  // Runs after authMu_ is released, since listing a large tree takes many requests and would hold
  // up whoever else needs the lock.
  if (auto counted = countRemoteScope(ctx_, **client, directory_id, &preview); !counted) {
    if (counted.error().Is(kScopeTooLarge) || counted.error().Is(kScopePagingStuck)) {
      return std::unexpected(counted.error());
    }
    return std::unexpected(safe(counted.error()));
  }
  return preview;
}

// Holds syncMu_ to the end, so the checks, the store switch and the scope change are one step for
// others that take it. A refusal over the location or the legacy rule comes before the switch and
// leaves the store in place.
base::Result<AppStatus> App::ApplySyncScope(const std::string& local_root,
                                            const std::string& directory_id) {
  std::lock_guard sync(syncMu_);
  auto client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  if (!isRealDirectory(local_root)) return base::Fail(kNotARealDirectory);
  auto node = (*client)->GetNode(ctx_, directory_id);
  if (!node) {
    return std::unexpected(safe(base::Error::Wrap(node.error(), "recheck selected cloud directory")));
  }
  if (node->Kind != "directory") return base::Fail(kNotADirectory);
  auto legacy = legacySyncPending(ctx_);
  if (!legacy) return std::unexpected(safe(legacy.error()));
  if (*legacy) {
    SyncScopePreview counts;
    if (auto counted = countLocalScope(local_root, &counts); !counted) {
      return std::unexpected(safe(counted.error()));
    }
    if (counts.LocalFiles + counts.LocalDirs != 0) return base::Fail(kLegacyNeedsEmpty);
  }
  const std::string name = displayName(node->Name);
  // May replace store_, and success means it is non-null, so the attention count and
  // ConfigureScope must come after this and act on the store that is kept.
  if (auto scoped = useScopedStoreLocked(); !scoped) return std::unexpected(safe(scoped.error()));
  auto attention = store_->AttentionCount(ctx_);
  if (!attention) return std::unexpected(safe(attention.error()));
  if (*attention > 0) {
    return base::Fail(
        fmt::format("仍有 {} 项冲突或失败传输，请先处理后再更换同步范围", *attention));
  }
  if (auto configured = store_->ConfigureScope(ctx_, local_root, directory_id, name); !configured) {
    return std::unexpected(safe(configured.error()));
  }
  restartWatchLocked(local_root);
  syncTrigger_.Post();
  std::lock_guard auth(authMu_);
  return statusLocked();
}

// The caller holds syncMu_. From ScopeVersion 2 up there is nothing to switch, so a repeated call
// only checks that a store is open.
base::Status App::useScopedStoreLocked() {
  if (config_.ScopeVersion >= 2) {
    if (!store_) return base::Fail("local sync state is unavailable");
    return base::Ok();
  }
  if (!store_) return base::Fail("local legacy sync state is unavailable");
  auto state = store_->State(ctx_);
  if (!state) return std::unexpected(state.error());
  // Paused is written to the old store while it is still the current one. Should the switch fail,
  // that store stays in use with the paused status.
  state->Status = syncengine::kStatusPaused;
  TW_TRY(store_->SetState(ctx_, *state));
  std::unique_ptr<localdb::Store> legacy;
  {
    // Manual transfers use the store under transferMu_ only, the status and the preview under
    // authMu_ only: the generation and the store change together under all three.
    std::lock_guard transfer(transferMu_);
    // The locks are taken in the order syncMu_, transferMu_, authMu_; code that needs several must
    // keep to it, or two threads can each wait for the other.
    std::lock_guard auth(authMu_);
    TW_TRY(swapToScopedStoreLocked(&legacy));
  }
  // Closing happens after transferMu_ and authMu_ are released. A failure is only logged because
  // the new store is already in use.
  if (auto closed = legacy->Close(); !closed) {
    logger_->Warn("close paused legacy sync state", {{"error", closed.error()}});
  }
  return base::Ok();
}

// The new version is saved before the store is opened, and a failure of either puts the value in
// memory back: from 1 it goes to 2, then to 1 again. store_ is replaced only once opening has
// succeeded, so a failed switch leaves the old store current and `legacy` unset.
base::Status App::swapToScopedStoreLocked(std::unique_ptr<localdb::Store>* legacy) {
  const int64_t old_version = config_.ScopeVersion;
  config_.ScopeVersion = 2;
  if (auto saved = saveConfig(); !saved) {
    config_.ScopeVersion = old_version;
    return saved;
  }
  auto opened = openStore(ctx_, config_.Server, config_.UserID);
  if (!opened) {
    config_.ScopeVersion = old_version;
    (void)saveConfig();
    return base::Fail(base::Error::Wrap(opened.error(), "open scoped local state"));
  }
  *legacy = std::move(store_);
  store_ = std::move(*opened);
  return base::Ok();
}

// Refuses while work is queued: 3 operations and 2 transfers are reported as 5. Watching ends only
// after StopScope succeeds, so a failed stop leaves the watcher as it was.
base::Status App::StopSync() {
  std::lock_guard sync(syncMu_);
  if (!store_) return std::unexpected(safe(base::Error::New("local sync state is unavailable")));
  auto counts = store_->QueueCounts(ctx_);
  if (!counts) return std::unexpected(safe(counts.error()));
  if (int64_t pending = counts->operations + counts->transfers; pending != 0) {
    return base::Fail(fmt::format("仍有 {} 项待处理工作，请先完成或暂停同步", pending));
  }
  if (auto stopped = store_->StopScope(ctx_); !stopped) {
    return std::unexpected(safe(stopped.error()));
  }
  stopWatchLocked();
  return base::Ok();
}

}  // namespace tarnwell::app
