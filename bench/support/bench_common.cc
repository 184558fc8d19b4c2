/*
 * Shared support for the benchmark programs: option parsing, temporary folders, timing and failure
 * handling. Errors travel as a Failure exception from Die up to Main, which prints them and turns
 * them into exit code 1. Because the stack unwinds on the way, objects such as TempFolder still
 * clean up after a failed run.
 */
#include "bench_common.h"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarnwell::bench {

void Die(const std::string& what) { throw Failure(what); }

void Must(const base::Status& status, const std::string& what) {
  if (!status) Die(what + ": " + status.error().Text());
}

int Main(const char* program, const std::function<int()>& body) {
  try {
    return body();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s: %s\n", program, failure.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: unexpected exception: %s\n", program, e.what());
  }
  return 1;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy. With an even count it takes the upper middle value, so 4, 1, 3, 2 gives 3.
// The list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TempFolder::TempFolder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("cannot make a temporary folder");
  path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Options::Options(int argc, char** argv, std::initializer_list<std::string_view> known) {
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      Die("unknown option " + std::string(name));
    }
    if (i + 1 >= argc) Die("option " + std::string(name) + " needs a value");
    // A repeated option overwrites the earlier value, so the last one wins.
    values_[std::string(name)] = argv[i + 1];
  }
}

int64_t Options::Int(std::string_view name, int64_t fallback) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  const std::string& text = found->second;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12k" is refused, as are an empty value and one beyond 64
  // bits. Negative numbers pass; callers check ranges.
  if (error != std::errc() || end != text.data() + text.size()) {
    Die("option " + std::string(name) + " needs a whole number, not " + text);
  }
  return value;
}

std::string Options::Text(std::string_view name, std::string fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? std::move(fallback) : found->second;
}

}  // namespace tarnwell::bench
