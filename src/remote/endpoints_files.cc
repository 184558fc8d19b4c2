// The cloud file space: nodes, listings, favourites, trash, versions and conflicts.
#include "remote/endpoint_helpers.h"

namespace tarnwell::remote {

namespace {

// Maps operations on the file space to authenticated requests, with this helper escaping the node
// identifier for paths under the nodes collection. Listings pass a cursor through listQuery and
// decode one page, so the caller drives paging by calling again with the next cursor. Calls
// returning a record unwrap it through Data, and those with only an outcome mostly use JSON
// directly. UpdateNode guards against stale edits with a lock version, while creating, copying,
// restoring, purging and resolving take an idempotency key that the caller supplies.
std::string nodePath(std::string_view node) { return "/api/v1/nodes/" + escapeSegment(node); }

}  // namespace

base::Result<Node> Client::Root(const base::Context& ctx) {
  return Data<Node>(ctx, *this, "GET", "/api/v1/nodes/root", {}, nullptr, true);
}

base::Result<Node> Client::GetNode(const base::Context& ctx, std::string_view node) {
  return Data<Node>(ctx, *this, "GET", nodePath(node), {}, nullptr, true);
}

base::Result<Page<Node>> Client::ListNodes(const base::Context& ctx, std::string_view parent,
                                           std::string_view cursor) {
  // A first page asks for "?limit=100"; continuing with cursor c1 asks for "?cursor=c1&limit=100".
  return listPage<Page<Node>>(ctx, nodePath(parent) + "/children" + listQuery(kListLimit, cursor));
}

base::Result<Page<Node>> Client::Search(const base::Context& ctx, std::string_view name,
                                        std::string_view cursor) {
  // The name is passed raw because listQuery has encodeQuery escape it; escaping it here would do
  // so twice. Unlike an empty cursor, an empty name is still passed on.
  return listPage<Page<Node>>(
      ctx, "/api/v1/search" + listQuery(kListLimit, cursor, {{"name", std::string(name)}}));
}

base::Result<Page<RecentEntry>> Client::Recent(const base::Context& ctx, std::string_view cursor) {
  return listPage<Page<RecentEntry>>(ctx, "/api/v1/recent" + listQuery(kListLimit, cursor));
}

base::Result<Page<FavoriteEntry>> Client::Favorites(const base::Context& ctx,
                                                    std::string_view cursor) {
  return listPage<Page<FavoriteEntry>>(ctx, "/api/v1/favorites" + listQuery(kListLimit, cursor));
}

base::Status Client::SetFavorite(const base::Context& ctx, std::string_view node, bool favorite) {
  // Both directions use the same path and differ only in the method. PUT and DELETE are idempotent
  // in HTTP, which fits a call that sets a state rather than toggling it.
  return JSON(ctx, favorite ? "PUT" : "DELETE", nodePath(node) + "/favorite", nullptr, nullptr, {},
              true);
}

base::Result<Page<TrashEntry>> Client::Trash(const base::Context& ctx, std::string_view cursor) {
  return listPage<Page<TrashEntry>>(ctx, "/api/v1/trash" + listQuery(kListLimit, cursor));
}

base::Result<Page<Version>> Client::Versions(const base::Context& ctx, std::string_view node,
                                             std::string_view cursor) {
  return listPage<Page<Version>>(ctx, nodePath(node) + "/versions" + listQuery(kListLimit, cursor));
}

base::Result<Page<Conflict>> Client::Conflicts(const base::Context& ctx, std::string_view cursor) {
  return listPage<Page<Conflict>>(ctx, "/api/v1/sync/conflicts" + listQuery(kListLimit, cursor));
}

base::Result<std::string> Client::CreateDirectory(const base::Context& ctx,
                                                  const std::string& parent,
                                                  const std::string& name, const std::string& key) {
  Json body = {{"parent_id", parent}, {"name", name}};
  // The answer is decoded as an identifier record, not a full node; a caller that needs the node's
  // other fields has to ask for it with GetNode.
  auto created = Data<CreatedID>(ctx, *this, "POST", "/api/v1/directories",
                                 Header("Idempotency-Key", key), &body, true);
  if (!created) return base::Fail(created.error());
  return created->ID;
}

base::Result<Node> Client::UpdateNode(const base::Context& ctx, std::string_view node,
                                      int64_t lock_version, const std::string& name,
                                      const std::string& new_parent) {
  Json body = Json::object();
  // Empty means unchanged, so one call can rename, move or do both. Name "b" with an empty parent
  // sends {"name":"b"}, and an empty name cannot be requested through this method.
  if (!name.empty()) body["name"] = name;
  if (!new_parent.empty()) body["parent_id"] = new_parent;
  // The lock version makes the edit conditional, so a change based on an outdated view can be
  // refused instead of overwriting a newer one.
  return Data<Node>(ctx, *this, "PATCH", nodePath(node),
                    Header("If-Match", quotedLockVersion(lock_version)), &body, true);
}

base::Result<std::string> Client::CopyNode(const base::Context& ctx, std::string_view node,
                                           const std::string& target_parent,
                                           const std::string& key) {
  // The body names only the target directory; the source is in the path, and no name for the copy
  // is sent.
  Json body = {{"parent_id", target_parent}};
  auto created = Data<CreatedID>(ctx, *this, "POST", nodePath(node) + "/copy",
                                 Header("Idempotency-Key", key), &body, true);
  if (!created) return base::Fail(created.error());
  return created->ID;
}

base::Status Client::TrashNode(const base::Context& ctx, std::string_view node) {
  // DELETE on the node's own path moves it to the trash. Permanent removal is the DELETE on the
  // trash path in RequestPurge.
  return JSON(ctx, "DELETE", nodePath(node), nullptr, nullptr, {}, true);
}

base::Status Client::RestoreNode(const base::Context& ctx, std::string_view node,
                                 const std::string& key) {
  // Passing an empty object sends {} as the body, whereas a null pointer would send no body.
  Json body = Json::object();
  return JSON(ctx, "POST", "/api/v1/trash/" + escapeSegment(node) + "/restore", &body, nullptr,
              Header("Idempotency-Key", key), true);
}

base::Result<PurgeOperation> Client::RequestPurge(const base::Context& ctx, std::string_view node,
                                                  const std::string& key) {
  // This DELETE carries a body, unlike the others here. The confirmation is always true, so asking
  // the user has to happen before this call.
  Json body = {{"confirm", true}};
  return Data<PurgeOperation>(ctx, *this, "DELETE", "/api/v1/trash/" + escapeSegment(node),
                              Header("Idempotency-Key", key), &body, true);
}

base::Result<Node> Client::RestoreVersion(const base::Context& ctx, std::string_view node,
                                          std::string_view version, const std::string& base_version,
                                          const std::string& key) {
  // Two versions are involved: the one to bring back is in the path, and the base version the
  // caller works from is in the body.
  Json body = {{"base_version_id", base_version}};
  // Each identifier is escaped separately, so a slash inside one cannot add a path segment.
  return Data<Node>(ctx, *this, "POST",
                    nodePath(node) + "/versions/" + escapeSegment(version) + "/restore",
                    Header("Idempotency-Key", key), &body, true);
}

base::Status Client::ResolveConflict(const base::Context& ctx, std::string_view conflict,
                                     const std::string& choice, const std::string& base_version,
                                     const std::string& resolution_version, const std::string& key,
                                     const std::string& operation_id) {
  // The operation identifier belongs to the body and the idempotency key to the header; they are
  // separate arguments and must not be swapped. These three fields are sent even when empty.
  Json body = {
      {"operation_id", operation_id}, {"choice", choice}, {"base_version_id", base_version}};
  // Left out when empty, so a choice that needs no resolution version sends no blank identifier.
  if (!resolution_version.empty()) body["resolution_version_id"] = resolution_version;
  // The record is decoded as plain Json and then dropped. A null target would skip this check of
  // the success envelope.
  return dropData(Data<Json>(ctx, *this, "POST",
                             "/api/v1/sync/conflicts/" + escapeSegment(conflict) + "/resolve",
                             Header("Idempotency-Key", key), &body, true));
}

}  // namespace tarnwell::remote
