/*
 * Logs to a temporary file through a JSON-lines Logger and reads the text back, checking the level
 * threshold, the escaping and the order of keys.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>

namespace tarnwell::base {
namespace {

std::string readAll(std::FILE* f) {
  // The same stream was just written to, and C requires a repositioning call before it may be
  // read.
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(LoggerTest, JSONLinesKeyOrderLevelsAndThreshold) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto logger = Logger::JSONLines(f, LogLevel::kInfo);
  // Lies below the kInfo threshold, so two lines are expected from three calls.
  logger->Log(LogLevel::kDebug, "hidden");
  logger->Warn("rotate desktop log", {{"error", Error::New("boom \"x\"")}});
  logger->Error("desktop operation failed",
                {{"correlation_id", "abc"}, {"error", Error::New("e")}, {"n", int64_t{3}}});
  std::string text = readAll(f);
  std::fclose(f);

  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  // The optional fraction must end in a nonzero digit, so trailing zeros are rejected.
  std::regex first(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)","level":"WARN","msg":"rotate desktop log","error":"boom \\"x\\""\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // wrong order.
  auto second = nlohmann::ordered_json::parse(lines[1]);
  std::vector<std::string> keys;
  for (auto& [k, v] : second.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "correlation_id", "error", "n"}));
  EXPECT_EQ(second["level"], "ERROR");
  EXPECT_EQ(second["n"], 3);
}

}  // namespace
}  // namespace tarnwell::base
