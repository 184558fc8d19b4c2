// The local half of a sync cycle on a large tree: a cycle that finds nothing to do, as a ratio
// to two bare lstat walks of the same tree (the cycle walks twice), and the peak memory of a
// process that runs such cycles at that many mappings.
//
// Usage: syncengine_local_bench [--files N] [--per-directory N] [--cycles N]
// For profiling: syncengine_local_bench --prepare DIR FILES PER_DIRECTORY, then
// syncengine_local_bench --run-cycles DIR CYCLES (the measured process).
#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/file_identity.h"
#include "syncengine/engine.h"
#include "syncengine/paths.h"
#include "syncengine/server.h"

namespace {

using namespace tarnwell;
using Clock = std::chrono::steady_clock;

// A server with nothing new: every cycle reads one empty page of changes.
class QuietServer : public syncengine::Server {
 public:
  // Accepts the acknowledgement and keeps no record of it, so the answer is the same in every
  // cycle.
  base::Status Acknowledge(const base::Context&, int64_t, const std::string&) override {
    return base::Ok();
  }
  // Ignores the cursor it is given. The store prepared below starts at "c0", so "c1" is a
  // different position from the stored one, and repeated calls go on naming that same position.
  base::Result<remote::ChangePage> Changes(const base::Context&, const std::string&) override {
    remote::ChangePage page;
    page.NextCursor = "c1";
    return page;
  }
  // Calls outside the no-change path return an error rather than an empty result, so work a quiet
  // cycle has no need of is not answered as if it had been done.
  base::Result<remote::Snapshot> CreateSnapshot(const base::Context&, const std::string&) override {
    return base::Fail("not in this benchmark");
  }
  base::Result<std::string> Download(const base::Context&, const std::string&, const std::string&,
                                     const syncengine::DownloadPlaceFn&) override {
    return base::Fail("not in this benchmark");
  }
  base::Result<remote::Node> GetNode(const base::Context&, const std::string&) override {
    return base::Fail("not in this benchmark");
  }
  base::Result<remote::Page<remote::SyncNode>> SnapshotNodes(const base::Context&,
                                                             const std::string&,
                                                             const std::string&) override {
    return base::Fail("not in this benchmark");
  }
  // The mappings written by prepare() describe the tree as it is on disk, so a submission or an
  // upload here would mean that the cycle took an unchanged entry for a local change.
  base::Result<std::vector<remote::SyncOperationResult>> SubmitOperations(
      const base::Context&, const std::vector<std::string>&) override {
    return base::Fail("nothing should be submitted");
  }
  base::Result<remote::UploadSession> GetUpload(const base::Context&, const std::string&) override {
    return base::Fail("nothing should be uploaded");
  }
  base::Result<remote::UploadSession> UploadFile(const base::Context&,
                                                 const syncengine::UploadRequest&) override {
    return base::Fail("nothing should be uploaded");
  }
};

// Status 1 is also how a failure in the measured process reaches its parent, which checks the
// result of pclose.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "syncengine_local_bench: %s\n", what.c_str());
  std::exit(1);
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The baseline: a walk that reads every directory and examines every entry without following
// links, and nothing else.
size_t bareWalk(const std::string& directory) {
  // Counts what lies below the directory, not the directory itself: two files and one empty
  // subdirectory give 3.
  size_t entries = 0;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) die("open " + directory);
  // Subdirectories are collected first and entered after closedir, so one directory handle is open
  // at a time however deep the tree is.
  std::vector<std::string> subdirectories;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Following these two entries would make the walk recurse into itself or climb out of the
    // tree.
    if (name == "." || name == "..") continue;
    std::string path = directory + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) die("lstat " + path);
    ++entries;
    if (S_ISDIR(st.st_mode)) subdirectories.push_back(std::move(path));
  }
  ::closedir(dir);
  for (const std::string& sub : subdirectories) entries += bareWalk(sub);
  return entries;
}

// Builds the mapping for an entry that already exists on disk. Identity and modification time come
// from lstat, while size and hash come from `content`, so `content` must be exactly the bytes
// written to the file.
localdb::Node mappingOf(const std::string& root, const std::string& relative, const std::string& id,
                        const std::string& parent_id, const std::string& content) {
  struct stat st {};
  if (::lstat((root + "/" + relative).c_str(), &st) != 0) die("lstat " + relative);
  localdb::Node node;
  node.ID = id;
  node.ParentID = parent_id;
  node.Path = relative;
  node.PathKey = syncengine::Key(relative);
  node.Kind = S_ISDIR(st.st_mode) ? "directory" : "file";
  node.FileIdentity = platform::FormatFileIdentity(st.st_dev, st.st_ino);
  node.LockVersion = 1;
  node.LastEventSequence = 1;
  // Directories keep the default size, time, hash and version. Files are added to a directory
  // after its mapping is made, which changes its modification time, but that time is not recorded.
  if (!S_ISDIR(st.st_mode)) {
    node.SizeBytes = static_cast<int64_t>(content.size());
    // The seconds are widened to 64 bits before multiplying: 5 s and 20 ns become 5000000020.
    node.ModifiedNS = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    node.SHA256 = base::Sha256Hex(content);
    node.VersionID = base::NewUUID();
  }
  return node;
}

