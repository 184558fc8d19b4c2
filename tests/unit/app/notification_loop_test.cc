// The notification loop: the resume point kept across connections and the back-off between them.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "scripted_app.h"

namespace tarnwell::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(NotificationLoopTest, KeepsTheLastEventIdAndBacksOffAfterFailures) {
  struct Connection {
    Clock::time_point at;
    std::string last_event_id;
  };
  std::mutex mu;
  std::vector<Connection> connections;
  ScriptedApp app(true, [&](const HttpRequest& request) {
    if (request.Path() != "/api/v1/notifications/stream") return DefaultReply(request);
    std::lock_guard lock(mu);
    connections.push_back({Clock::now(), request.Header("last-event-id")});
    if (connections.size() == 1) {
      // A clean end after one notification that names itself.
      return HttpReply{
          200, "id: 41\nevent: quota\ndata: {}\n\n", {{"Content-Type", "text/event-stream"}}};
    }
    return APIErrorReply(503, "UNAVAILABLE");
  });
  base::CancelScope loops(base::Context::Background());
  app.app().startup(loops.Get());
  for (int i = 0; i < 150; ++i) {
    {
      std::lock_guard lock(mu);
      if (connections.size() >= 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  app.app().shutdown();

  std::lock_guard lock(mu);
  ASSERT_GE(connections.size(), 4u);
  EXPECT_EQ(connections[0].last_event_id, "");
  // The identifier survives the clean end and the failures after it.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(connections[i].last_event_id, "41") << i;
  // A clean end waits 1 second; each failure after it doubles the wait: 2, then 4 seconds.
  auto gap = [&](size_t i) {
    return std::chrono::duration<double>(connections[i + 1].at - connections[i].at).count();
  };
  EXPECT_GE(gap(0), 0.95);
  EXPECT_GE(gap(1), 1.95);
  EXPECT_GE(gap(2), 3.95);
  EXPECT_GT(gap(2), gap(1));
}

}  // namespace
}  // namespace tarnwell::testing
