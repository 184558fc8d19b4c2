/*
 * Turns App's methods into handlers that can be called by name with a JSON array. BuildMethodTable
 * binds each method; the handler checks the argument count, converts every element to its
 * parameter type, makes the call and converts the result back. Failures in conversion and errors
 * from the method both come back as a base::Result error. The handlers keep a reference to the
 * App, so it must outlive the table.
 */
#include "app/method_table.h"

#include <fmt/format.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "remote/records.h"

namespace tarnwell::app {

namespace {

using nlohmann::json;

// These two overloads win over the template for records that have a ToJSON; other types go through
// the library's own conversion.
json resultJSON(const AppStatus& status) { return ToJSON(status); }
json resultJSON(const SyncScopePreview& preview) { return ToJSON(preview); }
template <typename T>
json resultJSON(const T& value) {
  return json(value);
}

template <typename T>
T argument(const json& args, size_t index) {
  // With ["a"] and two string parameters, the second becomes "".
  if (index >= args.size() || args[index].is_null()) return T{};
  // A fraction or an out-of-range number is refused, never truncated.
  if constexpr (remote::json_fields::kIntegerField<T>) {
    return remote::json_fields::Integer<T>(args[index], "argument");
  }
  return args[index].get<T>();
}

template <typename R, typename... A, size_t... I>
MethodHandler bindWith(App& app, const char* name, R (App::*method)(A...),
                       std::index_sequence<I...>) {
  return [&app, name, method](const json& args) -> base::Result<json> {
    // Too few arguments are allowed, too many are not: Root called with [1] answers "Root takes 0
    // arguments".
    if (!args.is_array() || args.size() > sizeof...(A)) {
      return base::Fail(fmt::format("{} takes {} arguments", name, sizeof...(A)));
    }
    // Holds decayed copies, so parameters taken by const reference point at values that live until
    // the call returns.
    std::tuple<std::decay_t<A>...> values;
    try {
      values = std::tuple<std::decay_t<A>...>(argument<std::decay_t<A>>(args, I)...);
    } catch (const std::exception& e) {  // json errors and refused integers
      return base::Fail(fmt::format("invalid arguments for {}: {}", name, e.what()));
    }
    R result = (app.*method)(std::get<I>(values)...);
    if (!result) return std::unexpected(result.error());
    // A Status carries no value to convert, so success becomes JSON null.
    if constexpr (std::is_same_v<R, base::Status>) {
      return json(nullptr);
    } else {
      return resultJSON(*result);
    }
  };
}

template <typename R, typename... A>
MethodHandler bind(App& app, const char* name, R (App::*method)(A...)) {
  return bindWith(app, name, method, std::index_sequence_for<A...>{});
}

}  // namespace

MethodTable BuildMethodTable(App& app) {
  MethodTable table;
// TW_BIND(Root) expands to table["Root"] = bind(app, "Root", &App::Root), so renaming a method
// also renames its key for the page.
#define TW_BIND(name) table[#name] = bind(app, #name, &App::name)
  TW_BIND(Login);
  TW_BIND(Register);
  TW_BIND(CompletePasswordSetup);
  TW_BIND(ChangePassword);
  TW_BIND(Logout);
  TW_BIND(Status);
  TW_BIND(SyncNow);
  TW_BIND(PauseSync);
  TW_BIND(ResumeSync);
  TW_BIND(RebuildSyncIndex);
  TW_BIND(PrepareSyncScope);
  TW_BIND(ApplySyncScope);
  TW_BIND(StopSync);
  TW_BIND(Root);
  TW_BIND(ListNodes);
  TW_BIND(Search);
  TW_BIND(Recent);
  TW_BIND(Favorites);
  TW_BIND(SetFavorite);
  TW_BIND(Trash);
  TW_BIND(Versions);
  TW_BIND(Conflicts);
  TW_BIND(CreateDirectory);
  TW_BIND(RenameNode);
  TW_BIND(MoveNode);
  TW_BIND(CopyNode);
  TW_BIND(TrashNode);
  TW_BIND(BatchTrash);
  TW_BIND(RestoreNode);
  TW_BIND(PurgeNode);
  TW_BIND(RestoreVersion);
  TW_BIND(ResolveConflict);
  TW_BIND(PickAndUpload);
  TW_BIND(UploadPaths);
  TW_BIND(ResumeTransfers);
  TW_BIND(DownloadNode);
  TW_BIND(DownloadVersion);
  TW_BIND(Shares);
  TW_BIND(CreateShare);
  TW_BIND(RevokeShare);
  TW_BIND(Devices);
  TW_BIND(RenameDevice);
  TW_BIND(RevokeDevice);
  TW_BIND(StorageUsage);
  TW_BIND(AdminUsers);
  TW_BIND(CreateManagedUser);
  TW_BIND(UpdateManagedUser);
  TW_BIND(ResetManagedUserPassword);
#undef TW_BIND
  return table;
}

}  // namespace tarnwell::app
