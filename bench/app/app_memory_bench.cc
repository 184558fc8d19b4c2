// Peak memory of the application without its window: signed in, its background loops running
// (sync loop, notification stream, file-system watcher), syncing a cloud directory of many small
// files into an empty folder. Two figures: the peak over the first sync, and the peak over
// cycles that find nothing once every file is mapped (the peak is reset in between).
//
// Usage: app_memory_bench [--files N] [--per-directory N] [--cycles N] [--server PATH]
#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/shell_port.h"
#include "bench_common.h"
#include "platform/credential_store.h"
#include "ref_server.h"

namespace {

using namespace tarnwell;
using bench::Die;
using bench::Must;

constexpr char kPassword[] = "bench password 1234";

// No window: no dialog is expected (the scope is applied with its folder given), and events to
// the page go nowhere.
class NoWindow : public app::ShellPort {
 public:
  base::Result<std::string> ChooseFolder(const std::string&) override { return std::string(); }
  base::Result<std::vector<std::string>> ChooseFiles(const std::string&) override {
    return std::vector<std::string>();
  }
  base::Result<std::string> SaveFile(const std::string&, const std::string&) override {
    return std::string();
  }
  void Emit(const std::string&, const nlohmann::json&) override {}
  base::Status SetClipboard(const std::string&) override { return base::Ok(); }
};

// Regular files below `directory`.
size_t countFiles(const std::string& directory) {
  size_t files = 0;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) Die("open " + directory);
  std::vector<std::string> subdirectories;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = directory + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) Die("lstat " + path);
    if (S_ISDIR(st.st_mode)) subdirectories.push_back(std::move(path));
    if (S_ISREG(st.st_mode)) ++files;
  }
  ::closedir(dir);
  for (const std::string& sub : subdirectories) files += countFiles(sub);
  return files;
}

// A figure of /proc/self/status in KiB: VmHWM, the peak resident set since start or since the
// last reset, or VmRSS, the resident set now.
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  Die("no " + field + " in /proc/self/status");
}

long peakKiB() { return statusKiB("VmHWM"); }

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  if (!clear) Die("cannot reset the peak resident set (/proc/self/clear_refs)");
}

int run(int argc, char** argv) {
  bench::Options options(argc, argv, {"--files", "--per-directory", "--cycles", "--server"});
  const int64_t files = options.Int("--files", 100000);
  const int64_t per_directory = options.Int("--per-directory", 100);
  const int64_t cycles = options.Int("--cycles", 3);
  const std::string server_path = options.Text("--server", bench::DefaultServerBinary());
  if (files <= 0 || per_directory <= 0 || cycles <= 0 || files % per_directory != 0) {
    Die("bad arguments (--files must be a multiple of --per-directory)");
  }
  bench::TempFolder folder("app-memory");
  const std::string dir = folder.Path(), root = dir + "/root";
  std::filesystem::create_directories(root);

  bench::RefServer server(server_path, dir);
  bench::Account account = bench::CreateAccount(server, "bench@example.com", kPassword);
  const std::string remote_root = bench::CreateDirectories(server, account, {"Sync"})["Sync"];
  server.Control("/_test/tree", {{"user_id", account.user_id},
                                 {"parent_id", remote_root},
                                 {"generate",
                                  {{"directories", files / per_directory},
                                   {"files_per_directory", per_directory},
                                   {"file_size", 64}}}});

  NoWindow window;
  app::AppOptions app_options;
  app_options.user_config_dir = dir + "/config";
  app_options.shell = &window;
  app_options.credentials = std::make_shared<platform::MemoryCredentialStore>();
  auto application = app::App::NewApp(std::move(app_options));
  base::Context ctx;
  application->startup(ctx);
  Must(application->Login(server.URL(), "bench@example.com", kPassword, "Bench"), "sign in");
  Must(application->ApplySyncScope(root, remote_root), "apply the sync scope");

  // The background loop starts the first sync; a request waits for it and runs what is left.
  auto start = bench::Clock::now();
  for (int attempt = 0;; ++attempt) {
    auto requested = application->SyncNow();
    auto status = Must(application->Status(), "read the status");
    if (requested && status.Sync.Status == "online" && status.PendingOperations == 0 &&
        status.PendingTransfers == 0) {
      break;
    }
    if (attempt >= 20) {
      Die(fmt::format("the first sync did not finish: status {}, {}", status.Sync.Status,
                      requested ? "" : requested.error().Text()));
    }
  }
  const double first_sync_s = bench::SecondsSince(start);
  const long first_sync_kib = peakKiB();
  const size_t local_files = countFiles(root);
  if (local_files != static_cast<size_t>(files)) {
    Die(fmt::format("{} of {} files arrived", local_files, files));
  }

  // The first sync's own writes wake the sync loop (through the watcher, after its quiet time)
  // for one more cycle: it ends before the figures start, as the request waits for it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Must(application->SyncNow(), "settling cycle");

  // What the first sync freed but the allocator kept is handed back first (each scan does the
  // same before its walk), so that the second figure is what the cycles themselves reach.
  ::malloc_trim(0);
  resetPeak();
  const long idle_kib = statusKiB("VmRSS");
  std::vector<double> cycle_s;
  for (int64_t i = 0; i < cycles; ++i) {
    auto cycle_start = bench::Clock::now();
    Must(application->SyncNow(), "no-change cycle");
    cycle_s.push_back(bench::SecondsSince(cycle_start));
  }
  const long cycles_kib = peakKiB();
  application->shutdown();

  std::printf("first sync of %lld files by the application: %.1f s, peak %.1f MiB\n",
              static_cast<long long>(files), first_sync_s, first_sync_kib / 1024.0);
  for (double s : cycle_s) std::printf("no-change cycle: %.3f s\n", s);
  std::printf("peak over %lld no-change cycles: %.1f MiB (resident before them %.1f MiB)\n",
              static_cast<long long>(cycles), cycles_kib / 1024.0, idle_kib / 1024.0);
  std::printf(
      "row\tpeak RSS of the application (no window), first sync of %lld files\t%.1f\t50\tMiB"
      "\ttarget\n",
      static_cast<long long>(files), first_sync_kib / 1024.0);
  std::printf(
      "row\tpeak RSS of the application (no window), %lld mappings, cycling\t%.1f\t50\tMiB"
      "\ttarget\n",
      static_cast<long long>(files), cycles_kib / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return bench::Main("app_memory_bench", [&] { return run(argc, argv); });
}
