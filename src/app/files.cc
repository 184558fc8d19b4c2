// The cloud file browser's operations: thin forwarders to the server, and batch trash through the
// local operation queue so that it travels in the same idempotent form as the sync engine's work.
#include <nlohmann/json.hpp>
#include <set>

#include "app/app.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"

namespace tarnwell::app {

namespace {

// The same limit is written out in the message below; change both together.
constexpr size_t kMaxBatchNodes = 50;
constexpr char kBatchSizeMessage[] = "请选择 1 到 50 个文件或目录";
constexpr char kBatchNodeMessage[] = "批量操作包含无效或重复节点";

// Drops a successful record: the page reloads what it shows.
template <typename T>
base::Status dropValue(base::Result<T> result) {
  // Only the success value is lost; an error is passed on for the caller to report.
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

// The queued "trash_node" operation of one batch node, under a fresh key.
base::Result<localdb::Operation> batchTrashOperation(const BatchNode& node) {
  // One UUID serves as both operation ID and idempotency key, in the JSON request and in the queue
  // record, so the two forms must be filled from the same variable.
  const std::string key = base::NewUUID();
  nlohmann::json document = {
      {"base_lock_version", node.LockVersion},
      {"idempotency_key", key},
      {"kind", "trash_node"},
      {"node_id", node.ID},
      {"operation_id", key},
  };
  localdb::Operation operation;
  // dump() throws when a string is not valid UTF-8, which a node ID from the page could cause; the
  // exception becomes an ordinary error here.
  try {
    operation.Request = document.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(
        base::Error::Wrap(base::Error::New(e.what()), "encode batch trash operation"));
  }
  operation.ID = key;
  operation.IdempotencyKey = key;
  operation.Kind = "trash_node";
  operation.NodeID = node.ID;
  // Not a file-system path: node "n1" gives "ui:n1".
  operation.Path = "ui:" + node.ID;
  operation.BaseLockVersion = node.LockVersion;
  return operation;
}

}  // namespace

// The pattern of the forwarders below: `call` is given a lambda that takes the client, and the
// lambda's result type is the method's own. The request runs under ctx_, which startup() sets and
// the destructor cancels through loopScope_.
base::Result<remote::Node> App::Root() {
  return call([&](remote::Client& client) { return client.Root(ctx_); });
}

base::Result<remote::Page<remote::Node>> App::ListNodes(const std::string& parent,
                                                        const std::string& cursor) {
  return call([&](remote::Client& client) { return client.ListNodes(ctx_, parent, cursor); });
}

base::Result<remote::Page<remote::Node>> App::Search(const std::string& name,
                                                     const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Search(ctx_, name, cursor); });
}

base::Result<remote::Page<remote::RecentEntry>> App::Recent(const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Recent(ctx_, cursor); });
}

base::Result<remote::Page<remote::FavoriteEntry>> App::Favorites(const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Favorites(ctx_, cursor); });
}

base::Status App::SetFavorite(const std::string& node, bool favorite) {
  // Checked ahead of `call`, so a malformed ID is answered without a request.
  if (!validIdentifier(node)) return base::Fail("文件或目录无效");
  return call([&](remote::Client& client) { return client.SetFavorite(ctx_, node, favorite); });
}

base::Result<remote::Page<remote::TrashEntry>> App::Trash(const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Trash(ctx_, cursor); });
}

base::Result<remote::Page<remote::Version>> App::Versions(const std::string& node,
                                                          const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Versions(ctx_, node, cursor); });
}

base::Result<remote::Page<remote::Conflict>> App::Conflicts(const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Conflicts(ctx_, cursor); });
}

base::Status App::CreateDirectory(const std::string& parent, const std::string& name) {
  return call([&](remote::Client& client) {
    // The UUID is made inside this call, so calling CreateDirectory twice sends two different ones
    // and the second is not a repeat of the first.
    return dropValue(client.CreateDirectory(ctx_, parent, name, base::NewUUID()));
  });
}

base::Status App::RenameNode(const std::string& node, int64_t lock_version,
                             const std::string& name) {
  return call([&](remote::Client& client) {
    // UpdateNode takes both a name and a parent. A rename fills the name and leaves the parent
    // empty; MoveNode below does the reverse, so neither may pass both by accident.
    return dropValue(client.UpdateNode(ctx_, node, lock_version, name, ""));
  });
}

