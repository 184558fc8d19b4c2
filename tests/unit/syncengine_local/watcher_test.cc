// The watcher on real inotify in temporary folders (timings checked loosely), and on a scripted
// notifier for the failures the kernel cannot be made to produce on demand.
#include "syncengine/watcher.h"

#include <gmock/gmock.h>

#include <deque>
#include <future>
#include <thread>

#include "local_fixture.h"

namespace tarnwell::syncengine::testing {
namespace {

using namespace std::chrono_literals;

// Runs watchWith on its own thread until stopped.
class WatchRun {
 public:
  // The thread copies root and options, since the constructor's arguments may be gone before it
  // reads them. It keeps only references to wake and notifier, so both must outlive this object.
  WatchRun(const std::string& root, base::WakeSignal& wake, platform::ChangeNotifier& notifier,
           std::chrono::milliseconds settle) {
    WatchOptions options;
    options.settle = settle;
    // A promise takes its value once and a second set_value throws, so this relies on the callback
    // running at most once per run. The captured this also means a WatchRun must stay at one
    // address.
    options.on_watching = [this] { ready_.set_value(); };
    thread_ = std::jthread([this, root, &wake, &notifier, options] {
      base::Context ctx(stop_.get_token());
      auto result = watchWith(ctx, root, wake, notifier, options);
      // Success becomes the empty string, so tests can compare one value for both outcomes.
      result_.set_value(result ? std::string() : result.error().Text());
    });
  }
  // The thread body takes no stop token from its jthread, so the join in that member's destructor
  // would wait on a quiet watcher for good unless stop_ is triggered first.
  ~WatchRun() { stop_.request_stop(); }

  // get_future works once per promise, so call this at most once per run.
  bool Ready() { return ready_.get_future().wait_for(5s) == std::future_status::ready; }
  // The watcher's outcome once it returns by itself: empty on success, else the error text.
  std::string Outcome() {
    // Also a one-time call. Stop() ends in here, so a test uses either Outcome() or Stop() on a
    // run, not both.
    auto future = result_.get_future();
    if (future.wait_for(5s) != std::future_status::ready) return "still watching";
    return future.get();
  }
  std::string Stop() {
    stop_.request_stop();
    return Outcome();
  }

 private:
  std::stop_source stop_;
  std::promise<void> ready_;
  std::promise<std::string> result_;
  std::jthread thread_;  // last: joined before the promises go
};

class WatcherTest : public ::testing::Test {
 public:
  // The two folders are siblings under one temporary folder, which lets a test rename a tree from
  // outside into the root in one step.
  void SetUp() override {
    root_ = dir_.path() + "/sync";
    outside_ = dir_.path() + "/outside";
    ASSERT_TRUE(platform::MakeDirectory(root_));
    ASSERT_TRUE(platform::MakeDirectory(outside_));
    auto notifier = platform::NewChangeNotifier();
    ASSERT_TRUE(notifier) << notifier.error().Text();
    notifier_ = std::move(*notifier);
  }
  // Waits until watching has begun, so changes a test makes afterwards cannot slip in before the
  // watcher listens. The run must be destroyed before the fixture's wake_ and notifier_, which
  // holds for a local in the test body.
  std::unique_ptr<WatchRun> Start(std::chrono::milliseconds settle = 100ms) {
    auto run = std::make_unique<WatchRun>(root_, wake_, *notifier_, settle);
    EXPECT_TRUE(run->Ready());
    return run;
  }
  // False covers both a timeout and a failed wait. A true result uses up the wake-up, so a second
  // call asks whether another one came.
  bool WokenWithin(std::chrono::milliseconds timeout) {
    auto woken = wake_.Wait(ctx_, timeout);
    return woken && *woken;
  }
  // A failed ASSERT leaves only this helper, so the test body carries on after it.
  void Mkdir(const std::string& relative) {
    ASSERT_TRUE(platform::MakeDirectory((root_ + "/" + relative))) << relative;
  }
  void Write(const std::string& relative, const std::string& content = "x") {
    WriteFile(root_ + "/" + relative, content);
  }

