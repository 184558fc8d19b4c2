// A server whose certificate no system root vouches for is refused: the client never sends a
// request to it, however willing the server is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "base/context.h"
#include "platform/credential_store.h"
#include "remote/client.h"
#include "scripted_shell.h"
#include "support/refserver_process.h"
#include "temp_dir.h"

namespace tarnwell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TLSTest, SelfSignedServerIsRefused) {
#ifndef TARNWELL_REFSERVER
  GTEST_SKIP() << "reference server missing";
#else
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  RefServerProcess server(TARNWELL_REFSERVER, {"--tls-cert", cert, "--tls-key", key});
  ASSERT_THAT(server.URL(), StartsWith("https://127.0.0.1:"));

  // The server itself answers over TLS to anyone who trusts its certificate.
  {
    httplib::Client trusting(server.URL());
    trusting.set_ca_cert_path(cert.c_str());
    trusting.enable_server_certificate_verification(true);
    auto answer = trusting.Get("/api/v1/nodes/root");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 401);
  }

  // The client does not trust it: sign-in fails in the handshake, before any request.
  auto client = remote::Client::New(server.URL());
  ASSERT_TRUE(client.has_value());
  auto session = (*client)->Login(base::Context::Background(), "someone@example.com",
                                  "a password of some length",
                                  "11111111-2222-4333-8444-555555555555", "Desktop");
  ASSERT_FALSE(session.has_value());
  EXPECT_THAT(session.error().Text(), StartsWith("send HTTP request: "));
  EXPECT_THAT(session.error().Text(), HasSubstr("certificate"));

  // Through the application: not signed in, nothing remembered.
  ScriptedShell shell;
  app::AppOptions options;
  options.user_config_dir = dir.path() + "/config";
  options.shell = &shell;
  auto credentials = std::make_shared<platform::MemoryCredentialStore>();
  options.credentials = credentials;
  auto app = app::App::NewApp(std::move(options));
  auto login = app->Login(server.URL(), "someone@example.com", "a password of some length", "D");
  ASSERT_FALSE(login.has_value());
  auto status = app->Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->LoggedIn);
  EXPECT_TRUE(status->Server.empty());
#endif
}

}  // namespace
}  // namespace tarnwell::testing
