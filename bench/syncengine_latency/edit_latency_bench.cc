// How soon a local edit becomes visible on the server: the time from the write to the change
// event in the server's feed, with the watcher and the sync loop running as the application runs
// them. The baseline is the same edit uploaded by the API client directly plus the watcher's
// settle time, which no edit can beat.
//
// Usage: syncengine_edit_latency_bench [--edits N] [--server PATH]
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "base/wake_signal.h"
#include "localdb/store.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"
#include "syncengine/watcher.h"

namespace {

using namespace tarnwell;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr char kPassword[] = "correct horse battery staple";
constexpr double kSettleSeconds = 0.8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "syncengine_edit_latency_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RefServer {
  pid_t pid = -1;
  std::string url;

  RefServer(const std::string& binary, const std::string& dir) {
    const std::string out = dir + "/server.out";
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      const std::string data = dir + "/data";
      ::execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--data", data.c_str(),
              "--test-controls", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && url.empty(); ++i) {
      std::string text = readFile(out);
      if (text.starts_with("listening on ") && text.find('\n') != std::string::npos) {
        url = text.substr(13, text.find('\n') - 13);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (url.empty()) die("the reference server did not start");
  }
  ~RefServer() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  Json control(const std::string& path, const Json& body) const {
    httplib::Client client(url);
    auto result = client.Post(path, body.dump(), "application/json");
    if (!result || result->status >= 300) die("test control " + path);
    Json answer = Json::parse(result->body);
    return answer.contains("data") ? answer["data"] : answer;
  }
};

std::shared_ptr<remote::Client> login(const std::string& url, const std::string& device) {
  auto client = remote::Client::New(url);
  if (!client) die(client.error().Text());
  auto session =
      (*client)->Login(base::Context(), "bench@example.com", kPassword, base::NewUUID(), device);
  if (!session) die(session.error().Text());
  (*client)->SetAccessToken(session->AccessToken);
  return *client;
}

// Reads the feed as another device would, from the position at construction on.
class FeedObserver {
 public:
  explicit FeedObserver(remote::Client& client) : client_(client) {
    auto snapshot = client_.CreateSnapshot(base::Context(), base::NewUUID());
    if (!snapshot) die("observer snapshot: " + snapshot.error().Text());
    cursor_ = snapshot->ChangeCursor;
  }
  // Polls until at least one new event arrives; returns when it was seen.
  Clock::time_point waitForEvent() {
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < limit) {
      auto page = client_.Changes(base::Context(), cursor_);
      if (!page) die("observer changes: " + page.error().Text());
      auto seen = Clock::now();
      if (!page->NextCursor.empty()) cursor_ = page->NextCursor;
      if (!page->Data.empty()) {
        drain();
        return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    die("no event reached the feed within 60 s");
  }

 private:
  void drain() {
    for (;;) {
      auto page = client_.Changes(base::Context(), cursor_);
      if (!page) die("observer changes: " + page.error().Text());
      if (!page->NextCursor.empty()) cursor_ = page->NextCursor;
      if (page->Data.empty() || !page->HasMore) return;
    }
  }
  remote::Client& client_;
  std::string cursor_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int edits = 5;
  std::string server_path;
#ifdef TARNWELL_REFSERVER
  server_path = TARNWELL_REFSERVER;
#endif
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--edits")
      edits = std::atoi(argv[i + 1]);
    else if (flag == "--server")
      server_path = argv[i + 1];
    else
      die("unknown option " + flag);
  }
  if (edits <= 0 || server_path.empty()) die("bad arguments");
  std::string pattern = (std::filesystem::temp_directory_path() / "edit-latency-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("temporary folder");
  const std::string dir = pattern, root = dir + "/root";
  std::filesystem::create_directories(root);

  RefServer server(server_path, dir);
  Json user = server.control("/_test/users", {{"email", "bench@example.com"},
                                              {"password", kPassword},
                                              {"role", "user"},
                                              {"quota_bytes", int64_t{1} << 40}});
  Json tree = server.control(
      "/_test/tree", {{"user_id", user["id"]},
                      {"parent_id", user["root_id"]},
                      {"entries", Json::array({{{"path", "Sync"}, {"kind", "directory"}}})}});
  const std::string remote_root = tree["ids"]["Sync"];

  base::Context ctx;
  auto client = login(server.url, "Bench Desktop");
  auto observer_client = login(server.url, "Bench Observer");
  auto store = localdb::Store::Open(ctx, dir + "/profile.db");
  if (!store) die(store.error().Text());
  if (!(*store)->ConfigureScope(ctx, root, remote_root, "Sync")) die("configure scope");
  syncengine::RemoteServer adapter(client);
  auto cycle = [&](const base::Context& c) {
    syncengine::Engine engine;
    engine.Store = store->get();
    engine.Server = &adapter;
    engine.Root = root;
    engine.RemoteRootID = remote_root;
    return engine.RunOnce(c);
  };
  if (auto first = cycle(ctx); !first) die(first.error().Text());  // the bootstrap

  // One synced file to edit.
  const std::string edited = root + "/edited.txt";
  std::ofstream(edited, std::ios::binary) << "first content\n";
  for (int i = 0; i < 5; ++i) {
    if (auto done = cycle(ctx); !done) die(done.error().Text());
  }
  auto nodes = (*store)->Nodes(ctx);
  if (!nodes) die("read the store");
  auto seeded = std::find_if(nodes->begin(), nodes->end(),
                             [](const localdb::Node& n) { return n.Path == "edited.txt"; });
  if (seeded == nodes->end()) die("the seed file did not sync");
  const std::string edited_id = seeded->ID;

  FeedObserver observer(*observer_client);
  base::WakeSignal wake;
  base::CancelScope running(ctx);
  std::thread watcher([&] {
    if (auto watched = syncengine::Watch(running.Get(), root, wake); !watched) {
      die("watch: " + watched.error().Text());
    }
  });
  std::thread loop([&] {
    while (!running.Get().Done()) {
      auto woke = wake.Wait(running.Get(), std::chrono::milliseconds(200));
      if (!woke) return;
      if (!*woke) continue;
      if (auto done = cycle(running.Get()); !done && !running.Get().Done()) {
        die("cycle: " + done.error().Text());
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the watcher is in place

  std::vector<double> through_sync;
  for (int i = 0; i < edits; ++i) {
    auto start = Clock::now();
    std::ofstream(edited, std::ios::binary | std::ios::trunc) << fmt::format("edit {}\n", i);
    through_sync.push_back(std::chrono::duration<double>(observer.waitForEvent() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  running.Cancel();
  watcher.join();
  loop.join();

  // The baseline: the same small edit sent by the API client directly as a new version.
  std::vector<double> direct;
  for (int i = 0; i < edits; ++i) {
    auto node = client->GetNode(ctx, edited_id);
    if (!node) die("node: " + node.error().Text());
    const std::string local = dir + "/direct.txt";
    std::ofstream(local, std::ios::binary | std::ios::trunc) << fmt::format("direct {}\n", i);
    auto start = Clock::now();
    auto sent = client->UploadFile(
        ctx, local, node->ID, node->CurrentVersionID, "", "", base::NewUUID(), base::NewUUID(),
        [](const remote::UploadSession&) { return base::Ok(); }, nullptr);
    if (!sent) die("direct upload: " + sent.error().Text());
    direct.push_back(std::chrono::duration<double>(observer.waitForEvent() - start).count());
  }

  const double ours = median(through_sync), floor = median(direct) + kSettleSeconds;
  std::printf("edit to server event through watcher and sync: median %.3f s of %d\n", ours, edits);
  std::printf("direct upload to server event: median %.3f s; with the %.1f s settle: %.3f s\n",
              median(direct), kSettleSeconds, floor);
  std::printf(
      "row\tlocal edit -> server event latency\t%.3f\t%.3f\ts\tsettle 0.8 s + direct upload\n",
      ours, floor);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
