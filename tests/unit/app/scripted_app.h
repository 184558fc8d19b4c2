// An App signed in against a scripted server, with a scripted window shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/timefmt.h"
#include "platform/credential_store.h"
#include "scripted_http.h"
#include "scripted_shell.h"
#include "temp_dir.h"

namespace tarnwell::testing {

// Builds a real App on a temporary configuration folder, a dialog shell and a loopback server,
// then signs it in, so a test starts from a logged-in state. Requests arrive on the server's
// thread, where sign-in and refresh get a ready session body and the rest go to a replaceable
// script. The reply builders shape the JSON successes and errors such scripts return. A test sets
// the script, acts through app(), then inspects the calls, the log or the shell.
inline constexpr char kUserID[] = "0b6f4a7e-3c1d-4e2a-9f50-2d8c7b1a6e01";
inline constexpr char kDeviceID[] = "5d2e9c40-8a7b-4f13-b6d2-9e0a1c3f7b22";

inline HttpReply JSONReply(int status, const nlohmann::json& body) {
  return HttpReply{status, body.dump(), {}};
}

inline HttpReply APIErrorReply(int status, const std::string& code) {
  return JSONReply(status, {{"error",
                             {{"code", code},
                              {"message", "refused"},
                              {"trace_id", "trace-1"},
                              {"request_id", "request-1"}}}});
}

// An empty success in the shape each endpoint expects.
inline HttpReply DefaultReply(const HttpRequest& request) {
  const std::string path = request.Path();
  auto ends = [&](const std::string& suffix) {
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // Path() has already dropped the query, so a search with parameters still matches. Other methods
  // on the same paths, such as a POST to /api/v1/shares, get the single-object answer below.
  const bool listing =
      request.method == "GET" &&
      (ends("/children") || ends("/versions") || path == "/api/v1/search" ||
       path == "/api/v1/recent" || path == "/api/v1/favorites" || path == "/api/v1/trash" ||
       path == "/api/v1/sync/conflicts" || path == "/api/v1/shares" || path == "/api/v1/devices" ||
       path == "/api/v1/admin/users");
  if (listing)
    return JSONReply(200, {{"data", nlohmann::json::array()}, {"page", {{"has_more", false}}}});
  return JSONReply(200, {{"data", {{"id", "6f1c2b9a-0d3e-4c5f-8a7b-1e2d3c4b5a69"}}}});
}

// The sign-in answer; `fresh` chooses a token valid for an hour or one already due.
inline nlohmann::json SessionBody(bool fresh) {
  // With fresh false the access token ran out an hour ago, but the refresh token, 24 hours later,
  // still has 23 hours left.
  auto expiry = base::Now() + (fresh ? std::chrono::hours(1) : -std::chrono::hours(1));
  return {{"data",
           {{"user", {{"id", kUserID}, {"role", "admin"}}},
            {"device", {{"id", kDeviceID}}},
            {"access_token", "access-token"},
            {"access_token_expires_at", base::FormatRFC3339(expiry)},
            {"refresh_token", "refresh-token"},
            {"refresh_token_expires_at", base::FormatRFC3339(expiry + std::chrono::hours(24))}}}};
}

// A signed-in App. Sign-in and refresh are answered here; every other request goes to the
// test's script (DefaultReply when none). The request log starts empty after sign-in.
class ScriptedApp {
 public:
  using Script = std::function<HttpReply(const HttpRequest&)>;

  explicit ScriptedApp(bool fresh_token = true, Script script = DefaultReply)
      : fresh_(fresh_token),
        script_(std::move(script)),
        server_([this](const HttpRequest& request) { return answer(request); }) {
    app::AppOptions options;
    options.user_config_dir = dir_.path();
    options.shell = &shell_;
    options.credentials = std::make_shared<platform::MemoryCredentialStore>();
    app_ = app::App::NewApp(std::move(options));
    auto status = app_->Login(server_.URL(), "user@example.com", "password", "Test Desktop");
    // ASSERT macros cannot be used in a constructor, so a failed sign-in is recorded and
    // construction carries on.
    EXPECT_TRUE(status.has_value()) << status.error().Text();
    server_.Clear();
  }

  app::App& app() { return *app_; }
  ScriptedShell& shell() { return shell_; }
  ScriptedHttpServer& server() { return server_; }
  const std::string& dir() const { return dir_.path(); }
  // Requests other than token refreshes.
  std::vector<HttpRequest> Calls() {
    std::vector<HttpRequest> out;
    // Requests() returns a copy, so moving its elements out leaves the server's own log intact.
    for (auto& request : server_.Requests()) {
      if (request.Path() != "/api/v1/auth/refresh") out.push_back(std::move(request));
    }
    return out;
  }
  std::string Log() const { return ReadFile(dir_.path() + "/Tarnwell/desktop.log"); }
  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::string ProfilePath() {
    return dir_.path() + "/Tarnwell/profiles/" + app::ProfileFileName(server_.URL(), kUserID, 0);
  }

 private:
  HttpReply answer(const HttpRequest& request) {
    if (request.Path() == "/api/v1/auth/login" || request.Path() == "/api/v1/auth/refresh") {
      return JSONReply(200, SessionBody(fresh_));
    }
    // The lock is held while the script runs, so a script must not call SetScript: the mutex is
    // not recursive and would deadlock.
    std::lock_guard lock(mu_);
    return script_(request);
  }

  // Declaration order matters. The server starts its thread on construction and answer() uses
  // fresh_, mu_ and script_, so they come first; app_ comes last so that it is destroyed while the
  // shell, server and folder still exist.
  TempDir dir_;
  ScriptedShell shell_;
  bool fresh_;
  std::mutex mu_;
  Script script_;  // guarded by mu_
  ScriptedHttpServer server_;
  std::unique_ptr<app::App> app_;
};

}  // namespace tarnwell::testing
