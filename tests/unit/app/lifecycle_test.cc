// Start-up: configuration folder, config.json, desktop.log and the profile database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/app.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "std_regex.h"
#include "temp_dir.h"

namespace tarnwell::app {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Starts the application in temporary configuration folders prepared in different states, then
// inspects what is on disk. Because the folder outlives the app object, a later start or a direct
// read sees exactly what the earlier start left. Start-up failures do not prevent construction:
// the tests read them from StartupError() on the returned object. The last test alternates app
// runs with direct use of the profile database, and each side lets go of the file before the other
// opens it.
std::unique_ptr<App> newApp(const TempDir& dir) {
  AppOptions options;
  options.user_config_dir = dir.path();
  return App::NewApp(std::move(options));
}

// The owner-only modes of these files are lifecycle_linux_test.cc's: Wine keeps no access list.
TEST(LifecycleTest, FirstStartWritesConfigAndLog) {
  TempDir dir;
  auto app = newApp(dir);
  ASSERT_FALSE(app->StartupError().has_value()) << app->StartupError()->Text();
  const std::string config_dir = dir.path() + "/Tarnwell";
  EXPECT_EQ(app->ConfigDir(), config_dir);
  std::string config = ReadFile(config_dir + "/config.json");
  std::smatch m;
  // regex_match has to cover the whole file, so an additional key, a space or a trailing newline
  // would fail here.
  ASSERT_TRUE(std::regex_match(
      config, m,
      std::regex(R"re(\{"instance_id":"([0-9a-f-]{36})","server":"","user_id":"","device_id":""\})re")))
      << config;
  // The pattern would accept 36 hyphens; getting the same text back from ParseUUID shows that the
  // identifier parses and is already in the form the parser returns.
  EXPECT_EQ(base::ParseUUID(m[1].str()), m[1].str());
  EXPECT_TRUE(std::filesystem::is_regular_file(testing::Utf8Path(config_dir + "/desktop.log")));
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(testing::Utf8Path(config_dir))) {
    EXPECT_THAT(testing::Utf8Of(entry.path().filename()),
                ::testing::Not(::testing::StartsWith("config-")));
  }
  // A second start keeps the identifier.
  app.reset();
  // The first app is destroyed by now, so this start can only learn the identifier from the file.
  // Comparing the whole text also catches a rewrite of the other fields.
  auto again = newApp(dir);
  EXPECT_EQ(ReadFile(config_dir + "/config.json"), config);
}

TEST(LifecycleTest, ConfigContentCases) {
  // The rows differ in whether the content decodes. Undecodable content gives a start-up error and
  // the file stays byte for byte; empty content or an unusable identifier gives a new file without
  // an error. The braced upper-case identifier is usable and must stay as written, not be
  // normalised.
  struct Case {
    const char* name;
    const char* content;
    bool expect_error;
    // Compared only when expect_error is set; the other rows leave it empty.
    const char* error_prefix;
    bool rewritten;  // the file gets a new instance identifier
  } cases[] = {
      {"empty file counts as none", "", false, "", true},
      {"invalid JSON is left alone", "{not json", true, "decode desktop configuration: ", false},
      {"wrong type is left alone", R"({"server":5})", true, "decode desktop configuration: ", false},
      {"bad identifier replaced", R"({"instance_id":"nope","extra":1})", false, "", true},
      {"braced upper-case identifier kept",
       R"({"instance_id":"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}","server":"","user_id":"","device_id":""})",
       false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/Tarnwell");
    const std::string path = dir.path() + "/Tarnwell/config.json";
    WriteFile(path, c.content);
    auto app = newApp(dir);
    EXPECT_EQ(app->StartupError().has_value(), c.expect_error);
    if (c.expect_error) {
      EXPECT_THAT(app->StartupError()->Text(), ::testing::StartsWith(c.error_prefix));
    }
    std::string after = ReadFile(path);
    if (c.rewritten) {
      EXPECT_THAT(after, testing::MatchesStdRegex(R"re(\{"instance_id":"[0-9a-f-]{36}",.*)re"));
      // Matters for the row with "extra":1: replacing the identifier writes the file anew, and the
      // unknown key does not survive that.
      EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr("extra")));
    } else {
      EXPECT_EQ(after, c.content);
    }
  }
}

