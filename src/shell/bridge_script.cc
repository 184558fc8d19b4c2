/*
 * Connects a web page with the native program in both directions. The script gives the page a
 * frozen window.tarnwell object whose calls go out as JSON text through WebKit message handlers
 * and come back as promises. EventScript builds the opposite path: a snippet that passes an event
 * to the listeners registered with on. The script must have run first, since the snippet tests for
 * __tarnwellEmit and does nothing without it.
 */
#include "shell/bridge_script.h"

#include <fmt/format.h>

namespace tarnwell::shell {
namespace {

// Kept in one piece so the page sees the whole bridge or none of it.
constexpr std::string_view kWindowBridgeScript = R"JS((() => {
  "use strict";
  if (window.tarnwell) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.tarnwellCall) return;
  const listeners = new Map();
  const post = (handler, message) => {
    try {
      return handler.postMessage(JSON.stringify(message));
    } catch (err) {
      return Promise.reject(err);
    }
  };
  const call = (name, ...args) =>
    post(handlers.tarnwellCall, { name: String(name), args }).then((text) =>
      text === undefined ? Promise.reject(new Error("bridge gave no answer")) : JSON.parse(text),
    );
  const on = (event, handler) => {
    if (typeof handler !== "function") throw new TypeError("handler must be a function");
    const key = String(event);
    if (!listeners.has(key)) listeners.set(key, []);
    listeners.get(key).push(handler);
  };
  const off = (event) => {
    listeners.delete(String(event));
  };
  const setClipboard = (text) =>
    post(handlers.tarnwellClipboard, { text: String(text) }).then(() => undefined);
  Object.defineProperty(window, "__tarnwellEmit", {
    value: (event, args) => {
      for (const handler of [...(listeners.get(event) || [])]) {
        try {
          handler(...args);
        } catch (err) {
          console.error(err);
        }
      }
    },
  });
  Object.defineProperty(window, "tarnwell", {
    value: Object.freeze({ call, on, off, setClipboard }),
    enumerable: true,
  });
})();
)JS";

}  // namespace

std::string_view WindowBridgeScript() { return kWindowBridgeScript; }

base::Result<std::string> EventScript(std::string_view event, const nlohmann::json& args) {
  using nlohmann::json;
  try {
    // The outer array becomes the handler's argument list: 5 turns into [5], and [1,2] arrives as
    // two arguments. To pass an array as one argument, wrap it: [[1,2]].
    json values = args.is_array() ? args : json::array({args});
    // ASCII-only JSON is also a valid JavaScript expression, whatever the text holds.
    std::string event_text = json(std::string(event)).dump(-1, ' ', /*ensure_ascii=*/true);
    std::string args_text = values.dump(-1, ' ', /*ensure_ascii=*/true);
    return fmt::format("window.__tarnwellEmit && window.__tarnwellEmit({}, {});", event_text,
                       args_text);
  } catch (const json::exception& e) {
    // dump throws on text that isn't valid UTF-8, so such input becomes an error result instead of
    // an exception.
    return base::Fail(fmt::format("encode event {}: {}", event, e.what()));
  }
}

}  // namespace tarnwell::shell
