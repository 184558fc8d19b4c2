// Test controls, demo mode, persistence and the command line.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "fixture.h"

namespace refserver_test {
namespace {

// Exercises the server as a program: injected faults, the demo account, data kept over a restart
// and the refusal of some listen addresses. The fault test uses the shared fixture, while the
// others start processes of their own because they need particular arguments, directories or exit
// codes. Those build an Api on the port of the process they started.
class ControlsTest : public RefServerTest {};

TEST_F(ControlsTest, FailAndDelayTheNextMatchingRequests) {
  User u = NewUser();
  // The fault is used up by two matching requests. The loop consumes both, and the request after
  // it gets the normal 200.
  Control("/_test/faults", {{"kind", "fail"},
                            {"method", "GET"},
                            {"path", "/api/v1/nodes/root"},
                            {"count", 2},
                            {"status", 503},
                            {"code", "UNAVAILABLE"}});
  for (int i = 0; i < 2; ++i) {
    Resp r = api_->Get("/api/v1/nodes/root", u.token);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Code(), "UNAVAILABLE");
    EXPECT_TRUE(r.body["error"]["retryable"].get<bool>());
  }
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", u.token).status, 200);
  // With no method given, the rule applies to the GET below, and the star lets it match
  // /api/v1/storage/usage.
  Control("/_test/faults", {{"kind", "delay"}, {"path", "/api/v1/storage/*"}, {"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_->Get("/api/v1/storage/usage", u.token).status, 200);
  // The bound is 50 ms below the requested 300, which allows for differences between the timers of
  // the two processes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(RefServerProcessTest, DemoModePrintsAWorkingRandomPassword) {
  // Two servers are started so that their printed lines can be compared: a fixed password would
  // make them equal.
  ServerProcess first({"--demo"});
  ServerProcess second({"--demo"});
  ASSERT_EQ(first.extra_lines().size(), 1u);
  ASSERT_EQ(second.extra_lines().size(), 1u);
  std::string line = first.extra_lines()[0];
  // rfind from position 0 can match only at the start, so this is a prefix test. What follows the
  // prefix is the password.
  ASSERT_EQ(line.rfind("admin: admin@tarnwell.local ", 0), 0u) << line;
  std::string password = line.substr(std::string("admin: admin@tarnwell.local ").size());
  EXPECT_GE(password.size(), 16u);
  EXPECT_NE(second.extra_lines()[0], line);
  Api api(first.port());
  Resp login = api.Post("/api/v1/auth/login",
                        {{"email", "admin@tarnwell.local"},
                         {"password", password},
                         {"device", {{"client_instance_id", "demo"}, {"name", "demo"}}}});
  ASSERT_EQ(login.status, 200) << login.raw;
  EXPECT_EQ(login.body["data"]["user"]["role"], "admin");
  std::string token = login.body["data"]["access_token"];
  Resp root = api.Get("/api/v1/nodes/root", token);
  Resp children =
      api.Get("/api/v1/nodes/" + root.body["data"]["id"].get<std::string>() + "/children", token);
  // Demo mode starts with content: the root has at least three entries before the test creates
  // one.
  EXPECT_GE(children.body["data"].size(), 3u);

  ServerProcess given(
      {"--demo", "--admin-email", "boss@example.test", "--admin-password", "given password 1"});
  ASSERT_EQ(given.extra_lines().size(), 1u);
  // Given credentials are printed exactly as passed, with no generated password.
  EXPECT_EQ(given.extra_lines()[0], "admin: boss@example.test given password 1");
}

TEST(RefServerProcessTest, DataPersistsAcrossACleanRestart) {
  std::string dir;
  std::string node;
  {
    // This server runs just to supply a unique path. The suffix makes it a different directory,
    // which the test itself removes at the end.
    ServerProcess server;
    dir = server.data_dir() + "-keep";
  }
  ServerProcess first({}, dir);
  Api api(first.port());
  ASSERT_EQ(api.Post("/_test/users", {{"email", "keep@example.test"}, {"password", "persisted pw"}})
                .status,
            201);
  Json login = {{"email", "keep@example.test"},
                {"password", "persisted pw"},
                {"device", {{"client_instance_id", "k"}, {"name", "k"}}}};
  std::string token = api.Post("/api/v1/auth/login", login).body["data"]["access_token"];
  std::string root = api.Get("/api/v1/nodes/root", token).body["data"]["id"];
  node = api.Post("/api/v1/directories", {{"parent_id", root}, {"name", "kept"}}, token)
             .body["data"]["id"];
  // The first server must have exited before the second opens the same directory. Exit code 0
  // shows that it shut down in order.
  EXPECT_EQ(first.Stop(), 0);
  ServerProcess second({}, dir);
  Api again(second.port());
  Resp relog = again.Post("/api/v1/auth/login", login);
  ASSERT_EQ(relog.status, 200);
  // The id was noted before the restart, so finding the name under it proves that the node itself
  // was kept. The login above proves the same for the account.
  Resp kept = again.Get("/api/v1/nodes/" + node, relog.body["data"]["access_token"]);
  EXPECT_EQ(kept.body["data"]["name"], "kept");
  second.Stop();
  std::filesystem::remove_all(dir);
}

TEST(RefServerProcessTest, RefusesNonLoopbackAddresses) {
  // One address for all interfaces, one from a private network and one host name: none of them is
  // a loopback address.
  for (const char* listen : {"0.0.0.0:0", "192.168.1.10:0", "example.com:80"}) {
    pid_t pid = fork();
    if (pid == 0) {
      // Sends the child's output to /dev/null, so that the expected complaint does not clutter the
      // test log.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(REFSERVER_PATH, REFSERVER_PATH, "--listen", listen, "--data", "/tmp/never-used",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. 127 differs from the expected 2, so a missing program cannot
      // pass as a refusal, and _exit skips the exit handlers copied from the test process.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << listen;
  }
}

}  // namespace
}  // namespace refserver_test
