// Bootstrap and feed throughput of the sync engine against the reference server on loopback.
//
// Reports, for many small files and for a few large ones, the time of a full snapshot bootstrap
// as a ratio to a minimal loop that downloads, hashes and flushes the same files from the same
// server, and the rate at which the engine applies rename events.
//
// Usage: syncengine_remote_bench [--files N] [--per-directory N] [--large-mib N]
//                                [--large-files N] [--renames N] [--server PATH]
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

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
using Json = nlohmann::json;
using tarnwell::bench::Clock;

constexpr char kPassword[] = "correct horse battery staple";

using tarnwell::bench::Die;
using tarnwell::bench::Must;

std::string TempDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  return pattern;
}

struct Account {
  std::shared_ptr<tarnwell::remote::Client> client;
  std::string user_id;
  std::string root_id;
  std::string device_id;
};

Account NewAccount(const tarnwell::bench::RefServer& server, const std::string& email) {
  tarnwell::bench::Account created = tarnwell::bench::CreateAccount(server, email, kPassword);
  auto signed_in = tarnwell::bench::SignIn(server.URL(), email, kPassword, "Bench Desktop");
  return Account{signed_in.client, created.user_id, created.root_id, signed_in.session.Device.ID};
}

// Every file node of the account, as a snapshot lists it.
std::vector<tarnwell::remote::SyncNode> ListFiles(tarnwell::remote::Client& client) {
  auto snapshot = Must(client.CreateSnapshot(Context(), tarnwell::base::NewUUID()), "snapshot");
  std::vector<tarnwell::remote::SyncNode> files;
  std::string cursor;
  for (;;) {
    auto page = Must(client.SnapshotNodes(Context(), snapshot.ID, cursor), "snapshot page");
    for (auto& node : page.Data) {
      if (node.Kind == "file" && node.TrashState == "active") files.push_back(std::move(node));
    }
    if (!page.HasMore) return files;
    cursor = page.NextCursor;
  }
}

struct Bootstrapped {
  std::string dir;
  std::unique_ptr<tarnwell::localdb::Store> store;
  std::unique_ptr<tarnwell::syncengine::RemoteServer> adapter;
  tarnwell::syncengine::Engine engine;
  double seconds = 0;
};

void Bootstrap(const Account& account, Bootstrapped& out) {
  out.dir = TempDir("remote-bench-engine");
  fs::create_directory(out.dir + "/root");
  out.store = Must(tarnwell::localdb::Store::Open(Context(), out.dir + "/profile.db"), "store");
  out.adapter = std::make_unique<tarnwell::syncengine::RemoteServer>(account.client);
  out.engine.Store = out.store.get();
  out.engine.Server = out.adapter.get();
  out.engine.Root = out.dir + "/root";
  out.engine.RemoteRootID = account.root_id;
  out.engine.DeviceID = account.device_id;
  auto start = Clock::now();
  auto state = Must(out.store->State(Context()), "state");
  Must(out.engine.snapshot(Context(), state), "bootstrap");
  out.seconds = tarnwell::bench::SecondsSince(start);
}

// The same bytes fetched, verified and flushed by the client alone, one file after another.
double MinimalLoop(const Account& account, const std::vector<tarnwell::remote::SyncNode>& files) {
  std::string dir = TempDir("remote-bench-loop");
  auto start = Clock::now();
  for (const auto& file : files) {
    Must(account.client->Download(Context(), file.ID, dir + "/" + file.ID), "download");
  }
  double seconds = tarnwell::bench::SecondsSince(start);
  fs::remove_all(dir);
  return seconds;
}

// The same tree copied between two local folders by rsync, as a user would copy it.
double Rsync(const std::string& tree) {
  std::string copy = TempDir("remote-bench-rsync");
  auto start = Clock::now();
  std::string command = fmt::format("rsync -a '{}/' '{}/'", tree, copy);
  if (std::system(command.c_str()) != 0) Die("rsync failed");
  double seconds = tarnwell::bench::SecondsSince(start);
  fs::remove_all(copy);
  return seconds;
}

void ReportBootstrap(const std::string& label, const Account& account) {
  auto files = ListFiles(*account.client);
  int64_t bytes = 0;
  for (const auto& file : files) bytes += file.SizeBytes;
  // The disk's speed here wanders from one minute to the next: both sides run three times,
  // alternated, and their medians are compared.
  constexpr int kRounds = 3;
  std::vector<double> loops, bootstraps;
  double rsync = 0;
  for (int round = 0; round < kRounds; ++round) {
    loops.push_back(MinimalLoop(account, files));
    Bootstrapped engine;
    Bootstrap(account, engine);
    bootstraps.push_back(engine.seconds);
    std::printf("%s, round %d: bootstrap %.2f s, minimal loop %.2f s\n", label.c_str(), round + 1,
                engine.seconds, loops.back());
    if (round + 1 == kRounds) rsync = Rsync(engine.dir + "/root");
    fs::remove_all(engine.dir);
  }
  const double loop = tarnwell::bench::Median(loops), ours = tarnwell::bench::Median(bootstraps);
  std::printf(
      "%s: %zu files, %.1f MiB; bootstrap %.2f s, minimal loop %.2f s (medians), ratio %.2f\n",
      label.c_str(), files.size(), bytes / 1048576.0, ours, loop, ours / loop);
  std::printf("%s: rsync -a of the synced tree between two local folders %.2f s\n", label.c_str(),
              rsync);
  const std::string scenario =
      fmt::format("first sync, {} files, {:.0f} MiB", files.size(), bytes / 1048576.0);
  std::printf("row\t%s\t%.3f\t%.3f\ts\tdownload+hash+fsync loop\n", scenario.c_str(), ours, loop);
  std::printf("row\t%s\t%.3f\t%.3f\ts\trsync -a, local to local\n", scenario.c_str(), ours, rsync);
}

