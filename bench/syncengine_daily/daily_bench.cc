// What users do every day, on the largest tree the application accepts: two devices of one
// account sync a tree of `--files` small files (100 a directory; a tenth of them inside one
// folder, "big"), against the reference server on loopback. Each action is set against its own
// baseline in the same run:
//   - the first sync of a tree already on disk (adoption) against one lstat and one SHA-256 read
//     of every file;
//   - a cycle that meets one new local folder, against the no-change cycle;
//   - a cycle that meets a remote new folder with 100 files, against downloading those files;
//   - the user's "rebuild index" with nothing changed, against reading every snapshot page plus
//     one lstat of every file;
//   - a local move of "big", until the other device shows it, against the no-change cycle.
//
// Usage: syncengine_daily_bench [--files N] [--rounds N] [--server PATH]
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "bench_common.h"
#include "localdb/store.h"
#include "ref_server.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"

namespace {

namespace fs = std::filesystem;
using tarnwell::base::Context;
using tarnwell::bench::Clock;
using tarnwell::bench::Die;
using tarnwell::bench::Must;
using tarnwell::bench::SecondsSince;

constexpr char kPassword[] = "correct horse battery staple";
constexpr int kPerDirectory = 100;
constexpr int kFileSize = 64;

// The content the server's tree generator gives file `f` of directory `d`.
std::string generatedContent(int64_t d, int64_t f) {
  std::string content = fmt::format("file {} {}\n", d, f);
  while (static_cast<int64_t>(content.size()) < kFileSize) content += content;
  content.resize(kFileSize);
  return content;
}

// Written an hour in the past, so no cycle waits for the file to hold still.
void writeOld(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("create " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    Die("write " + path);
  }
  timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::futimens(fd, times);
  ::close(fd);
}

void makeOldDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) Die("mkdir " + path);
  timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The generator's directories dir-00000... of `directories` x 100 files below `under`.
void writeGenerated(const std::string& under, int64_t directories) {
  for (int64_t d = 0; d < directories; ++d) {
    const std::string dir = fmt::format("{}/dir-{:05}", under, d);
    makeOldDirectory(dir);
    for (int64_t f = 0; f < kPerDirectory; ++f) {
      writeOld(fmt::format("{}/file-{:05}.txt", dir, f), generatedContent(d, f));
    }
  }
}

// The file's SHA-256, read as the engine reads a file: opened, read in blocks, closed.
std::string hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  tarnwell::base::Sha256 hasher;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) Die("read " + path);
    hasher.Update(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return hasher.FinishHex();
}

// One walk that reads every directory and examines every entry; with `hash`, it also reads
// every regular file and computes its SHA-256. Returns the number of files.
int64_t walk(const std::string& directory, bool hash) {
  int64_t files = 0;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) Die("open " + directory);
  std::vector<std::string> subdirectories;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = directory + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) Die("lstat " + path);
    if (S_ISDIR(st.st_mode)) {
      subdirectories.push_back(std::move(path));
      continue;
    }
    ++files;
    if (hash) hashFile(path);
  }
  ::closedir(dir);
  for (const std::string& sub : subdirectories) files += walk(sub, hash);
  return files;
}

struct Device {
  std::string name;
  std::string dir;
  std::string root;
  std::shared_ptr<tarnwell::remote::Client> client;
  std::string device_id;
  std::unique_ptr<tarnwell::localdb::Store> store;
  std::unique_ptr<tarnwell::syncengine::RemoteServer> adapter;
  std::string remote_root;

  // One cycle as the application runs it; a long feed or snapshot that ends a cycle at its
  // budget goes on in the next, as the application's loop would.
  double Cycle() {
    auto start = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      tarnwell::syncengine::Engine engine;
      engine.Store = store.get();
      engine.Server = adapter.get();
      engine.Root = root;
      engine.RemoteRootID = remote_root;
      engine.DeviceID = device_id;
      auto done = engine.RunOnce(Context());
      if (done) {
        auto state = Must(store->State(Context()), "state");
        if (state.Status == tarnwell::syncengine::kStatusOnline) return SecondsSince(start);
        continue;
      }
      if (done.error().Text().find("retry next cycle") == std::string::npos) {
        Die(name + " cycle: " + done.error().Text());
      }
    }
    Die(name + ": no end of cycles");
  }
};

