// The page's boundary: every bound method by name, taking its JSON argument array and returning
// its JSON result. Shared by the window and the test host.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwell::app {

class App;

using MethodHandler = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;
using MethodTable = std::map<std::string, MethodHandler, std::less<>>;

// Every exported method of `app`. Missing or null arguments take their zero value; extra
// arguments or arguments of the wrong JSON type are refused with a clear error.
MethodTable BuildMethodTable(App& app);

}  // namespace tarnwell::app
