// The first upload of many small files through whole sync cycles against the reference server
// on loopback, compared with sending as many bytes to the same server: as one upload per file by
// a minimal libcurl loop (the same protocol work as ours, nothing else), and as a single upload
// of all the bytes by the curl program.
//
// Usage: syncengine_first_upload_bench [--files N] [--file-bytes N] [--server PATH]
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "bench_common.h"
#include "curl_upload_loop.h"
#include "localdb/store.h"
#include "ref_server.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"

namespace {

using namespace tarnwell;
using Json = nlohmann::json;
using bench::Clock;
using bench::Die;
using bench::Must;
constexpr char kPassword[] = "correct horse battery staple";
// Cycles in a row that may pass without a new mapping before the run counts as stuck.
constexpr int kStuckCycles = 5;

struct CurlTarget {
  std::string url;
  std::string parent_id;
  // Every curl call carries the token and the client's identification headers.
  std::string headers;
};

std::string curlHeaders(const std::string& token) {
  return fmt::format(
      "-H 'Authorization: Bearer {}' -H 'X-Client-Platform: {}' -H 'X-Client-Version: {}'", token,
      remote::kClientPlatform, remote::kClientVersion);
}

// The server's part size for uploads.
constexpr size_t kPartBytes = 8 << 20;

// Shell commands for one whole upload of `content` (already written to `path`) with curl: create
// the session, send each part cut from the file by dd, complete it. The session id is cut from
// the create answer with sed. The complete call sends an empty body with its length (curl sends
// no Content-Length for a bare -X POST, and the server then waits for a body).
std::string curlUploadScript(const CurlTarget& target, const std::string& path,
                             const std::string& name, const std::string& content) {
  std::string script = fmt::format(
      "created=$(curl -s -f -X POST {0} -H 'Content-Type: application/json' "
      "-H 'Idempotency-Key: {1}' "
      "-d '{{\"size_bytes\":{2},\"sha256\":\"{3}\",\"parent_id\":\"{4}\",\"name\":\"{5}\"}}' "
      "{6}/api/v1/uploads)\n"
      "echo \"$created\" | grep -q '\"part_size_bytes\":{7}'\n"
      "id=$(echo \"$created\" | sed -n 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/p')\n"
      "[ -n \"$id\" ]\n",
      target.headers, base::NewUUID(), content.size(), base::Sha256Hex(content), target.parent_id,
      name, target.url, kPartBytes);
  for (size_t offset = 0, part = 1; offset < content.size(); offset += kPartBytes, ++part) {
    script += fmt::format(
        "dd if='{0}' bs={1} skip={2} count=1 status=none | curl -s -f -X PUT {3} "
        "-H 'Content-Type: application/octet-stream' -H 'X-Content-SHA256: {4}' "
        "--data-binary @- {5}/api/v1/uploads/$id/parts/{6} > /dev/null\n",
        path, kPartBytes, part - 1, target.headers,
        base::Sha256Hex(content.substr(offset, kPartBytes)), target.url, part);
  }
  script += fmt::format(
      "curl -s -f -X POST {0} -H 'Idempotency-Key: {1}' --data-binary '' "
      "{2}/api/v1/uploads/$id/complete | grep -q '\"completed\"'\n",
      target.headers, base::NewUUID(), target.url);
  return script;
}

// Runs a generated shell script; Die when it fails.
void runScript(const std::string& path, const std::string& text, const std::string& what) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "set -e\n" << text;
  if (std::system(("bash '" + path + "'").c_str()) != 0) Die("curl: " + what);
}

