// The reference server a gtest suite talks to. Where the suite can start a child process (Linux),
// it starts its own; the Windows build under Wine cannot run the Linux server itself, and talks
// to the one its runner started (tests/support/with_refserver), named by TARNWELL_REFSERVER_URL.
// A failed control call is a test failure.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnwell::testing {

class SuiteRefServer {
 public:
  // `binary` and `args` as for a child process; on Windows they must be what the runner used
  // (TARNWELL_REFSERVER_ARGS), or URL() stays empty and the reason is printed.
  SuiteRefServer(const std::string& binary, const std::vector<std::string>& args);
  ~SuiteRefServer();
  SuiteRefServer(const SuiteRefServer&) = delete;
  SuiteRefServer& operator=(const SuiteRefServer&) = delete;

  // Empty when there is no server.
  const std::string& URL() const;

  // A test control call (POST, or DELETE without a body): the answer's "data", or null.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body);
  nlohmann::json Control(const std::string& path, const nlohmann::json& body) {
    return Control("POST", path, body);
  }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarnwell::testing
