// What the test host serves behind its bridge: the method table and the start and stop hooks,
// built over the host's scripted shell port.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/method_table.h"
#include "app/shell_port.h"
#include "base/context.h"
#include "base/error.h"

namespace tarnwell::testhost {

struct HostServices {
  std::string config_dir;
  app::ShellPort* port = nullptr;  // outlives the HostApp
};

struct HostApp {
  app::MethodTable methods;
  std::function<void(base::Context)> on_startup;
  std::function<void()> on_shutdown;
  // Owns whatever the handlers use (the application object).
  std::shared_ptr<void> owner;
};

base::Result<HostApp> MakeHostApp(const HostServices& services);

}  // namespace tarnwell::testhost
