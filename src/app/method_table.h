// The page's boundary: every bound method by name, taking its JSON argument array and returning
// its JSON result. Shared by the window and the test host.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::app {

using MethodHandler = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;
using MethodTable = std::map<std::string, MethodHandler, std::less<>>;

}  // namespace tarnwell::app
