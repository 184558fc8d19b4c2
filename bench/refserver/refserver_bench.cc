// Starts tarnwell-refserver on loopback and measures requests per second for small calls and
// MB/s for uploads and downloads. Usage: refserver_bench [--threads N] [--requests N]
// [--file-mib N] [--server PATH]
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "ref_server.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Two lowercase hex digits per digest byte, zero-padded, so the 32 bytes of SHA-256 always give 64
// characters.
std::string Sha256Hex(const char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The port of a server URL "http://127.0.0.1:PORT".
int PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  if (port <= 0) tarnwell::bench::Die("no port in the server's address " + url);
  return port;
}

httplib::Headers Auth(const std::string& token) {
  return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
}

// Runs `per_thread` calls of `fn` on each of `threads` threads; returns calls per second.
template <typename Fn>
double Rate(int threads, int per_thread, int port, Fn fn) {
  // Shared by all workers, hence atomic. It is read for the report only after every thread has
  // been joined.
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The thread's number is captured by value because the loop goes on changing t while workers
    // run; the other captures are references to variables that outlive the join. Each worker opens
    // its own client, so connections are not shared between threads.
    workers.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; i < per_thread; ++i) {
        if (!fn(client, t, i)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) std::fprintf(stderr, "  %d calls failed\n", failures.load());
  // Failed calls count towards the rate too, so a figure is meaningful only when no failure line
  // was printed. Thread start-up and connecting are part of the time: 8 threads of 250 calls in
  // 0.5 s give 4000.
  return threads * per_thread / seconds;
}

int run(int argc, char** argv) {
  tarnwell::bench::Options options(argc, argv,
                                   {"--threads", "--requests", "--file-mib", "--server"});
  const int threads = static_cast<int>(options.Int("--threads", 8));
  const int requests = static_cast<int>(options.Int("--requests", 2000));
  const int file_mib = static_cast<int>(options.Int("--file-mib", 256));
  const std::string path = options.Text("--server", tarnwell::bench::DefaultServerBinary());
  // Declared before the server, so it is destroyed after it: the folder the server was given is
  // still there when the server object goes.
  tarnwell::bench::TempFolder folder("refbench");
  tarnwell::bench::RefServer server(path, folder.Path());
  const int port = PortOf(server.URL());
  httplib::Client api("127.0.0.1", port);
  api.set_keep_alive(true);
  api.set_tcp_nodelay(true);
  api.set_read_timeout(300, 0);
  api.Post("/_test/users",
           Json{{"email", "bench@example.test"}, {"password", "bench password"}}.dump(),
           "application/json");
  auto login = api.Post("/api/v1/auth/login",
                        Json{{"email", "bench@example.test"},
                             {"password", "bench password"},
                             {"device", {{"client_instance_id", "bench"}, {"name", "bench"}}}}
                            .dump(),
                        "application/json");
  if (!login || login->status >= 300) tarnwell::bench::Die("sign in failed");
  std::string token = Json::parse(login->body)["data"]["access_token"];
  std::string root = Json::parse(api.Get("/api/v1/nodes/root", Auth(token))->body)["data"]["id"];
  // Division rounds down, so 2000 requests on 3 threads become 666 each, 1998 in total. The
  // minimum of 1 means that 4 requests on 8 threads still make 8 calls.
  int per_thread = std::max(1, requests / threads);

  double reads = Rate(threads, per_thread, port, [&](httplib::Client& c, int, int) {
    auto r = c.Get("/api/v1/nodes/root", Auth(token));
    return r && r->status == 200;
  });
  std::printf("GET /nodes/root           %10.0f requests/s (%d threads)\n", reads, threads);
  double lists = Rate(threads, per_thread, port, [&](httplib::Client& c, int, int) {
    auto r = c.Get("/api/v1/sync/changes?limit=200", Auth(token));
    return r && r->status == 200;
  });
  std::printf("GET /sync/changes         %10.0f requests/s\n", lists);
  double writes = Rate(threads, per_thread, port, [&](httplib::Client& c, int t, int i) {
    // Thread and call number together make each name unique under the shared parent: thread 3,
    // call 17 creates d-3-17. Only 201 counts as success here, where the reads expect 200.
    auto r = c.Post("/api/v1/directories", Auth(token),
                    Json{{"parent_id", root}, {"name", fmt::format("d-{}-{}", t, i)}}.dump(),
                    "application/json");
    return r && r->status == 201;
  });
  std::printf("POST /directories         %10.0f requests/s (one event each)\n", writes);

  // One large upload through the part protocol, then its download.
  size_t size = static_cast<size_t>(file_mib) * 1024 * 1024;
  std::string content(size, '\0');
  // Fills the buffer with varying bytes that depend only on the index, so each run with the same
  // size sends the same content.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The clock starts before the request is built, so the upload time includes hashing the whole
  // content and, later, hashing each part again.
  auto upload_start = Clock::now();
  auto created = api.Post("/api/v1/uploads", Auth(token),
                          Json{{"size_bytes", size},
                               {"sha256", Sha256Hex(content.data(), size)},
                               {"parent_id", root},
                               {"name", "big.bin"}}
                              .dump(),
                          "application/json");
  Json session = Json::parse(created->body)["data"];
  std::string id = session["id"];
  size_t part = session["part_size_bytes"];
  for (size_t n = 1; n <= session["part_count"].get<size_t>(); ++n) {
    // Parts are numbered from 1 and the last may be shorter. With 10 MiB in parts of 4 MiB, part 3
    // starts at 8 MiB and has 2 MiB.
    size_t offset = (n - 1) * part, length = std::min(part, size - offset);
    httplib::Headers headers = {{"Authorization", "Bearer " + token},
                                {"X-Content-SHA256", Sha256Hex(content.data() + offset, length)}};
    auto r = api.Put(fmt::format("/api/v1/uploads/{}/parts/{}", id, n), headers,
                     content.data() + offset, length, "application/octet-stream");
    // A failed part is reported but does not stop the loop; completion is still requested
    // afterwards.
    if (!r || r->status != 200) std::fprintf(stderr, "part %zu failed\n", n);
  }
  auto parts_end = Clock::now();
  auto done = api.Post(fmt::format("/api/v1/uploads/{}/complete", id), Auth(token), "", "");
  double upload_s = std::chrono::duration<double>(Clock::now() - upload_start).count();
  // Completion is the tail of the upload time, not an addition to it: 2.0 s in all with 0.5 s
  // after the last part prints 25%.
  double complete_s = std::chrono::duration<double>(Clock::now() - parts_end).count();
  std::string node = Json::parse(done->body)["data"]["completed_node_id"];
  std::printf("upload %4d MiB            %10.1f MB/s (%.0f%% of it in completion)\n", file_mib,
              size / 1e6 / upload_s, 100 * complete_s / upload_s);
  auto download_start = Clock::now();
  size_t received = 0;
  // The body is counted piece by piece and dropped, so neither memory nor disk writes weigh on the
  // figure. Returning true tells the client to carry on.
  api.Get(fmt::format("/api/v1/nodes/{}/content", node), Auth(token),
          [&](const char*, size_t length) {
            received += length;
            return true;
          });
  double download_s = std::chrono::duration<double>(Clock::now() - download_start).count();
  // Sizes are given in MiB but speeds in units of 1,000,000 bytes: 256 MiB received in 1 s is
  // about 268.4 MB/s.
  std::printf("download %4d MiB          %10.1f MB/s (%s)\n", file_mib, received / 1e6 / download_s,
              received == size ? "complete" : "SHORT");

  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return tarnwell::bench::Main("refserver_bench", [&] { return run(argc, argv); });
}
