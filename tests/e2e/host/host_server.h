// The test host's HTTP side: the embedded page with the HTTP bridge script, the bridge calls,
// the event stream and the test controls, all behind one token.
#pragma once

#include <httplib.h>

#include <string>

#include "app/method_table.h"
#include "event_hub.h"
#include "shell/assets.h"
#include "shell/scripted_port.h"

namespace tarnwell::testhost {

inline constexpr const char* kTokenHeader = "X-Bridge-Token";

struct HostRoutes {
  std::string token;
  const shell::AssetSet* assets;
  const app::MethodTable* methods;
  shell::ScriptedShellPort* port;
  EventHub* events;
};

// The page's index.html with the bridge script loaded ahead of everything else.
std::string IndexWithBridge(std::string_view index_html);

// Installs every route on the server. `routes` must outlive it.
void InstallRoutes(httplib::Server& server, const HostRoutes& routes);

}  // namespace tarnwell::testhost
