// The channel through which a second start asks the running copy to show its window: the
// request and its answers, what the listener takes from the asking side, stale and foreign
// files at its name, long folder paths and other users.
#include "platform/activation_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "unit/app/temp_dir.h"

namespace tarnwell::platform {
namespace {

using tarnwell::testing::ReadFile;
using tarnwell::testing::TempDir;
using tarnwell::testing::WriteFile;

// What the listener's handler saw, and what it answers.
struct Window {
  // RequestActivation holds the test's thread until the answer comes, so the handler runs on
  // another one. The mutex guards what both of them touch.
  std::mutex mu;
  std::vector<std::string> startup_ids;
  bool shows = true;

  // The returned function keeps a bare pointer to this Window, so the Window must outlive the
  // listener. Each test declares it first, and it is therefore destroyed last.
  ActivationHandler Handler() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu);
      startup_ids.push_back(id);
      return shows;
    };
  }
  // Hands out a copy made under the lock, so a test can compare it while the handler may still add
  // to the original.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return startup_ids;
  }
};

// Returns a connected descriptor that the caller must close, or -1. The path has to fit in
// sun_path, as snprintf cuts a longer one short.
int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and returns everything the listener answers before it closes.
std::string Exchange(const std::string& path, const std::string& bytes) {
  int fd = ConnectTo(path);
  // No answer looks like this, so a failed connection can't pass for a listener that closed
  // without a word, which gives "".
  if (fd < 0) return "<no connection>";
  (void)!::write(fd, bytes.data(), bytes.size());
  // An answer may arrive in pieces, so reads are joined until read returns 0 at the close or -1 on
  // an error.
  std::string answer;
  char buffer[64];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, got);
  ::close(fd);
  return answer;
}

TEST(ActivationChannelTest, AskingShowsTheWindowWithTheLaunchersStartupID) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.sock";
  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();

  // An identifier that can't be used doesn't fail the request: the window is still shown and the
  // handler gets "". The 257 characters are one more than ValidStartupID accepts.
  struct Case {
    std::string startup_id;
    std::string passed_on;
  } cases[] = {
      {"launcher-4242-host-tarnwell-desktop-0_TIME1234",
       "launcher-4242-host-tarnwell-desktop-0_TIME1234"},
      {"", ""},
      {"two words", ""},
      {std::string(257, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto asked = RequestActivation(path, c.startup_id);
    EXPECT_TRUE(asked) << asked.error().Text();
  }
  // The whole list is compared, so a lost, doubled or reordered call fails too. Each request is
  // answered from the handler's result, so all four calls are over by now.
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.passed_on);
  EXPECT_EQ(window.Seen(), expected);
}

// Writes to the socket directly, so that lines also reach the listener that RequestActivation has
// no way to be asked for, such as "quit".
TEST(ActivationChannelTest, ListenerTakesOnlyWellFormedRequests) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.sock";
  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();

  // In the control character case the '-' ends the hex escape, so the listener gets "sn", the byte
  // 0x01 and "-1".
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    // An empty string is not the same as none: the handler was called, but without an identifier.
    std::optional<std::string> passed_on;  // none: the window is not asked
  } cases[] = {
      {"no identifier", "activate\n", "ok\n", ""},
      {"identifier", "activate sn-1_TIME42\n", "ok\n", "sn-1_TIME42"},
      {"control character", std::string("activate sn\x01-1\n"), "ok\n", ""},
      {"overlong identifier", "activate " + std::string(300, 'a') + "\n", "ok\n", ""},
      {"other request", "quit\n", "unknown request\n", std::nullopt},
      {"no line end", "activate", "", std::nullopt},
      {"overlong line", std::string(600, 'a') + "\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One Window serves all cases, so each case is judged by how much the list grew.
    size_t before = window.Seen().size();
    // Exchange doesn't fit here, because the unfinished request needs its sending side shut down
    // between the write and the first read.
    int fd = ConnectTo(path);
    ASSERT_GE(fd, 0);
    (void)!::write(fd, c.request.data(), c.request.size());
    // A request without its line end is given up on after the listener's wait.
    if (c.request.back() != '\n') ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, got);
    ::close(fd);
    EXPECT_EQ(answer, c.answer);
    auto seen = window.Seen();
    if (c.passed_on) {
      // Must stop the test on failure, since back() on an empty list is undefined.
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), *c.passed_on);
    } else {
      EXPECT_EQ(seen.size(), before);
    }
  }
}

