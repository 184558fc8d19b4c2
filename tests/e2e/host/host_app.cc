// TEMPORARY test table, used only until the application object lands: a signed-out status and
// a few methods that exercise the bridge, the scripted dialogs and the events. The real host
// builds its table with app::BuildMethodTable over the application object instead.
#include <string>

#include "host_app.h"

namespace tarnwell::testhost {

using nlohmann::json;

namespace {

json SignedOutStatus() {
  return json{{"server", ""},
              {"user_id", ""},
              {"device_id", ""},
              {"user_role", ""},
              {"sync_root", ""},
              {"remote_sync_root_id", ""},
              {"remote_sync_root_name", ""},
              {"sync_configured", false},
              {"legacy_sync_pending", false},
              {"warning", ""},
              {"attention_count", 0},
              {"pending_operations", 0},
              {"pending_transfers", 0},
              {"sync_running", false},
              {"sync_message", ""},
              {"logged_in", false},
              {"sync", nullptr}};
}

template <typename T>
base::Result<json> AsJSON(base::Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return json(*result);
}

}  // namespace

base::Result<HostApp> MakeHostApp(const HostServices& services) {
  app::ShellPort* port = services.port;
  HostApp host;
  host.methods["Status"] = [](const json&) -> base::Result<json> { return SignedOutStatus(); };
  host.methods["Echo"] = [](const json& args) -> base::Result<json> { return args; };
  host.methods["Fail"] = [](const json& args) -> base::Result<json> {
    return base::Fail(args.empty() ? std::string("failed") : args.at(0).get<std::string>());
  };
  host.methods["PickFolder"] = [port](const json&) -> base::Result<json> {
    return AsJSON(port->ChooseFolder("选择同步文件夹"));
  };
  host.methods["PickFiles"] = [port](const json&) -> base::Result<json> {
    return AsJSON(port->ChooseFiles("选择要上传的文件"));
  };
  host.methods["SaveAs"] = [port](const json& args) -> base::Result<json> {
    return AsJSON(port->SaveFile("保存下载文件", args.at(0).get<std::string>()));
  };
  host.methods["EmitProgress"] = [port](const json& args) -> base::Result<json> {
    port->Emit("transfer-progress", args);
    return json(nullptr);
  };
  return host;
}

}  // namespace tarnwell::testhost
