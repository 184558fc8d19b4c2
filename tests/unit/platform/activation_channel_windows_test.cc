// The channel through which a second start asks the running copy to show its window, over a
// named pipe: the request and its answers, several starts at once, a name in use, and none.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/activation_channel.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::WindowsTempDir;

// What the listener's handler saw, and what it answers.
struct Window {
  // Guards the list and the answer, since the handler runs while the test's own thread is still
  // waiting inside RequestActivation.
  std::mutex mu;
  std::vector<std::string> startup_ids;
  bool shows = true;

  // Captures this, so a Window must stay alive as long as any listener that was given its handler.
  ActivationHandler Handler() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu);
      startup_ids.push_back(id);
      return shows;
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return startup_ids;
  }
};

TEST(ActivationChannelWindowsTest, AskingShowsTheWindowWithTheLaunchersStartupID) {
  WindowsTempDir dir;
  const std::string path = dir / "desktop.sock";
  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();

  // The last two identifiers are unusable, one for its space and one for its 257 characters. Their
  // requests succeed all the same, and the handler gets "".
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
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.passed_on);
  // Requests are made one after another, so the order is fixed and can be compared as well.
  EXPECT_EQ(window.Seen(), expected);
}

TEST(ActivationChannelWindowsTest, StartsAtOnceAreAllAnswered) {
  WindowsTempDir dir;
  const std::string path = dir / "desktop.sock";
  Window window;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();
  constexpr int kStarts = 4;
  // One slot for each thread, made before any starts. Each thread writes only its own slot, so no
  // lock is needed.
  std::vector<std::string> failures(kStarts);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so all four are
    // finished before failures is read.
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i) {
      // i is copied because the loop goes on changing it while the thread runs.
      starts.emplace_back([&, i] {
        auto asked = RequestActivation(path, "start-" + std::to_string(i));
        if (!asked) failures[i] = asked.error().Text();
      });
    }
  }
  // An empty string means that start was answered, so four empty ones are expected.
  EXPECT_EQ(failures, std::vector<std::string>(kStarts));
  // Only the number is checked, as the four may be served in any order.
  EXPECT_EQ(window.Seen().size(), static_cast<size_t>(kStarts));
}

TEST(ActivationChannelWindowsTest, WindowThatIsNotShownFailsTheRequest) {
  WindowsTempDir dir;
  const std::string path = dir / "desktop.sock";
  Window window;
  // Set before Start, so the handler can't read it at the same time.
  window.shows = false;
  auto listener = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(listener) << listener.error().Text();
  auto asked = RequestActivation(path, "");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().Text(), "the running copy answered: window not shown");
}

TEST(ActivationChannelWindowsTest, OneListenerAtATimeAndNoneAfterItGoes) {
  WindowsTempDir dir;
  const std::string path = dir / "desktop.sock";
  // The last part of the path is the same as in path, so this checks that the folder counts
  // towards the pipe's name too.
  const std::string elsewhere = dir / "other\\desktop.sock";
  Window window;
  {
    // Lives only until the end of this block, which frees the name for the checks that follow.
    auto listener = ActivationListener::Start(path, window.Handler());
    ASSERT_TRUE(listener) << listener.error().Text();
    // The name is taken while it listens; another folder's channel is another name.
    auto second = ActivationListener::Start(path, window.Handler());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Text().starts_with("listen at " + path)) << second.error().Text();
    auto other = RequestActivation(elsewhere, "");
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().Is(std::errc::no_such_file_or_directory)) << other.error().Text();
    EXPECT_TRUE(RequestActivation(path, ""));
  }
  auto gone = RequestActivation(path, "");
  ASSERT_FALSE(gone);
  // Nothing is left behind at the name: the error is the same as for a channel that never existed.
  EXPECT_TRUE(gone.error().Is(std::errc::no_such_file_or_directory)) << gone.error().Text();
  EXPECT_TRUE(gone.error().Text().starts_with("connect to the running copy: "))
      << gone.error().Text();

  auto next = ActivationListener::Start(path, window.Handler());
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(RequestActivation(path, ""));
  // One request inside the block and one to the new listener. The two that found no pipe never
  // reached a handler.
  EXPECT_EQ(window.Seen().size(), 2u);
}

}  // namespace
}  // namespace tarnwell::platform
