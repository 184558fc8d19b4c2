// The first upload of many small files through whole sync cycles against the reference server
// on loopback, compared with the same bytes sent by the curl program as one upload.
//
// Usage: syncengine_first_upload_bench [--files N] [--file-bytes N] [--server PATH]
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"

namespace {

using namespace tarnwell;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr char kPassword[] = "correct horse battery staple";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "syncengine_first_upload_bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int files = 100000, file_bytes = 100;
  std::string server_path;
#ifdef TARNWELL_REFSERVER
  server_path = TARNWELL_REFSERVER;
#endif
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files")
      files = std::atoi(argv[i + 1]);
    else if (flag == "--file-bytes")
      file_bytes = std::atoi(argv[i + 1]);
    else if (flag == "--server")
      server_path = argv[i + 1];
    else
      die("unknown option " + flag);
  }
  if (files <= 0 || file_bytes <= 0 || server_path.empty()) die("bad arguments");
  std::string pattern = (std::filesystem::temp_directory_path() / "first-upload-XXXXXX").string();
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
  auto client = remote::Client::New(server.url);
  if (!client) die(client.error().Text());
  auto session = (*client)->Login(ctx, "bench@example.com", kPassword, base::NewUUID(), "Bench");
  if (!session) die(session.error().Text());
  (*client)->SetAccessToken(session->AccessToken);
  auto store = localdb::Store::Open(ctx, dir + "/profile.db");
  if (!store) die(store.error().Text());
  if (!(*store)->ConfigureScope(ctx, root, remote_root, "Sync")) die("configure scope");
  syncengine::RemoteServer adapter(*client);
  syncengine::Engine engine;
  engine.Store = store->get();
  engine.Server = &adapter;
  engine.Root = root;
  engine.RemoteRootID = remote_root;
  if (auto first = engine.RunOnce(ctx); !first) die(first.error().Text());  // the bootstrap

  std::string all_bytes;
  for (int i = 0; i < files; ++i) {
    std::string content = fmt::format("{:0{}}", i, file_bytes);
    std::ofstream(fmt::format("{}/file {:07}.txt", root, i), std::ios::binary) << content;
    all_bytes += content;
  }

  auto start = Clock::now();
  int cycles = 0;
  for (;;) {
    auto done = engine.RunOnce(ctx);
    ++cycles;
    if (!done) die("cycle: " + done.error().Text());
    auto counts = (*store)->QueueCounts(ctx);
    auto nodes = (*store)->Nodes(ctx);
    if (!counts || !nodes) die("read the store");
    if (counts->operations == 0 && counts->transfers == 0 &&
        nodes->size() == static_cast<size_t>(files) + 1) {
      break;
    }
  }
  const double sync_s = secondsSince(start);
  std::printf("first upload of %d files of %d bytes: %.2f s in %d cycles (%.0f files/s)\n", files,
              file_bytes, sync_s, cycles, files / sync_s);

  // The same bytes with the curl program: one upload session, one part, completion.
  std::ofstream(dir + "/all.bin", std::ios::binary) << all_bytes;
  const std::string sha = base::Sha256Hex(all_bytes);
  // The client's identification headers ride along with the token in every curl call.
  const std::string auth =
      fmt::format("Authorization: Bearer {}' -H 'X-Client-Platform: {}' -H 'X-Client-Version: {}",
                  session->AccessToken, remote::kClientPlatform, remote::kClientVersion);
  start = Clock::now();
  std::string create = fmt::format(
      "curl -s -X POST -H '{}' -H 'Content-Type: application/json' -H 'Idempotency-Key: {}' "
      "-d '{{\"size_bytes\":{},\"sha256\":\"{}\",\"parent_id\":\"{}\",\"name\":\"all.bin\"}}' "
      "{}/api/v1/uploads > {}/created.json",
      auth, base::NewUUID(), all_bytes.size(), sha, remote_root, server.url, dir);
  if (std::system(create.c_str()) != 0) die("curl: create upload");
  Json created = Json::parse(readFile(dir + "/created.json"))["data"];
  const std::string upload_id = created["id"];
  const int64_t part_size = created["part_size_bytes"];
  for (int64_t part = 1, offset = 0; offset < static_cast<int64_t>(all_bytes.size());
       ++part, offset += part_size) {
    std::string piece = all_bytes.substr(offset, part_size);
    std::ofstream(dir + "/part.bin", std::ios::binary | std::ios::trunc) << piece;
    std::string put = fmt::format(
        "curl -s -f -X PUT -H '{}' -H 'Content-Type: application/octet-stream' "
        "-H 'X-Content-SHA256: {}' --data-binary @{}/part.bin {}/api/v1/uploads/{}/parts/{} "
        "> /dev/null",
        auth, base::Sha256Hex(piece), dir, server.url, upload_id, part);
    if (std::system(put.c_str()) != 0) die("curl: part");
  }
  std::string complete = fmt::format(
      "curl -s -X POST -H '{}' -H 'Idempotency-Key: {}' {}/api/v1/uploads/{}/complete "
      "> {}/completed.json",
      auth, base::NewUUID(), server.url, upload_id, dir);
  if (std::system(complete.c_str()) != 0 ||
      readFile(dir + "/completed.json").find("\"completed\"") == std::string::npos) {
    die("curl: complete: " + readFile(dir + "/completed.json"));
  }
  const double curl_s = secondsSince(start);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("the same %zu bytes by curl as one upload: %.2f s; sync/curl %.1fx\n",
              all_bytes.size(), curl_s, sync_s / curl_s);
  std::printf("peak memory of this process: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  std::printf(
      "row\tfirst upload, %d files of %d bytes (%.0f files/s)\t%.3f\t%.3f\ts\t"
      "curl, same bytes as one upload\n",
      files, file_bytes, files / sync_s, sync_s, curl_s);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
