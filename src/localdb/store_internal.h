// Pieces shared by the files that implement Store; not part of the package's interface.
#pragma once

#include <string_view>
#include <utility>

#include "localdb/connection.h"
#include "localdb/records.h"
#include "localdb/store.h"

// Evaluates an expression giving a Result into `var`; on failure returns its error wrapped with
// the phrase (evaluated only then).
#define LOCALDB_TRY(var, expr, phrase)                                                   \
  auto var = (expr);                                                                     \
  if (!var) {                                                                            \
    return ::tarnwell::base::Fail(::tarnwell::base::Error::Wrap(var.error(), (phrase))); \
  }

namespace tarnwell::localdb {

// The right to use the connection for one operation. While it lives, the context it was taken
// with can interrupt the connection's statements.
class Store::Lease {
 public:
  Lease(Store* store, const base::Context& ctx) : store_(store) {
    store_->connection_->SetContext(&ctx);
  }
  Lease(Lease&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (store_ != nullptr) store_->release();
  }
  Connection& conn() const { return *store_->connection_; }

 private:
  Store* store_;
};

// Helpers that run on a leased connection.
base::Result<State> readStateLocked(Connection& conn);
base::Result<Node> readNodeLocked(Connection& conn, std::string_view id);
base::Status upsertSettingLocked(Connection& conn, std::string_view key, std::string_view value);
base::Status upsertNodeLocked(Connection& conn, const Node& node);
// The thirteen columns of nodes in the order readNode and bindNode use.
inline constexpr std::string_view kNodeColumns =
    "id,parent_id,path,path_key,kind,size_bytes,modified_ns,sha256,file_identity,version_id,"
    "lock_version,last_event_sequence,trashed";
Node readNode(const Statement& row);
void bindNode(Statement& statement, const Node& node);

}  // namespace tarnwell::localdb