std::unique_ptr<Device> newDevice(const tarnwell::bench::RefServer& server,
                                  const std::string& email, const std::string& name,
                                  const std::string& remote_root, const std::string& parent_dir) {
  auto device = std::make_unique<Device>();
  device->name = name;
  device->dir = parent_dir + "/" + name;
  device->root = device->dir + "/root";
  fs::create_directories(device->root);
  auto signed_in = tarnwell::bench::SignIn(server.URL(), email, kPassword, name);
  device->client = signed_in.client;
  device->device_id = signed_in.session.Device.ID;
  device->store =
      Must(tarnwell::localdb::Store::Open(Context(), device->dir + "/profile.db"), "store");
  device->adapter = std::make_unique<tarnwell::syncengine::RemoteServer>(device->client);
  device->remote_root = remote_root;
  return device;
}

// Reads every page of a new snapshot, as a rebuild's transfer does, and returns the node count.
int64_t readSnapshot(tarnwell::remote::Client& client) {
  auto snapshot = Must(client.CreateSnapshot(Context(), tarnwell::base::NewUUID()), "snapshot");
  int64_t nodes = 0;
  std::string cursor;
  for (;;) {
    auto page = Must(client.SnapshotNodes(Context(), snapshot.ID, cursor), "snapshot page");
    nodes += static_cast<int64_t>(page.Data.size());
    if (!page.HasMore) return nodes;
    cursor = page.NextCursor;
  }
}

void row(const std::string& scenario, double ours, double baseline, const std::string& what) {
  std::printf("row\t%s\t%.3f\t%.3f\ts\t%s\n", scenario.c_str(), ours, baseline, what.c_str());
}