// A tree of `files` small files in directories of `per_directory`, and a store whose mappings
// say that all of it is in sync.
void prepare(const std::string& dir, int files, int per_directory) {
  const std::string root = dir + "/root";
  std::filesystem::create_directories(root);
  base::Context ctx;
  std::vector<localdb::Node> mappings;
  localdb::Node remote_root;
  // This ID must match the RemoteRootID that runCycles gives the engine, and it is the parent of
  // every top-level directory below.
  remote_root.ID = "root";
  remote_root.ParentID = "cloud";
  remote_root.PathKey = syncengine::Key("");
  remote_root.Kind = "directory";
  mappings.push_back(remote_root);
  std::string directory_id;
  for (int i = 0; i < files; ++i) {
    // With 100 files per directory, file 250 goes to "directory 00002".
    std::string directory = fmt::format("directory {:05}", i / per_directory);
    // True for the first file of each directory (0, 100, 200 and so on). The ID made here stays in
    // directory_id as the parent of the files that follow.
    if (i % per_directory == 0) {
      std::filesystem::create_directory(root + "/" + directory);
      directory_id = base::NewUUID();
      mappings.push_back(mappingOf(root, directory, directory_id, "root", ""));
    }
    std::string relative = fmt::format("{}/file {:07}.txt", directory, i);
    std::string content = fmt::format("content of file {}\n", i);
    // The temporary stream is closed at the end of this statement, so the lstat in mappingOf sees
    // the finished file.
    std::ofstream(root + "/" + relative, std::ios::binary) << content;
    mappings.push_back(mappingOf(root, relative, base::NewUUID(), directory_id, content));
  }
  auto store = localdb::Store::Open(ctx, dir + "/profile.db");
  if (!store) die(store.error().Text());
  // The mappings enter the store as one snapshot, in this order: begin at cursor "c0", commit the
  // rows, complete the acknowledgement.
  auto begun = (*store)->BeginSnapshot(ctx, "bench", 0, "c0");
  if (!begun) die(begun.error().Text());
  auto committed = (*store)->CommitSnapshot(ctx, mappings);
  if (!committed) die(committed.error().Text());
  auto online = (*store)->CompleteSnapshotAck(ctx);
  if (!online) die(online.error().Text());
}

// The measured process: opens the store, runs cycles, prints the time of each and its peak
// resident memory.
int runCycles(const std::string& dir, int cycles) {
  base::Context ctx;
  auto store = localdb::Store::Open(ctx, dir + "/profile.db");
  if (!store) die(store.error().Text());
  QuietServer server;
  for (int i = 0; i < cycles; ++i) {
    // Each cycle gets a new engine, while the store and the server stay the same for all of them.
    syncengine::Engine engine;
    engine.Store = store->get();
    engine.Server = &server;
    engine.Root = dir + "/root";
    engine.RemoteRootID = "root";
    // Only RunOnce is timed; opening the store and filling in the engine are left out.
    auto start = Clock::now();
    auto done = engine.RunOnce(ctx);
    double ms = millisecondsSince(start);
    if (!done) die("cycle: " + done.error().Text());
    // The parent process parses this line and the peak_kib line with sscanf, so the wording must
    // match on both sides.
    std::printf("cycle_ms %.1f\n", ms);
  }
  // The peak covers the whole life of the process, including opening the store.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak_kib %ld\n", usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each result on as soon as it is complete, even when stdout is a pipe to
  // the parent.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::string(argv[1]) == "--run-cycles") {
    return runCycles(argv[2], std::atoi(argv[3]));
  }
  if (argc == 5 && std::string(argv[1]) == "--prepare") {  // for profiling the cycle alone
    prepare(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  int files = 100000, per_directory = 100, cycles = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--files")
      files = value;
    else if (flag == "--per-directory")
      per_directory = value;
    else if (flag == "--cycles")
      cycles = value;
    else
      die("unknown option " + flag);
  }
  // Also catches values that are not numbers, since atoi turns them into 0.
  if (files <= 0 || per_directory <= 0 || cycles <= 0) die("counts must be positive");
  std::string pattern = (std::filesystem::temp_directory_path() / "local-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) die("temporary folder");
  const std::string dir = pattern;

  auto start = Clock::now();
  prepare(dir, files, per_directory);
  std::printf("prepared %d files in %.0f ms\n", files, millisecondsSince(start));

  // Larger than any real measurement, so the first round always replaces it.
  double best_walks = 1e18;
  for (int i = 0; i < 3; ++i) {
    auto walk_start = Clock::now();
    bareWalk(dir + "/root");
    bareWalk(dir + "/root");
    best_walks = std::min(best_walks, millisecondsSince(walk_start));
  }

  // The cycles run in a fresh process, so its peak memory is the engine's alone.
  std::string command = fmt::format("'{}' --run-cycles '{}' {}", argv[0], dir, cycles);
  // Reads the child's stdout; its error messages still go to this process's stderr.
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) die("start the measured process");
  double best_cycle = 1e18;
  long peak_kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, child)) {
    double ms = 0;
    long kib = 0;
    if (std::sscanf(line, "cycle_ms %lf", &ms) == 1) best_cycle = std::min(best_cycle, ms);
    if (std::sscanf(line, "peak_kib %ld", &kib) == 1) peak_kib = kib;
  }
  // A peak of 0 means that the child's last line never arrived.
  if (::pclose(child) != 0 || peak_kib == 0) die("the measured process failed");

  std::printf("two bare lstat walks: %.1f ms\n", best_walks);
  std::printf("cycle that finds nothing: %.1f ms (best of %d)\n", best_cycle, cycles);
  std::printf("ratio: %.2f (target: at most 2)\n", best_cycle / best_walks);
  std::printf("peak memory of the cycling process: %.1f MiB (target: under 50)\n",
              peak_kib / 1024.0);
  // The rows give times in seconds, so 250 ms is printed as 0.250.
  std::printf("row\tno-change cycle, %d files\t%.3f\t%.3f\ts\ttwo bare lstat walks\n", files,
              best_cycle / 1000, best_walks / 1000);
  std::printf("row\tpeak RSS of a cycling process, %d mappings\t%.1f\t50\tMiB\ttarget\n", files,
              peak_kib / 1024.0);
  // With an error code, a failed removal does not throw after the results are printed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
