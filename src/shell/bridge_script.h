// The script that gives the embedded page its `window.tarnwell` inside the window, and the
// script that delivers one event to it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::shell {

// Names of the view's script message handlers the bridge script posts to.
inline constexpr const char* kCallHandlerName = "tarnwellCall";
inline constexpr const char* kClipboardHandlerName = "tarnwellClipboard";

// Defines window.tarnwell = {call, on, off, setClipboard} at document start. Handlers given to
// on() receive the event's values as separate arguments.
std::string_view WindowBridgeScript();

// JavaScript that hands one event to the page's handlers; `args` is the event's value array (a
// single non-array value is sent as a one-element array). Fails for text that is not UTF-8.
base::Result<std::string> EventScript(std::string_view event, const nlohmann::json& args);

}  // namespace tarnwell::shell
