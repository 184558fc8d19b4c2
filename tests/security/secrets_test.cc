// After a whole session through the real App (sign-in, token refreshes, sync both ways, refused
// and failed calls, sign-out) no access token, refresh token or password is anywhere at rest in
// the configuration folder (desktop.log, config.json, the profile database) or in any error
// text or status the page was shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/records.h"
#include "platform/credential_store.h"
#include "recording_proxy.h"
#include "scripted_shell.h"
#include "support/refserver_process.h"
#include "temp_dir.h"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

// The final check is a plain substring search, so both passwords are long phrases that would not
// turn up in a log or database by chance.
constexpr char kPassword[] = "correct horse battery staple";
constexpr char kWrongPassword[] = "not the password at all";

// Each call creates its own credential store, so two apps share only what the caller passes in.
// The shell is handed over by address and has to outlive the app.
std::unique_ptr<app::App> NewApp(const std::string& config_dir, ScriptedShell& shell) {
  app::AppOptions options;
  options.user_config_dir = config_dir;
  options.shell = &shell;
  options.credentials = std::make_shared<platform::MemoryCredentialStore>();
  return app::App::NewApp(std::move(options));
}

// Every file below `dir`, by path.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::string& dir) {
  // Reads every regular file completely into memory, in all subfolders, so the search does not
  // depend on knowing the file names.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), ReadFile(entry.path()));
  }
  return files;
}

// Writes the file and dates it one hour back, so that it does not look freshly changed. UTIME_OMIT
// leaves the access time as it is.
void WriteOld(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(SecretsTest, NoTokenOrPasswordOutlivesTheSessionAnywhereVisible) {
#ifndef TARNWELL_REFSERVER
  GTEST_SKIP() << "reference server missing";
#else
  // Access tokens live 30 s, inside the refresh margin: every guarded call refreshes.
  RefServerProcess server(TARNWELL_REFSERVER, {"--access-ttl", "30", "--part-size", "4"});
  ASSERT_FALSE(server.URL().empty());
  // The apps sign in through this proxy, which collects the tokens from the answers. The test's
  // own control calls go straight to the server.
  RecordingProxy proxy(server.URL());
  const std::string email = "secrets@example.com";
  auto user = server.Control("/_test/users",
                             {{"email", email}, {"password", kPassword}, {"role", "admin"}});
  ASSERT_TRUE(user.is_object());
  auto seeded =
      server.Control("/_test/tree", {{"user_id", user["id"]},
                                     {"parent_id", user["root_id"]},
                                     {"entries",
                                      {{{"path", "Sync"}, {"kind", "directory"}},
                                       {{"path", "Sync/docs"}, {"kind", "directory"}},
                                       {{"path", "Sync/a.txt"}, {"content", "alpha"}},
                                       {{"path", "Sync/docs/b.txt"}, {"content", "bravo"}}}}});
  ASSERT_TRUE(seeded.is_object());
  const std::string sync_id = seeded["ids"]["Sync"];
  const std::string a_id = seeded["ids"]["Sync/a.txt"];

  // The synced files live in `local`, outside both configuration folders, so their contents are
  // not part of the search.
  TempDir config, other_config, local;
  ScriptedShell shell;
  auto app = NewApp(config.path(), shell);
  std::vector<std::string> shown;  // every error text and status the page would see
  // Keeps the text of a failure and ignores a success, so it can wrap calls whose outcome is not
  // fixed.
  auto record = [&](const auto& result) {
    if (!result) shown.push_back(result.error().Text());
  };

  ASSERT_TRUE(app->Login(proxy.URL(), email, kPassword, "Security Desktop").has_value());
  {
    // A refused sign-in from another installation.
    ScriptedShell other_shell;
    // This app is destroyed at the end of the block, but its folder stays and is searched along
    // with the first one.
    auto other = NewApp(other_config.path(), other_shell);
    auto refused = other->Login(proxy.URL(), email, kWrongPassword, "Other Desktop");
    ASSERT_FALSE(refused.has_value());
    record(refused);
  }

  const std::string root = local.path() + "/root";
  fs::create_directory(root);
  auto scoped = app->ApplySyncScope(root, sync_id);
  ASSERT_TRUE(scoped.has_value()) << scoped.error().Text();
  record(app->SyncNow());
  EXPECT_EQ(ReadFile(root + "/a.txt"), "alpha") << "the download half did not run";
  // The file is new on the local side only, so finding its name in the server's listing below
  // proves that the upload half ran.
  WriteOld(root + "/mine.txt", "local words");
  record(app->SyncNow());
  record(app->SyncNow());
  auto listed = app->ListNodes(sync_id, "");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  bool uploaded = false;
  for (const auto& node : listed->Data) uploaded = uploaded || node.Name == "mine.txt";
  EXPECT_TRUE(uploaded) << "the upload half did not run";

  // Refusals and failures as the page sees them: a server error, a transport failure.
  auto stale = app->RenameNode(a_id, 999, "renamed.txt");
  EXPECT_FALSE(stale.has_value());
  record(stale);
  // Makes one request for the root folder fail with status 500; the fault after it cuts the answer
  // to the same request after 5 bytes.
  server.Control("/_test/faults", {{"kind", "fail"},
                                   {"method", "GET"},
                                   {"path", "/api/v1/nodes/root"},
                                   {"count", 1},
                                   {"status", 500},
                                   {"code", "INTERNAL"}});
  record(app->Root());
  server.Control("/_test/faults",
                 {{"kind", "cut_response"}, {"path", "/api/v1/nodes/root"}, {"bytes", 5}});
  record(app->Root());
  // Clears leftover faults so that the status and sign-out calls run undisturbed.
  server.Control("DELETE", "/_test/faults", nullptr);
  auto status = app->Status();
  ASSERT_TRUE(status.has_value());
  shown.push_back(app::ToJSON(*status).dump());
  ASSERT_TRUE(app->Logout().has_value());
  // The refused sign-in, the refused rename and the status give three texts, so a fourth must come
  // from one of the other recorded calls.
  EXPECT_GE(shown.size(), 4u);

  std::set<std::string> secrets = {kPassword, kWrongPassword};
  const auto access = proxy.AccessTokens();
  const auto refresh = proxy.RefreshTokens();
  // Signing in yields one token of each kind and the refused sign-in none, so three mean at least
  // two refreshes. With fewer, the search below would prove little about refreshed tokens.
  EXPECT_GE(access.size(), 3u) << "the session never refreshed its tokens";
  EXPECT_GE(refresh.size(), 3u);
  secrets.insert(access.begin(), access.end());
  secrets.insert(refresh.begin(), refresh.end());

  // The files are read after sign-out, so whatever the session left behind is included.
  auto files = FilesBelow(config.path());
  auto other_files = FilesBelow(other_config.path());
  files.insert(files.end(), other_files.begin(), other_files.end());
  std::set<std::string> names;
  for (const auto& [path, content] : files) names.insert(fs::path(path).filename().string());
  // A search through an empty folder would pass without proving anything, so the log, the settings
  // and a database must be among the files read.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"desktop.log", "config.json"}));
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& f) {
    return f.first.ends_with(".sqlite");
  })) << "no profile database to look into";
  // Looks for each secret in every file and every shown text. EXPECT lets the loop go on after a
  // hit, so one run reports all the places, naming the file by its path.
  for (const std::string& secret : secrets) {
    for (const auto& [path, content] : files) {
      EXPECT_EQ(content.find(secret), std::string::npos) << path << " holds a secret";
    }
    for (const std::string& text : shown) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "shown to the page: " << text;
    }
  }
#endif
}

}  // namespace
}  // namespace tarnwell::testing