TEST(ActivationChannelTest, WindowThatIsNotShownFailsTheRequest) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.sock";
  Window window;
  // Set before Start, while no other thread can be reading it.
  window.shows = false;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();
  auto asked = RequestActivation(path, "");
  ASSERT_FALSE(asked);
  // The text after the colon is the listener's answer to a handler that returned false.
  EXPECT_EQ(asked.error().Text(), "the running copy answered: window not shown");
}

// Takes one path through three states: no file, a socket file nobody listens on, and a live
// listener. The two errors differ, so a caller can tell them apart.
TEST(ActivationChannelTest, StaleSocketRefusesAndIsReplacedByTheNextOwner) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.sock";
  auto missing = RequestActivation(path, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory)) << missing.error().Text();

  // What a killed owner leaves: the socket's name with nobody behind it.
  {
    // bind creates the file and close doesn't remove it. With no listening socket behind the name,
    // connect is refused rather than finding nothing.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto stale = RequestActivation(path, "");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(std::errc::connection_refused)) << stale.error().Text();

  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_TRUE(RequestActivation(path, ""));
  // Only the last of the three requests had a listener to reach.
  EXPECT_EQ(window.Seen().size(), 1u);

  // Destroying the listener also removes its socket file, so a later start finds no stale name.
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ActivationChannelTest, AnotherFileAtTheNameIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.sock";
  WriteFile(path, "not mine");
  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Text(), path + " exists and is not a socket");
  // Unlike the stale socket, which Start replaces, a regular file must keep its content.
  EXPECT_EQ(ReadFile(path), "not mine");
}

TEST(ActivationChannelTest, FolderPathLongerThanASocketNameWorks) {
  TempDir dir;
  // sun_path holds 108 bytes on Linux. Each round adds 26 characters, so a folder of 20 ends at
  // 202, far past what a plain address can carry.
  std::string folder = dir.path();
  while (folder.size() < 200) folder += "/a-rather-long-folder-name";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/desktop.sock";
  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();
  // The socket has to exist under the full path, not under a shortened name.
  EXPECT_TRUE(std::filesystem::is_socket(path));
  auto asked = RequestActivation(path, "id-1");
  EXPECT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(window.Seen(), std::vector<std::string>{"id-1"});
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ActivationChannelTest, OtherUsersAreNotAnswered) {
  // Only root may switch the child to another user ID below.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  TempDir dir;
  const std::string path = dir.path() + "/desktop.sock";
  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();
  // Only the check of the asking user stands in the way, not the file modes.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // Connecting needs write permission on the socket file, which exists only once Start has made
  // it.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  // The child gets a copy of the memory but none of the listener's threads, so window is checked
  // in the parent. It leaves through _exit, which skips the destructors that would clean up the
  // parent's folder and socket.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after giving up root's user ID the process could no longer
    // change it.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(RequestActivation(path, "") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exactly 1 is wanted: 0 means the request was answered, and 2 that the child could not change
  // its user.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(window.Seen().empty());
  // The listener still answers its own user, so the child was turned away for who it was and not
  // because the listener had stopped.
  EXPECT_EQ(Exchange(path, "activate\n"), "ok\n");
}

TEST(ActivationChannelTest, StartupIDRules) {
  // The length limit is tested on both sides, 256 and 257. Besides spaces and control characters,
  // 0x7f and the bytes of a letter outside ASCII are refused.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"x_TIME0", true},
      {std::string(256, 'z'), true},
      {"", false},
      {std::string(257, 'z'), false},
      {"with space", false},
      {"tab\tin", false},
      {"\x7f", false},
      {"ünicode", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidStartupID(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace tarnwell::platform
