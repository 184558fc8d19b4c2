// Shared pieces of the endpoint files: listing queries and page decoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/client.h"

namespace tarnwell::remote {

inline constexpr int kListLimit = 100;
inline constexpr int kSyncListLimit = 200;

// "?cursor=..&limit=N" (cursor only when non-empty) plus any extra parameters, keys ascending.
inline std::string listQuery(int limit, std::string_view cursor,
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("limit", std::to_string(limit));
  if (!cursor.empty()) extra.emplace_back("cursor", std::string(cursor));
  return encodeQuery(extra);
}

template <typename T>
base::Result<T> Client::listPage(const base::Context& ctx, const std::string& path) {
  T page{};
  ResponseTarget target = [&page](const Json& j) {
    T decoded{};
    from_json(j, decoded);
    page = std::move(decoded);
  };
  auto status = JSON(ctx, "GET", path, nullptr, target, {}, true);
  if (!status) return base::Fail(status.error());
  return page;
}

// Drops the record of a success envelope after checking that it decodes.
inline base::Status dropData(base::Result<Json> result) {
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

}  // namespace tarnwell::remote
