// Bootstrap and feed throughput of the sync engine against the reference server on loopback.
//
// Reports, for many small files and for a few large ones, the time of a full snapshot bootstrap
// as a ratio to a minimal loop that downloads, hashes and flushes the same files from the same
// server, and the rate at which the engine applies rename events.
//
// Usage: syncengine_remote_bench [--files N] [--per-directory N] [--large-mib N]
//                                [--large-files N] [--renames N] [--server PATH]
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "localdb/store.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"

namespace {

namespace fs = std::filesystem;
using tarnwell::base::Context;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "correct horse battery staple";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "syncengine_remote_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(tarnwell::base::Result<T> result, const std::string& what) {
  if (!result) Die(what + ": " + result.error().Text());
  return std::move(*result);
}
void Must(const tarnwell::base::Status& status, const std::string& what) {
  if (!status) Die(what + ": " + status.error().Text());
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string TempDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  return pattern;
}

struct ServerProcess {
  pid_t pid = -1;
  std::string url;
  std::string dir;
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void StartServer(const std::string& binary, ServerProcess& server) {
  server.dir = TempDir("remote-bench-server");
  int out[2];
  if (::pipe(out) != 0) Die("pipe");
  server.pid = ::fork();
  if (server.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::string data = server.dir + "/data";
    ::execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--data", data.c_str(),
            "--test-controls", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) Die("reference server did not start: " + line);
  server.url = line.substr(prefix.size());
}

// A test control call (outside the API, without authentication).
Json Control(const std::string& url, const std::string& path, const Json& body) {
  httplib::Client http(url);
  http.set_read_timeout(600, 0);
  auto result = http.Post(path, body.dump(), "application/json");
  if (!result || result->status >= 300) Die(path + " failed");
  Json answer = Json::parse(result->body, nullptr, false);
  return answer.contains("data") ? answer["data"] : answer;
}

struct Account {
  std::shared_ptr<tarnwell::remote::Client> client;
  std::string user_id;
  std::string root_id;
  std::string device_id;
};

Account NewAccount(const std::string& url, const std::string& email) {
  Account account;
  account.client = Must(tarnwell::remote::Client::New(url), "client");
  Json created =
      Control(url, "/_test/users", {{"email", email}, {"password", kPassword}, {"role", "user"}});
  account.user_id = created.at("id");
  account.root_id = created.at("root_id");
  auto session = Must(account.client->Login(Context(), email, kPassword, tarnwell::base::NewUUID(),
                                            "Bench Desktop"),
                      "login");
  account.client->SetAccessToken(session.AccessToken);
  account.device_id = session.Device.ID;
  return account;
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
  out.seconds = Seconds(start);
}

// The same bytes fetched, verified and flushed by the client alone, one file after another.
double MinimalLoop(const Account& account, const std::vector<tarnwell::remote::SyncNode>& files) {
  std::string dir = TempDir("remote-bench-loop");
  auto start = Clock::now();
  for (const auto& file : files) {
    Must(account.client->Download(Context(), file.ID, dir + "/" + file.ID), "download");
  }
  double seconds = Seconds(start);
  fs::remove_all(dir);
  return seconds;
}

// The same tree copied between two local folders by rsync, as a user would copy it.
double Rsync(const std::string& tree) {
  std::string copy = TempDir("remote-bench-rsync");
  auto start = Clock::now();
  std::string command = fmt::format("rsync -a '{}/' '{}/'", tree, copy);
  if (std::system(command.c_str()) != 0) Die("rsync failed");
  double seconds = Seconds(start);
  fs::remove_all(copy);
  return seconds;
}

void ReportBootstrap(const std::string& label, const Account& account) {
  auto files = ListFiles(*account.client);
  int64_t bytes = 0;
  for (const auto& file : files) bytes += file.SizeBytes;
  double loop = MinimalLoop(account, files);
  Bootstrapped engine;
  Bootstrap(account, engine);
  double rsync = Rsync(engine.dir + "/root");
  std::printf("%s: %zu files, %.1f MiB; bootstrap %.2f s, minimal loop %.2f s, ratio %.2f\n",
              label.c_str(), files.size(), bytes / 1048576.0, engine.seconds, loop,
              engine.seconds / loop);
  std::printf("%s: rsync -a of the synced tree between two local folders %.2f s\n", label.c_str(),
              rsync);
  const std::string scenario =
      fmt::format("first sync, {} files, {:.0f} MiB", files.size(), bytes / 1048576.0);
  std::printf("row\t%s\t%.3f\t%.3f\ts\tdownload+hash+fsync loop\n", scenario.c_str(),
              engine.seconds, loop);
  std::printf("row\t%s\t%.3f\t%.3f\ts\trsync -a, local to local\n", scenario.c_str(),
              engine.seconds, rsync);
  fs::remove_all(engine.dir);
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
  double seconds = Seconds(start);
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
  auto start = Clock::now();
  while (true) {
    auto done = engine.engine.changes(Context());
    if (done) break;
    // A long feed ends one call at its page budget; the next call continues.
    if (done.error().Text() != "change page budget exhausted; retry next cycle") {
      Die("changes: " + done.error().Text());
    }
  }
  double seconds = Seconds(start);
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

int64_t IntFlag(int argc, char** argv, const std::string& name, int64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return std::strtoll(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string binary;
#ifdef TARNWELL_REFSERVER
  binary = TARNWELL_REFSERVER;
#endif
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--server") binary = argv[i + 1];
  }
  if (binary.empty()) Die("no reference server; pass --server PATH");
  const int64_t files = IntFlag(argc, argv, "--files", 10000);
  const int64_t large_mib = IntFlag(argc, argv, "--large-mib", 1024);
  const int64_t large_files = IntFlag(argc, argv, "--large-files", 8);
  const int64_t renames = IntFlag(argc, argv, "--renames", 10000);
  const int64_t per_directory = IntFlag(argc, argv, "--per-directory", 20);

  ServerProcess server;
  StartServer(binary, server);

  Account small = NewAccount(server.url, "small@example.com");
  Control(server.url, "/_test/tree",
          {{"user_id", small.user_id},
           {"generate",
            {{"directories", (files + per_directory - 1) / per_directory},
             {"files_per_directory", per_directory},
             {"file_size", 4096}}}});
  ReportBootstrap("small files", small);

  if (large_files > 0 && large_mib > 0) {
    Account large = NewAccount(server.url, "large@example.com");
    UploadLargeFiles(large, static_cast<int>(large_files), large_mib * 1048576 / large_files);
    ReportBootstrap("large files", large);
  }
  if (renames > 0) ReportRenames(small, static_cast<int>(renames));
  return 0;
}