int run(int argc, char** argv) {
  tarnwell::bench::Options options(argc, argv, {"--server", "--files", "--rounds"});
  const std::string binary = options.Text("--server", tarnwell::bench::DefaultServerBinary());
  const int64_t files = options.Int("--files", 100000);
  const int rounds = static_cast<int>(options.Int("--rounds", 3));
  if (files < 10 * kPerDirectory || rounds < 1) Die("--files at least 1000, --rounds at least 1");
  const int64_t directories = files / kPerDirectory;
  const int64_t big_directories = directories / 10;
  const int64_t big_files = big_directories * kPerDirectory;
  const int64_t total = directories * kPerDirectory;

  tarnwell::bench::TempFolder work("daily-bench");
  tarnwell::bench::TempFolder server_dir("daily-bench-server");
  tarnwell::bench::RefServer server(binary, server_dir.Path());
  const std::string email = "daily@example.com";
  tarnwell::bench::Account account = tarnwell::bench::CreateAccount(server, email, kPassword);

  // The tree on the server: "big" with a tenth of the directories, the rest beside it.
  auto big = server.Control(
      "/_test/tree",
      {{"user_id", account.user_id}, {"entries", {{{"path", "big"}, {"kind", "directory"}}}}});
  const std::string big_id = big["ids"]["big"].get<std::string>();
  auto generate = [&](const std::string& parent, int64_t count) {
    server.Control("/_test/tree", {{"user_id", account.user_id},
                                   {"parent_id", parent},
                                   {"generate",
                                    {{"directories", count},
                                     {"files_per_directory", kPerDirectory},
                                     {"file_size", kFileSize}}}});
  };
  generate(big_id, big_directories);
  generate(account.root_id, directories - big_directories);

  auto a = newDevice(server, email, "A", account.root_id, work.Path());
  auto b = newDevice(server, email, "B", account.root_id, work.Path());
  for (Device* device : {a.get(), b.get()}) {
    makeOldDirectory(device->root + "/big");
    writeGenerated(device->root + "/big", big_directories);
    writeGenerated(device->root, directories - big_directories);
  }
  ::sync();
  std::printf("tree: %lld files in %lld directories on the server and both devices\n",
              static_cast<long long>(total), static_cast<long long>(directories + 1));

  // Adoption: every file is already there; nothing is downloaded.
  auto start = Clock::now();
  int64_t hashed = walk(b->root, true);
  const double hash_walk = SecondsSince(start);
  if (hashed != total) Die(fmt::format("hash walk saw {} files", hashed));
  const double adoption = a->Cycle();
  std::printf("first sync by adoption: %.2f s; lstat + SHA-256 of every file: %.2f s\n", adoption,
              hash_walk);
  std::printf("second device's first sync by adoption: %.2f s\n", b->Cycle());
  row(fmt::format("first sync by adoption, {} files on disk", total), adoption, hash_walk,
      "lstat + SHA-256 read of every file");

  // The no-change cycle, the baseline of the local actions.
  std::vector<double> quiet;
  for (int i = 0; i < rounds; ++i) quiet.push_back(a->Cycle());
  const double no_change = tarnwell::bench::Median(quiet);
  std::printf("no-change cycle: %.3f s (median of %d)\n", no_change, rounds);

  // One new local folder.
  std::vector<double> new_folder, after_new_folder;
  for (int i = 0; i < rounds; ++i) {
    makeOldDirectory(fmt::format("{}/new folder {}", a->root, i));
    new_folder.push_back(a->Cycle());
    after_new_folder.push_back(a->Cycle());
    std::printf("new local folder %d: %.3f s, next cycle %.3f s\n", i, new_folder.back(),
                after_new_folder.back());
  }
  row(fmt::format("cycle meeting one new local folder, {} files", total),
      tarnwell::bench::Median(new_folder), no_change, "no-change cycle (medians)");

  // A remote new folder with 100 files, made by the other device's account on the server.
  std::vector<double> remote_folder, download_alone;
  for (int i = 0; i < rounds; ++i) {
    nlohmann::json entries = nlohmann::json::array();
    for (int f = 0; f < kPerDirectory; ++f) {
      entries.push_back({{"path", fmt::format("remote folder {}/file-{:05}.txt", i, f)},
                         {"content", generatedContent(1000000 + i, f)}});
    }
    auto made = server.Control("/_test/tree", {{"user_id", account.user_id}, {"entries", entries}});
    remote_folder.push_back(a->Cycle());
    tarnwell::bench::TempFolder loop("daily-bench-loop");
    auto loop_start = Clock::now();
    for (auto& [path, id] : made["ids"].items()) {
      Must(a->client->Download(Context(), id.get<std::string>(),
                               loop.Path() + "/" + path.substr(path.rfind('/') + 1)),
           "download");
    }
    download_alone.push_back(SecondsSince(loop_start));
    std::printf("remote new folder %d: %.3f s; its 100 downloads alone %.3f s\n", i,
                remote_folder.back(), download_alone.back());
  }
  row(fmt::format("cycle meeting a remote new folder of 100 files, {} files", total),
      tarnwell::bench::Median(remote_folder), tarnwell::bench::Median(download_alone),
      "downloading the 100 files alone");

  // The user's rebuild with nothing changed.
  std::vector<double> rebuild, transfer;
  for (int i = 0; i < rounds; ++i) {
    auto snapshot_start = Clock::now();
    int64_t nodes = readSnapshot(*a->client);
    int64_t seen = walk(a->root, false);
    transfer.push_back(SecondsSince(snapshot_start));
    auto state = Must(a->store->State(Context()), "state");
    state.Status = tarnwell::syncengine::kStatusRebuildRequired;
    Must(a->store->SetState(Context(), state), "ask for a rebuild");
    rebuild.push_back(a->Cycle());
    std::printf("rebuild %d: %.3f s; %lld snapshot nodes + lstat of %lld files %.3f s\n", i,
                rebuild.back(), static_cast<long long>(nodes), static_cast<long long>(seen),
                transfer.back());
  }
  row(fmt::format("rebuild with nothing changed, {} files", total),
      tarnwell::bench::Median(rebuild), tarnwell::bench::Median(transfer),
      "snapshot pages + lstat of every file");

  // A local move of "big" until the other device shows it.
  // The other device first takes in the folders made above, so its cycle below is the move's.
  b->Cycle();
  std::vector<double> moves;
  std::string from = "big";
  for (int i = 0; i < rounds; ++i) {
    const std::string to = fmt::format("big moved {}", i);
    if (::rename((a->root + "/" + from).c_str(), (a->root + "/" + to).c_str()) != 0) {
      Die("move big");
    }
    auto move_start = Clock::now();
    a->Cycle();
    b->Cycle();
    moves.push_back(SecondsSince(move_start));
    if (!fs::exists(b->root + "/" + to + "/dir-00000/file-00000.txt") ||
        fs::exists(b->root + "/" + from)) {
      Die("the other device does not show the move");
    }
    std::printf("move of a folder of %lld files, until the other device shows it: %.3f s\n",
                static_cast<long long>(big_files), moves.back());
    from = to;
  }
  row(fmt::format("local move of a folder of {} files, until the other device has it", big_files),
      tarnwell::bench::Median(moves), no_change, "no-change cycle (medians)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return tarnwell::bench::Main("syncengine_daily_bench", [&] { return run(argc, argv); });
}
