// What every benchmark program needs: failing with a message while still running every
// destructor (so a started server is stopped and temporary data removed), timing, files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwell::bench {

using Clock = std::chrono::steady_clock;

// Thrown by Die and caught by Main, so that the stack unwinds before the program exits.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Die(const std::string& what);

// The value of a result, or Die with `what` and the error's text.
template <typename T>
T Must(base::Result<T> result, const std::string& what) {
  if (!result) Die(what + ": " + result.error().Text());
  return std::move(*result);
}
void Must(const base::Status& status, const std::string& what);

// Runs `body` and turns a Failure into "<program>: <what>" on stderr and exit status 1.
int Main(const char* program, const std::function<int()>& body);

double SecondsSince(Clock::time_point start);

// The middle value (the upper one of an even count); `values` must not be empty.
double Median(std::vector<double> values);

// The whole content of a small file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// "--name value" pairs after the program name. A name not in `known`, or one without a value,
// ends the program (through Die).
class Options {
 public:
  Options(int argc, char** argv, std::initializer_list<std::string_view> known);
  // The value given for `name` as a whole number (Die when it is not one), else `fallback`.
  int64_t Int(std::string_view name, int64_t fallback) const;
  std::string Text(std::string_view name, std::string fallback) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarnwell::bench
