/*
 * Turns a page's call, given as text, into a lookup in the method table and the outcome back into
 * text. The parsers accept only a JSON array as arguments, and Dispatch runs the handler on the
 * calling thread, so it blocks for as long as the handler does. Failures come back as error
 * values: the parsers switch the JSON library's exceptions off, and Dispatch catches what the
 * handler or the serialization throws.
 */
#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <exception>

namespace tarnwell::shell {

using nlohmann::json;

base::Result<json> ParseCallArgs(std::string_view args_text) {
  // Blank text is handled before the parser, which would reject it as invalid JSON.
  if (args_text.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::array();
  json args = json::parse(args_text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return base::Fail("call arguments are not valid JSON");
  if (!args.is_array()) return base::Fail("call arguments must be a JSON array");
  return args;
}

base::Result<CallRequest> ParseCallMessage(std::string_view message) {
  json parsed = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return base::Fail("bridge message is not a JSON object");
  }
  auto name = parsed.find("name");
  // The type test has to come before get_ref, which throws for a value that is not a string.
  if (name == parsed.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return base::Fail("bridge message has no method name");
  }
  CallRequest call{name->get<std::string>(), json::array()};
  if (auto args = parsed.find("args"); args != parsed.end()) {
    if (!args->is_array()) return base::Fail("call arguments must be a JSON array");
    call.args = std::move(*args);
  }
  return call;
}

base::Result<std::string> Dispatch(const app::MethodTable& table, const CallRequest& call) {
  auto it = table.find(call.name);
  if (it == table.end()) return base::Fail(fmt::format("unknown method \"{}\"", call.name));
  if (!call.args.is_array()) return base::Fail("call arguments must be a JSON array");
  // Handlers return errors as values; a stray exception still has to end as a rejection,
  // or the page would wait forever.
  try {
    base::Result<json> result = it->second(call.args);
    if (!result) return std::unexpected(std::move(result).error());
    // Strict mode throws on a string that is not UTF-8, and the catch below turns that into an
    // error.
    return result->dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return base::Fail(fmt::format("{}: bad arguments or result: {}", call.name, e.what()));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("{}: {}", call.name, e.what()));
  }
}

}  // namespace tarnwell::shell