// What fsync allows: one committed transaction per event, as many as there are events, in a
// store with the same journal and flush settings.
double CommitLoop(int count) {
  std::string dir = TempDir("remote-bench-commits");
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/commits.db").c_str(), &db) != SQLITE_OK) Die("sqlite open");
  auto exec = [db](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE events(sequence INTEGER PRIMARY KEY, name TEXT)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events(name) VALUES('renamed')", -1, &insert, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    exec("BEGIN IMMEDIATE");
    if (sqlite3_step(insert) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    exec("COMMIT");
  }
  double seconds = tarnwell::bench::SecondsSince(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(dir);
  return seconds;
}

void UploadLargeFiles(const Account& account, int count, int64_t size) {
  std::string dir = TempDir("remote-bench-upload");
  std::mt19937_64 random(42);
  std::vector<char> block(1 << 20);
  for (int i = 0; i < count; ++i) {
    std::string path = fmt::format("{}/large-{:02}.bin", dir, i);
    {
      std::ofstream out(path, std::ios::binary);
      for (int64_t written = 0; written < size; written += static_cast<int64_t>(block.size())) {
        for (auto& b : block) b = static_cast<char>(random());
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - written)));
      }
    }
    Must(account.client->UploadFile(
             Context(), path, account.root_id, "", "", "", tarnwell::base::NewUUID(),
             tarnwell::base::NewUUID(),
             [](const tarnwell::remote::UploadSession&) { return tarnwell::base::Ok(); },
             [](int64_t, int64_t) { return tarnwell::base::Ok(); }),
         "upload");
    fs::remove(path);
  }
  fs::remove_all(dir);
}

void ReportRenames(const Account& account, int renames) {
  Bootstrapped engine;
  Bootstrap(account, engine);
  auto files = ListFiles(*account.client);
  if (static_cast<int>(files.size()) < renames) renames = static_cast<int>(files.size());
  for (int i = 0; i < renames; ++i) {
    Must(account.client->UpdateNode(Context(), files[i].ID, files[i].LockVersion,
                                    "renamed-" + files[i].Name, ""),
         "rename");
  }
  // The gigabytes the first syncs wrote may still be on their way to the disk: the events and
  // the commit loop below both start on a flushed disk.
  ::sync();
  auto start = Clock::now();
  while (true) {
    auto done = engine.engine.changes(Context());
    if (done) break;
    // A long feed ends one call at its page budget; the next call continues.
    if (done.error().Text() != "change page budget exhausted; retry next cycle") {
      Die("changes: " + done.error().Text());
    }
  }
  double seconds = tarnwell::bench::SecondsSince(start);
  ::sync();
  double commits = CommitLoop(renames);
  std::printf("renames: %d events applied in %.2f s, %.0f events/s\n", renames, seconds,
              renames / seconds);
  std::printf("the same number of one-row fsynced commits: %.2f s, %.0f per second\n", commits,
              renames / commits);
  std::printf(
      "row\t%d remote renames through the feed (%.0f events/s)\t%.3f\t%.3f\ts\t"
      "%d fsynced SQLite commits (%.0f/s)\n",
      renames, renames / seconds, seconds, commits, renames, renames / commits);
  fs::remove_all(engine.dir);
}

int run(int argc, char** argv) {
  tarnwell::bench::Options options(
      argc, argv,
      {"--server", "--files", "--large-mib", "--large-files", "--renames", "--per-directory"});
  const std::string binary = options.Text("--server", tarnwell::bench::DefaultServerBinary());
  const int64_t files = options.Int("--files", 10000);
  const int64_t large_mib = options.Int("--large-mib", 1024);
  const int64_t large_files = options.Int("--large-files", 8);
  const int64_t renames = options.Int("--renames", 10000);
  const int64_t per_directory = options.Int("--per-directory", 20);

  tarnwell::bench::TempFolder server_dir("remote-bench-server");
  tarnwell::bench::RefServer server(binary, server_dir.Path());

  Account small = NewAccount(server, "small@example.com");
  server.Control("/_test/tree", {{"user_id", small.user_id},
                                 {"generate",
                                  {{"directories", (files + per_directory - 1) / per_directory},
                                   {"files_per_directory", per_directory},
                                   {"file_size", 4096}}}});
  ReportBootstrap("small files", small);

  if (large_files > 0 && large_mib > 0) {
    Account large = NewAccount(server, "large@example.com");
    UploadLargeFiles(large, static_cast<int>(large_files), large_mib * 1048576 / large_files);
    ReportBootstrap("large files", large);
  }
  if (renames > 0) ReportRenames(small, static_cast<int>(renames));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return tarnwell::bench::Main("syncengine_remote_bench", [&] { return run(argc, argv); });
}
