/*
 * Formats each record as one line, JSON or plain text, and writes it to a stdio stream. Log drops
 * records below the minimum level, then formats, writes and flushes under one mutex, so lines from
 * several threads do not mix. CloseFile takes the same mutex and switches a logger that owns its
 * file to text on stderr, so logging goes on afterwards.
 */
#include "base/logger.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace tarnwell::base {
namespace {

std::string jsonQuote(std::string_view s) {
  // Bytes that are not valid UTF-8 are replaced; the library's default would throw out of the log
  // call.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string valueJSON(const LogAttr& attr) {
  if (const auto* s = std::get_if<std::string>(&attr.value)) return jsonQuote(*s);
  if (const auto* i = std::get_if<int64_t>(&attr.value)) return std::to_string(*i);
  return std::get<bool>(attr.value) ? "true" : "false";
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

std::shared_ptr<Logger> Logger::Default() {
  return std::shared_ptr<Logger>(new Logger(stderr, LogLevel::kInfo, false, false));
}

std::shared_ptr<Logger> Logger::JSONLines(std::FILE* out, LogLevel min_level, bool owns_file) {
  return std::shared_ptr<Logger>(new Logger(out, min_level, true, owns_file));
}

int Logger::CloseFile() {
  std::lock_guard lock(mu_);
  // Covers a second call too: the first cleared owns_file_, so nothing is closed twice.
  if (!owns_file_) return 0;
  int result = std::fclose(out_);
  out_ = stderr;
  json_ = false;
  owns_file_ = false;
  return result;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Levels compare by number: with kInfo (0) as the minimum, kDebug (-4) is dropped. No method
  // changes min_level_, so it is read without the lock.
  if (static_cast<int>(level) < static_cast<int>(min_level_)) return;
  std::lock_guard lock(mu_);
  std::string line = json_ ? formatJSON(level, msg, attrs) : formatText(level, msg, attrs);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::string Logger::formatJSON(LogLevel level, std::string_view msg,
                               std::initializer_list<LogAttr> attrs) const {
  std::string out = "{\"time\":" + jsonQuote(FormatRFC3339NanoLocal(Now())) +
                    ",\"level\":" + jsonQuote(LogLevelName(level)) + ",\"msg\":" + jsonQuote(msg);
  for (const LogAttr& attr : attrs) out += "," + jsonQuote(attr.key) + ":" + valueJSON(attr);
  out += "}";
  return out;
}

std::string Logger::formatText(LogLevel level, std::string_view msg,
                               std::initializer_list<LogAttr> attrs) const {
  std::string out = FormatRFC3339NanoLocal(Now()) + " " + std::string(LogLevelName(level)) + " " +
                    std::string(msg);
  // String values are quoted here too, as in name="a b", while the message and keys go out as they
  // are.
  for (const LogAttr& attr : attrs) out += " " + attr.key + "=" + valueJSON(attr);
  return out;
}

}  // namespace tarnwell::base