  // Separate from the context inside WatchRun, so wake_ can still be waited on after a run was
  // stopped.
  base::Context ctx_;
  TempDir dir_;
  std::string root_;
  std::string outside_;
  base::WakeSignal wake_;
  std::unique_ptr<platform::ChangeNotifier> notifier_;
};

TEST_F(WatcherTest, OneWriteWakesOnceAfterTheSettleTime) {
  auto run = Start(800ms);
  // Taken before the write, so the measured time includes the whole settle time; the bound of
  // 750ms leaves 50ms for loose timers.
  auto start = base::Clock::now();
  Write("a.txt");
  ASSERT_TRUE(WokenWithin(5s));
  EXPECT_GE(base::Clock::now() - start, 750ms);
  EXPECT_FALSE(WokenWithin(300ms));
  EXPECT_EQ(run->Stop(), "");
}

TEST_F(WatcherTest, BurstOfChangesWakesOnceAfterItsLastEvent) {
  auto run = Start(150ms);
  base::Clock::time_point last;
  // Writes come about 50ms apart, less than the 150ms settle time, so each one must restart the
  // wait. Were it counted from the first write, the wake-up would already be pending when the loop
  // ends, only about 50ms after the last write, and the 140ms check would fail.
  for (int i = 0; i < 6; ++i) {
    Write("burst.txt", std::to_string(i));
    last = base::Clock::now();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(WokenWithin(5s));
  EXPECT_GE(base::Clock::now() - last, 140ms);
  EXPECT_FALSE(WokenWithin(300ms));
}

TEST_F(WatcherTest, DirectoriesCreatedWhileWatchingAreWatched) {
  auto run = Start();
  Mkdir("a");
  // May happen before the watcher has added a, in which case no event for b arrives and only a
  // walk of the new directory finds it.
  Mkdir("a/b");
  Write("a/b/c.txt");
  ASSERT_TRUE(WokenWithin(5s));
  // Makes sure no wake-up from the creations is left over that could pass for the next write's.
  EXPECT_FALSE(WokenWithin(300ms));
  Write("a/b/c.txt", "again");  // only seen when a/b is watched
  EXPECT_TRUE(WokenWithin(5s));

  // A tree moved in from outside is watched too.
  ASSERT_TRUE(platform::MakeDirectory((outside_ + "/tree")));
  ASSERT_TRUE(platform::MakeDirectory((outside_ + "/tree/deep")));
  // The root sees a single event for tree and none for deep, which already existed, so the write
  // below is noticed only if the moved tree was walked.
  ASSERT_EQ(::rename((outside_ + "/tree").c_str(), (root_ + "/tree").c_str()), 0);
  ASSERT_TRUE(WokenWithin(5s));
  Write("tree/deep/d.txt");
  EXPECT_TRUE(WokenWithin(5s));
}

TEST_F(WatcherTest, IgnoredDirectoriesAndLinksAreNotWatched) {
  // These two exist before the start and test the first walk; ~$new below is made later and tests
  // the handling of creation events.
  Mkdir("~$tmp");
  Mkdir(".tarnwell-stage");
  if (!MakeLink(outside_, root_ + "/link")) GTEST_SKIP() << "this system cannot make links";
  auto run = Start();
  Mkdir("~$new");
  ASSERT_TRUE(WokenWithin(5s));  // its creation in the root is a change like any other

  Write("~$tmp/x");
  Write(".tarnwell-stage/x");
  Write("~$new/x");
  WriteFile(outside_ + "/x", "outside");
  // Four times the default settle time of 100ms, so a wake-up caused by any of the four writes
  // would have shown.
  EXPECT_FALSE(WokenWithin(400ms));

  Write("~$lock.docx");  // an ignored name still counts inside a watched directory
  EXPECT_TRUE(WokenWithin(5s));
}

TEST_F(WatcherTest, CancellingDropsThePendingWakeUp) {
  auto run = Start(200ms);
  Write("a.txt");
  // Leaves time for the event to arrive while the 200ms settle time is still running, so the stop
  // meets a pending wake-up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run->Stop(), "");
  EXPECT_FALSE(WokenWithin(400ms));
}

TEST_F(WatcherTest, MissingRootFailsAtOnce) {
  std::stop_source stop;
  // Runs on the test's own thread and nobody requests a stop, so the call has to return by itself.
  auto result = Watch(base::Context(stop.get_token()), dir_.path() + "/missing", wake_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text().rfind("walk watch directory: ", 0), 0u) << result.error().Text();
  EXPECT_TRUE(result.error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(WatcherTest, WatchReturnsSuccessWhenCancelled) {
  std::stop_source stop;
  // Declared after stop, so the thread is joined before the stop source it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_TRUE(Watch(base::Context(stop.get_token()), root_, wake_));
}

// Plays a script of notices, then waits like a quiet notifier.
class ScriptedNotifier : public platform::ChangeNotifier {
 public:
  // Fill this before the run starts: Next() takes from it on the watcher's thread without a lock.
  std::deque<platform::ChangeNotice> script;
  std::function<base::Status(const std::string&)> on_add = [](const std::string&) {
    return base::Ok();
  };
  std::vector<std::string> added;

  base::Status Add(const std::string& directory) override {
    added.push_back(directory);
    return on_add(directory);
  }
  // Scripted notices go out first, whatever the deadline or cancellation. Once they are used up it
  // polls every 2ms and checks cancellation before the deadline, so kCancelled wins when both are
  // due. Without a deadline only cancellation ends the wait.
  platform::ChangeNotice Next(const base::Context& ctx,
                              std::optional<base::Clock::time_point> deadline) override {
    if (!script.empty()) {
      auto notice = std::move(script.front());
      script.pop_front();
      return notice;
    }
    while (!ctx.Done()) {
      if (deadline && base::Clock::now() >= *deadline) return Notice(Kind::kDeadline);
      std::this_thread::sleep_for(2ms);
    }
    return Notice(Kind::kCancelled);
  }

  using Kind = platform::ChangeNotice::Kind;
  static platform::ChangeNotice Notice(Kind kind) {
    platform::ChangeNotice notice;
    notice.kind = kind;
    return notice;
  }
  static platform::ChangeNotice Failure(base::Error error) {
    platform::ChangeNotice notice = Notice(Kind::kError);
    notice.error = std::move(error);
    return notice;
  }
  static platform::ChangeNotice Created(std::string path) {
    platform::ChangeNotice notice = Notice(Kind::kEvent);
    notice.event.path = std::move(path);
    notice.event.ops = platform::kChangeCreated;
    return notice;
  }
};

TEST_F(WatcherTest, NotifierFailuresEndWatchingWithTheirMessages) {
  struct Case {
    platform::ChangeNotice notice;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ScriptedNotifier::Failure(base::Error::New("boom")), "filesystem watcher: boom"},
      {ScriptedNotifier::Notice(ScriptedNotifier::Kind::kErrorsClosed),
       "filesystem watcher error channel closed"},
      {ScriptedNotifier::Notice(ScriptedNotifier::Kind::kEventsClosed),
       "filesystem watcher closed unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedNotifier notifier;
    notifier.script.push_back(c.notice);
    // Declared after notifier, so the thread is joined before the notifier goes. Nothing requests
    // a stop before Outcome(), so the message shows that the notice itself ended the watching.
    WatchRun run(root_, wake_, notifier, 10s);
    EXPECT_EQ(run.Outcome(), c.message);
  }
}

TEST_F(WatcherTest, OverflowWakesAtOnceAndWatchingGoesOn) {
  ScriptedNotifier notifier;
  notifier.script.push_back(ScriptedNotifier::Failure(platform::ErrNotifierOverflow));
  WatchRun run(root_, wake_, notifier, 10s);
  EXPECT_TRUE(WokenWithin(2s));  // long before the settle time
  // An empty outcome shows that the overflow, though delivered as an error notice, did not end the
  // run with an error.
  EXPECT_EQ(run.Stop(), "");
}

TEST_F(WatcherTest, NewDirectoryThatCannotBeWatchedWakesAtOnce) {
  Mkdir("new");
  ScriptedNotifier notifier;
  int adds_of_new = 0;
  notifier.on_add = [&](const std::string& directory) -> base::Status {
    // Watched at start; the walk after its (scripted) creation fails.
    if (directory == root_ || adds_of_new++ == 0) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOSPC));
  };
  // The directory is already on disk, so the walk that follows this notice finds it and calls Add
  // for it a second time.
  notifier.script.push_back(ScriptedNotifier::Created(root_ + "/new"));
  WatchRun run(root_, wake_, notifier, 10s);
  EXPECT_TRUE(WokenWithin(2s));
  EXPECT_EQ(run.Stop(), "");
}

TEST_F(WatcherTest, DirectoryThatCannotBeAddedAtStartFailsWatching) {
  Mkdir("sub");
  ScriptedNotifier notifier;
  // The same ENOSPC that only causes a wake-up for a directory created later is fatal during the
  // first walk, and the message names the directory that failed.
  notifier.on_add = [this](const std::string& directory) -> base::Status {
    if (directory == root_) return base::Ok();
    return base::Fail(base::Error::FromErrno(ENOSPC));
  };
  WatchRun run(root_, wake_, notifier, 10s);
  EXPECT_EQ(run.Outcome(), "watch directory " + root_ + "/sub: " + std::strerror(ENOSPC));
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
