// How soon a local edit becomes visible on the server: the time from the write to the change
// event in the server's feed, with the watcher and the sync loop running as the application runs
// them (a cycle on every wake-up and every 60 seconds). The baseline is the same edit uploaded by
// the API client directly plus the 2 s an edited synced file must hold still before it is read
// (longer than the watcher's 0.8 s settle), which no edit can beat.
//
// Usage: syncengine_edit_latency_bench [--edits N] [--server PATH]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "base/wake_signal.h"
#include "bench_common.h"
#include "localdb/store.h"
#include "ref_server.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"
#include "syncengine/watcher.h"

namespace {

using namespace tarnwell;
using bench::Clock;
using bench::Die;
using bench::Must;
constexpr char kPassword[] = "correct horse battery staple";
constexpr double kHoldStillSeconds = 2.0;
constexpr auto kSyncInterval = std::chrono::seconds(60);
constexpr auto kEventLimit = std::chrono::seconds(90);

// Reads the feed as another device would, from the position at construction on.
class FeedObserver {
 public:
  explicit FeedObserver(remote::Client& client) : client_(client) {
    cursor_ = Must(client_.CreateSnapshot(base::Context(), base::NewUUID()), "observer snapshot")
                  .ChangeCursor;
  }
  // Polls until at least one new event arrives; returns when it was seen. Gives up when
  // `failed` says the sync side has stopped.
  Clock::time_point waitForEvent(const std::function<std::optional<std::string>()>& failed) {
    auto limit = Clock::now() + kEventLimit;
    while (Clock::now() < limit) {
      auto page = Must(client_.Changes(base::Context(), cursor_), "observer changes");
      auto seen = Clock::now();
      if (!page.NextCursor.empty()) cursor_ = page.NextCursor;
      if (!page.Data.empty()) {
        drain(page.HasMore);
        return seen;
      }
      if (auto failure = failed()) Die(*failure);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Die("no event reached the feed within 90 s");
  }

 private:
  void drain(bool has_more) {
    while (has_more) {
      auto page = Must(client_.Changes(base::Context(), cursor_), "observer changes");
      if (!page.NextCursor.empty()) cursor_ = page.NextCursor;
      has_more = page.HasMore && !page.Data.empty();
    }
  }
  remote::Client& client_;
  std::string cursor_;
};

// The first failure of a background thread, for the main thread to report.
class ThreadFailure {
 public:
  void Set(const std::string& what) {
    std::lock_guard lock(mu_);
    if (!what_) what_ = what;
  }
  std::optional<std::string> Get() {
    std::lock_guard lock(mu_);
    return what_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> what_;  // guarded by mu_
};

int run(int argc, char** argv) {
  bench::Options options(argc, argv, {"--edits", "--server"});
  const int edits = static_cast<int>(options.Int("--edits", 5));
  const std::string server_path = options.Text("--server", bench::DefaultServerBinary());
  if (edits <= 0 || server_path.empty()) Die("bad arguments");
  bench::TempFolder folder("edit-latency");
  const std::string dir = folder.Path(), root = dir + "/root";
  std::filesystem::create_directories(root);

  bench::RefServer server(server_path, dir);
  bench::Account account = bench::CreateAccount(server, "bench@example.com", kPassword);
  const std::string remote_root = bench::CreateDirectories(server, account, {"Sync"})["Sync"];

  base::Context ctx;
  auto desktop = bench::SignIn(server.URL(), "bench@example.com", kPassword, "Bench Desktop");
  auto observer_side = bench::SignIn(server.URL(), "bench@example.com", kPassword, "Observer");
  auto store = Must(localdb::Store::Open(ctx, dir + "/profile.db"), "open the store");
  Must(store->ConfigureScope(ctx, root, remote_root, "Sync"), "configure scope");
  syncengine::RemoteServer adapter(desktop.client);
  auto cycle = [&](const base::Context& c) {
    syncengine::Engine engine;
    engine.Store = store.get();
    engine.Server = &adapter;
    engine.Root = root;
    engine.RemoteRootID = remote_root;
    engine.DeviceID = desktop.session.Device.ID;
    return engine.RunOnce(c);
  };
  Must(cycle(ctx), "bootstrap cycle");

  // One synced file to edit.
  const std::string edited = root + "/edited.txt";
  std::ofstream(edited, std::ios::binary) << "first content\n";
  for (int i = 0; i < 5; ++i) Must(cycle(ctx), "seed cycle");
  auto nodes = Must(store->Nodes(ctx), "read the store");
  auto seeded = std::find_if(nodes.begin(), nodes.end(),
                             [](const localdb::Node& n) { return n.Path == "edited.txt"; });
  if (seeded == nodes.end()) Die("the seed file did not sync");
  const std::string edited_id = seeded->ID;

  FeedObserver observer(*observer_side.client);
  ThreadFailure failure;
  auto failed = [&] { return failure.Get(); };
  base::WakeSignal wake;
  base::CancelScope running(ctx);
  std::thread watcher([&] {
    if (auto watched = syncengine::Watch(running.Get(), root, wake); !watched) {
      failure.Set("watch: " + watched.error().Text());
    }
  });
  // The application's sync loop: a cycle on every wake-up and on every 60 s tick.
  std::thread loop([&] {
    auto next_tick = Clock::now() + kSyncInterval;
    while (!running.Get().Done()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
      auto woke = wake.Wait(running.Get(), std::max(wait, std::chrono::milliseconds(1)));
      if (!woke) return;
      if (!*woke) next_tick = Clock::now() + kSyncInterval;
      if (auto done = cycle(running.Get()); !done && !running.Get().Done()) {
        failure.Set("cycle: " + done.error().Text());
        return;
      }
    }
  });
  struct Stop {
    base::CancelScope& running;
    std::thread& watcher;
    std::thread& loop;
    ~Stop() {
      running.Cancel();
      if (watcher.joinable()) watcher.join();
      if (loop.joinable()) loop.join();
    }
  } stop{running, watcher, loop};
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the watcher is in place

  std::vector<double> through_sync;
  for (int i = 0; i < edits; ++i) {
    auto start = Clock::now();
    std::ofstream(edited, std::ios::binary | std::ios::trunc) << fmt::format("edit {}\n", i);
    const double seconds =
        std::chrono::duration<double>(observer.waitForEvent(failed) - start).count();
    std::printf("edit %d: event after %.3f s\n", i, seconds);
    through_sync.push_back(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  running.Cancel();
  watcher.join();
  loop.join();
  if (auto failure_text = failure.Get()) Die(*failure_text);

  // The baseline: the same small edit sent by the API client directly as a new version.
  std::vector<double> direct;
  auto no_failure = [] { return std::optional<std::string>(); };
  for (int i = 0; i < edits; ++i) {
    auto node = Must(desktop.client->GetNode(ctx, edited_id), "node");
    const std::string local = dir + "/direct.txt";
    std::ofstream(local, std::ios::binary | std::ios::trunc) << fmt::format("direct {}\n", i);
    auto start = Clock::now();
    Must(desktop.client->UploadFile(
             ctx, local, node.ID, node.CurrentVersionID, "", "", base::NewUUID(), base::NewUUID(),
             [](const remote::UploadSession&) { return base::Ok(); }, nullptr),
         "direct upload");
    direct.push_back(
        std::chrono::duration<double>(observer.waitForEvent(no_failure) - start).count());
  }

  const double ours = bench::Median(through_sync),
               floor = bench::Median(direct) + kHoldStillSeconds;
  std::printf("edit to server event through watcher and sync: median %.3f s of %d\n", ours, edits);
  std::printf("direct upload to server event: median %.3f s; with the %.1f s hold-still: %.3f s\n",
              bench::Median(direct), kHoldStillSeconds, floor);
  std::printf(
      "row\tlocal edit -> server event latency\t%.3f\t%.3f\ts\thold-still 2 s + direct upload\n",
      ours, floor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return bench::Main("syncengine_edit_latency_bench", [&] { return run(argc, argv); });
}