int run(int argc, char** argv) {
  bench::Options options(argc, argv, {"--files", "--file-bytes", "--server"});
  const int files = static_cast<int>(options.Int("--files", 100000));
  const int file_bytes = static_cast<int>(options.Int("--file-bytes", 100));
  const std::string server_path = options.Text("--server", bench::DefaultServerBinary());
  if (files <= 0 || file_bytes <= 0 || server_path.empty()) Die("bad arguments");
  bench::TempFolder folder("first-upload");
  const std::string dir = folder.Path(), root = dir + "/root";
  std::filesystem::create_directories(root);

  // Long enough an access token for the whole run: the engine here and the loops use the one
  // from sign-in, where the application would refresh it (one request in 15 minutes).
  bench::RefServer server(server_path, dir, {"--access-ttl", "86400"});
  bench::Account account = bench::CreateAccount(server, "bench@example.com", kPassword);
  auto directories = bench::CreateDirectories(server, account, {"Sync", "Curl", "Curl whole"});
  const std::string remote_root = directories["Sync"];

  base::Context ctx;
  auto desktop = bench::SignIn(server.URL(), "bench@example.com", kPassword, "Bench");
  auto store = Must(localdb::Store::Open(ctx, dir + "/profile.db"), "open the store");
  Must(store->ConfigureScope(ctx, root, remote_root, "Sync"), "configure scope");
  syncengine::RemoteServer adapter(desktop.client);
  syncengine::Engine engine;
  engine.Store = store.get();
  engine.Server = &adapter;
  engine.Root = root;
  engine.RemoteRootID = remote_root;
  engine.DeviceID = desktop.session.Device.ID;
  Must(engine.RunOnce(ctx), "bootstrap cycle");
  const size_t mapped_before = Must(store->Nodes(ctx), "read the store").size();

  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back(fmt::format("file {:07}.txt", i));
    std::ofstream(root + "/" + names.back(), std::ios::binary)
        << fmt::format("{:0{}}", i, file_bytes);
  }

  // Cycles run back to back, as the server's events for each upload wake the application's
  // sync loop, until every file is mapped and nothing is left queued.
  // Only the cycles count: the progress check below reads every mapping (in the scan's compact
  // form), which the application never does between cycles.
  double sync_s = 0;
  int cycles = 0, stuck = 0;
  size_t mapped = mapped_before;
  for (;;) {
    auto start = Clock::now();
    Must(engine.RunOnce(ctx), "cycle");
    sync_s += bench::SecondsSince(start);
    ++cycles;
    auto counts = Must(store->QueueCounts(ctx), "count queued work");
    const size_t now_mapped = Must(store->NodeScanRows(ctx), "read the store").rows.size();
    std::fprintf(stderr,
                 "cycle %d (%.1f s timed): %zu of %d files mapped, %lld operations and %lld "
                 "transfers\n",
                 cycles, sync_s, now_mapped - mapped_before, files,
                 static_cast<long long>(counts.operations),
                 static_cast<long long>(counts.transfers));
    if (counts.operations == 0 && counts.transfers == 0 &&
        now_mapped >= mapped_before + static_cast<size_t>(files)) {
      break;
    }
    stuck = now_mapped > mapped ? 0 : stuck + 1;
    mapped = now_mapped;
    if (stuck >= kStuckCycles) {
      Die(fmt::format("{} cycles in a row mapped nothing new ({} of {} files mapped)", stuck,
                      now_mapped - mapped_before, files));
    }
  }
  std::printf("first upload of %d files of %d bytes: %.2f s in %d cycles (%.0f files/s)\n", files,
              file_bytes, sync_s, cycles, files / sync_s);

  // A minimal libcurl loop, one upload per file on one connection. Its files have the same
  // sizes but other bytes, or the server would take them from its store without a part (an
  // instant upload).
  std::vector<bench::UploadFile> loop_files;
  for (int i = 0; i < files; ++i) {
    loop_files.push_back(
        {names[static_cast<size_t>(i)], fmt::format("{:0{}}", i + files, file_bytes)});
  }
  auto start = Clock::now();
  bench::CurlUploadLoop(server.URL(), desktop.session.AccessToken, directories["Curl"], loop_files);
  const double loop_s = bench::SecondsSince(start);

  // The curl program, all the bytes (again other ones) as one upload: no per-file cost at all.
  CurlTarget target{server.URL(), directories["Curl whole"],
                    curlHeaders(desktop.session.AccessToken)};
  std::string all_bytes;
  for (int i = 0; i < files; ++i) all_bytes += fmt::format("{:0{}}", i + 2 * files, file_bytes);
  const std::string whole = dir + "/all.bin";
  std::ofstream(whole, std::ios::binary) << all_bytes;
  const std::string script = curlUploadScript(target, whole, "all.bin", all_bytes);
  start = Clock::now();
  runScript(dir + "/whole.sh", script, "one upload of all bytes");
  const double curl_whole_s = bench::SecondsSince(start);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("libcurl loop, one upload per file: %.2f s; sync/loop %.2fx\n", loop_s,
              sync_s / loop_s);
  std::printf("curl, the same %zu bytes as one upload: %.2f s\n", all_bytes.size(), curl_whole_s);
  std::printf("peak memory of this process: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  std::printf(
      "row\tfirst upload, %d files of %d bytes (%.0f files/s, %d cycles)\t%.3f\t%.3f\ts\t"
      "libcurl loop, one upload per file\n",
      files, file_bytes, files / sync_s, cycles, sync_s, loop_s);
  std::printf(
      "row\tfirst upload, %d files of %d bytes (%.0f files/s, %d cycles)\t%.3f\t%.3f\ts\t"
      "curl, same bytes as one upload\n",
      files, file_bytes, files / sync_s, cycles, sync_s, curl_whole_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return bench::Main("syncengine_first_upload_bench", [&] { return run(argc, argv); });
}
