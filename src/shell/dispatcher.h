// Runs one call of the page against the method table: the same code behind the window's bridge
// and the test host's HTTP bridge.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/method_table.h"
#include "base/error.h"

namespace tarnwell::shell {

struct CallRequest {
  std::string name;
  nlohmann::json args;  // always an array
};

// Parses the page's message {"name": "...", "args": [...]} (missing "args" means none).
base::Result<CallRequest> ParseCallMessage(std::string_view message);
// Parses a JSON array of arguments given apart from the name (empty text means none).
base::Result<nlohmann::json> ParseCallArgs(std::string_view args_text);

// Looks the name up, runs its handler and returns the result as JSON text. The error's text
// is what the page's promise is rejected with. Never throws.
base::Result<std::string> Dispatch(const app::MethodTable& table, const CallRequest& call);

}  // namespace tarnwell::shell