base::Status App::MoveNode(const std::string& node, int64_t lock_version,
                           const std::string& new_parent) {
  return call([&](remote::Client& client) {
    return dropValue(client.UpdateNode(ctx_, node, lock_version, "", new_parent));
  });
}

base::Status App::CopyNode(const std::string& node, const std::string& target_parent) {
  return call([&](remote::Client& client) {
    return dropValue(client.CopyNode(ctx_, node, target_parent, base::NewUUID()));
  });
}

base::Status App::TrashNode(const std::string& node) {
  // Goes straight to the server without a lock version or a queue entry, unlike BatchTrash, which
  // needs a positive lock version for each node.
  return call([&](remote::Client& client) { return client.TrashNode(ctx_, node); });
}

base::Status App::RestoreNode(const std::string& node) {
  return call(
      [&](remote::Client& client) { return client.RestoreNode(ctx_, node, base::NewUUID()); });
}

base::Result<remote::PurgeOperation> App::PurgeNode(const std::string& node) {
  // The ID is checked first here too, with a message worded for the trash view.
  if (!validIdentifier(node)) return base::Fail("回收站记录无效");
  return call(
      [&](remote::Client& client) { return client.RequestPurge(ctx_, node, base::NewUUID()); });
}

base::Status App::RestoreVersion(const std::string& node, const std::string& version,
                                 const std::string& base_version) {
  return call([&](remote::Client& client) {
    return dropValue(client.RestoreVersion(ctx_, node, version, base_version, base::NewUUID()));
  });
}

base::Status App::ResolveConflict(const std::string& conflict, const std::string& choice,
                                  const std::string& base_version,
                                  const std::string& resolution_version) {
  return call([&](remote::Client& client) {
    // Two separate UUIDs are sent, and they must not be merged into one variable without checking
    // what the client does with each.
    return client.ResolveConflict(ctx_, conflict, choice, base_version, resolution_version,
                                  base::NewUUID(), base::NewUUID());
  });
}

// Works in three stages: validate and enqueue each node in order, submit the queue through a
// short-lived engine, then wake the sync loop. Errors from the client, the store and the engine
// pass through safe() before they reach the page, while the two fixed messages are returned as
// they are.
base::Status App::BatchTrash(const std::vector<BatchNode>& nodes) {
  // Under the sync lock, so a batch never interleaves with a cycle's own submissions.
  std::lock_guard sync(syncMu_);
  // Access is obtained before anything is queued, so a signed-out caller leaves no operations
  // behind.
  auto client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  // The store is tested before the loop because Enqueue dereferences it. Sizes 1 and 50 pass; 0
  // and 51 are refused with nothing queued.
  if (!store_ || nodes.empty() || nodes.size() > kMaxBatchNodes) {
    return base::Fail(kBatchSizeMessage);
  }
  // insert() reports false for an ID already present: with IDs a, b, a the third node is refused,
  // after a and b have been queued.
  std::set<std::string> seen;
  for (const BatchNode& node : nodes) {
    // Nodes queued before a refused one stay queued for the next submission.
    if (node.ID.empty() || node.LockVersion <= 0 || !seen.insert(node.ID).second) {
      return base::Fail(kBatchNodeMessage);
    }
    auto operation = batchTrashOperation(node);
    if (!operation) return std::unexpected(safe(operation.error()));
    if (auto queued = store_->Enqueue(ctx_, *operation); !queued) {
      return std::unexpected(safe(queued.error()));
    }
  }
  // Both objects live only for this call. The engine holds plain pointers to the store and to this
  // server, so the server is declared first and outlives it.
  syncengine::RemoteServer server(*client);
  syncengine::Engine engine;
  engine.Store = store_.get();
  engine.Server = &server;
  if (auto submitted = engine.SubmitQueuedOperations(ctx_); !submitted) {
    return std::unexpected(safe(submitted.error()));
  }
  // Wakes syncLoop, which then runs a cycle without waiting for its next tick. A failed submission
  // returns earlier and posts nothing.
  syncTrigger_.Post();
  return base::Ok();
}

}  // namespace tarnwell::app
