// The test host's window.tarnwell script (bridge_client.js), compiled in.
#pragma once

#include <string_view>

namespace tarnwell::testhost {

std::string_view BridgeClientScript();

}  // namespace tarnwell::testhost
