// Structured logger: JSON lines ("time", "level", "msg", then attributes in order) on a file,
// or the default text form on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tarnwell::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LogLevelName(LogLevel level);

struct LogAttr {
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  // An error is written as its text.
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  std::string key;
  std::variant<std::string, int64_t, bool> value;
};

class Logger {
 public:
  // Text records on standard error, from level INFO.
  static std::shared_ptr<Logger> Default();
  // JSON lines written to this stream, from `min_level`. With `owns_file` the logger closes
  // the stream in CloseFile().
  static std::shared_ptr<Logger> JSONLines(std::FILE* out, LogLevel min_level,
                                           bool owns_file = false);
  // Closes an owned stream; later records go to standard error as text. Returns the close
  // result (0 on success).
  int CloseFile();

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  Logger(std::FILE* out, LogLevel min_level, bool json, bool owns_file)
      : out_(out), min_level_(min_level), json_(json), owns_file_(owns_file) {}
  std::string formatJSON(LogLevel level, std::string_view msg,
                         std::initializer_list<LogAttr> attrs) const;
  std::string formatText(LogLevel level, std::string_view msg,
                         std::initializer_list<LogAttr> attrs) const;

  std::mutex mu_;
  std::FILE* out_;  // guarded by mu_
  LogLevel min_level_;
  bool json_;       // guarded by mu_
  bool owns_file_;  // guarded by mu_
};

}  // namespace tarnwell::base
