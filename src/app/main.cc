// Program entry: take the configuration folder (or hand over to the copy that has it), create
// the application object, then run the window until it closes.
#include <cstdio>
#include <memory>
#include <optional>

#include "app/app.h"
#include "app/config_folder.h"
#include "app/method_table.h"
#include "app/single_instance.h"
#include "platform/activation_channel.h"
#include "platform/environment.h"
#include "shell/window.h"

namespace {

// What the launcher gave this start to pass on to the window that answers it (X11 startup
// notification or a Wayland activation token).
std::string LauncherStartupID() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    auto value = tarnwell::platform::EnvironmentVariable(name);
    if (value && !value->empty()) return *value;
  }
  return "";
}

}  // namespace

int main() {
  namespace app = tarnwell::app;
  tarnwell::shell::DesktopWindow window;

  // Nothing in the folder is read or written before this start owns it. A folder that cannot
  // be found or made is left to the application object, which reports why in the window.
  std::optional<tarnwell::platform::InstanceLock> owner;
  std::unique_ptr<tarnwell::platform::ActivationListener> listener;
  auto folder = app::FindConfigFolder(std::nullopt);
  if (folder && app::MakeConfigFolder(*folder)) {
    auto claim = app::ClaimConfigFolder(*folder, LauncherStartupID());
    if (!claim) {
      std::fprintf(stderr, "Error: %s\n", claim.error().Text().c_str());
      return 1;
    }
    if (!*claim) {
      std::printf("tarnwell-desktop is already running; its window was brought to the front.\n");
      return 0;
    }
    owner = std::move(*claim);
    auto listening = tarnwell::platform::ActivationListener::Start(
        app::ActivationSocketPath(*folder),
        [&window](const std::string& startup_id) { return window.Present(startup_id); });
    if (listening) {
      listener = std::move(*listening);
    } else {
      std::fprintf(stderr, "tarnwell-desktop: a second start cannot reach this one: %s\n",
                   listening.error().Text().c_str());
    }
  }

  app::AppOptions options;
  options.shell = &window.Port();
  auto application = app::App::NewApp(std::move(options));

  tarnwell::shell::WindowOptions window_options;
  window_options.methods = app::BuildMethodTable(*application);
  window_options.on_startup = [&application](tarnwell::base::Context ctx) {
    application->startup(ctx);
  };
  window_options.on_shutdown = [&application] { application->shutdown(); };
  if (auto ran = window.Run(window_options); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().Text().c_str());
    return 1;
  }
  return 0;
}
