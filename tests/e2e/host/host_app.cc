// The test host's application: the real App over the host's scripted shell and an in-memory
// credential store, plus a few methods that only the bridge tests call (their names are not
// App's, so the page never reaches them).
#include <string>

#include "app/app.h"
#include "host_app.h"
#include "platform/credential_store.h"

namespace tarnwell::testhost {

using nlohmann::json;

namespace {

template <typename T>
base::Result<json> AsJSON(base::Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return json(*result);
}

}  // namespace

base::Result<HostApp> MakeHostApp(const HostServices& services) {
  app::ShellPort* port = services.port;
  app::AppOptions options;
  options.user_config_dir = services.config_dir;
  options.shell = port;
  options.credentials = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<app::App> application = app::App::NewApp(std::move(options));
  HostApp host;
  host.methods = app::BuildMethodTable(*application);
  host.on_startup = [application](base::Context ctx) { application->startup(ctx); };
  host.on_shutdown = [application] { application->shutdown(); };
  host.owner = application;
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
