// The reference server in a child process for gtest suites: a failed control call is a test
// failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/refserver_child.h"

namespace tarnwell::testing {

class RefServerProcess : public RefServerChild {
 public:
  using RefServerChild::RefServerChild;

  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body) {
    std::string error;
    nlohmann::json answer = RefServerChild::Control(method, path, body, &error);
    EXPECT_TRUE(error.empty()) << method << " " << path << ": " << error;
    return answer;
  }
  nlohmann::json Control(const std::string& path, const nlohmann::json& body) {
    return Control("POST", path, body);
  }
};

}  // namespace tarnwell::testing
