// Helpers shared by the client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "remote/client.h"
#include "script_server.h"

namespace tarnwell::remote::testing {

inline std::shared_ptr<Client> NewClient(const ScriptServer& server,
                                         const std::string& token = "tok",
                                         ClientOptions options = {}) {
  auto client = Client::New(server.URL(), options);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Text());
  if (!token.empty()) (*client)->SetAccessToken(token);
  return *client;
}

// The error text of a failed result, or "<ok>".
template <typename R>
std::string ErrorText(const R& result) {
  return result.has_value() ? std::string("<ok>") : result.error().Text();
}

}  // namespace tarnwell::remote::testing