TEST(LifecycleTest, LogRotatesOnlyAboveFiveMiB) {
  // 5 * 1024 * 1024 is 5242880, so the two sizes are the last one that stays and the first one
  // that rotates.
  for (int64_t size : {int64_t{5242880}, int64_t{5242881}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string config_dir = dir.path() + "/Tarnwell";
    std::filesystem::create_directories(config_dir);
    WriteFile(config_dir + "/desktop.log", std::string(static_cast<size_t>(size), 'x'));
    WriteFile(config_dir + "/desktop.log.1", "older");
    auto app = newApp(dir);
    if (size == 5242880) {
      // The exact size also shows that start-up has added no line to the log at this point.
      EXPECT_EQ(std::filesystem::file_size(config_dir + "/desktop.log"), 5242880u);
      EXPECT_EQ(ReadFile(config_dir + "/desktop.log.1"), "older");
    } else {
      EXPECT_EQ(std::filesystem::file_size(config_dir + "/desktop.log"), 0u);
      // The full log has taken the place of the earlier desktop.log.1, whose content was "older".
      EXPECT_EQ(std::filesystem::file_size(config_dir + "/desktop.log.1"), 5242881u);
    }
  }
}

TEST(LifecycleTest, ProfileFileNames) {
  const std::string v0 = ProfileFileName("https://a.example", "u1", 0);
  EXPECT_THAT(v0, testing::MatchesStdRegex("[0-9a-f]{64}\\.sqlite"));
  // Versions 0 and 1 share one name. Version 2 keeps the same 64 hex digits and differs only in
  // the suffix, so the digits depend on server and user and not on these versions.
  EXPECT_EQ(ProfileFileName("https://a.example", "u1", 1), v0);
  EXPECT_EQ(ProfileFileName("https://a.example", "u1", 2),
            v0.substr(0, 64) + "-scope-v2.sqlite");
  // The zero byte between server and user keeps these apart.
  EXPECT_NE(ProfileFileName("https://a.example1", "", 0), ProfileFileName("https://a.example", "1", 0));
  EXPECT_NE(ProfileFileName("https://a.example", "u2", 0), v0);
}

TEST(LifecycleTest, RestoredProfileOpensDatabaseAndPausesLegacySync) {
  TempDir dir;
  const std::string config_dir = dir.path() + "/Tarnwell";
  std::filesystem::create_directories(config_dir);
  const std::string server = "http://127.0.0.1:9";
  // With server, user and device already filled in, start-up opens the profile database without a
  // sign-in.
  WriteFile(config_dir + "/config.json",
            R"({"instance_id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","server":")" + server +
                R"(","user_id":"u1","device_id":"d1"})");
  const std::string db = config_dir + "/profiles/" + ProfileFileName(server, "u1", 0);
  {
    auto app = newApp(dir);
    ASSERT_FALSE(app->StartupError().has_value()) << app->StartupError()->Text();
    ASSERT_TRUE(std::filesystem::exists(db));
    // The app has to be finished with the database before the test opens the same file itself
    // below.
    app->shutdown();
  }
  // A legacy sync root makes the next start pause the sync position.
  {
    auto store = localdb::Store::Open(base::Context::Background(), db);
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE((*store)->SetSetting(base::Context::Background(), "sync_root", "/legacy"));
    ASSERT_TRUE((*store)->Close());
  }
  {
    auto app = newApp(dir);
    ASSERT_FALSE(app->StartupError().has_value()) << app->StartupError()->Text();
    app->shutdown();
  }
  // Reading through a newly opened store, after the app is gone, proves that the pause was written
  // to the database and not just held in memory.
  auto store = localdb::Store::Open(base::Context::Background(), db);
  ASSERT_TRUE(store);
  auto state = (*store)->State(base::Context::Background());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "paused");
}

}  // namespace
}  // namespace tarnwell::app
