// Uploads and downloads one large file through the API client against the reference server on
// loopback, then fetches the same content with the curl program for comparison. Reports MB/s
// and the process's peak memory, which must stay flat whatever the file size.
// Usage: remote_transfer_bench [--file-mib N] [--part-mib N] [--server PATH]
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "bench_common.h"
#include "ref_server.h"
#include "remote/client.h"

namespace {

using namespace tarnwell;
using bench::Clock;
using bench::Die;
using bench::Must;

constexpr char kPassword[] = "benchmark password 1234";

struct Options {
  int64_t file_mib = 1024;
  int64_t part_mib = 8;
  std::string server = bench::DefaultServerBinary();
};

Options parse(int argc, char** argv) {
  bench::Options given(argc, argv, {"--file-mib", "--part-mib", "--server"});
  Options o;
  o.file_mib = given.Int("--file-mib", o.file_mib);
  o.part_mib = given.Int("--part-mib", o.part_mib);
  o.server = given.Text("--server", o.server);
  if (o.file_mib <= 0 || o.part_mib <= 0) Die("sizes must be positive");
  return o;
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A file of pseudo-random bytes written in 1 MiB blocks (never held whole).
void writeFile(const std::string& path, int64_t mib, uint64_t seed) {
  std::vector<char> block(1 << 20);
  uint64_t state = seed;
  std::ofstream out(path, std::ios::binary);
  for (int64_t m = 0; m < mib; ++m) {
    for (size_t i = 0; i < block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block.data() + i, &state, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::string runCapture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) Die("cannot run " + command);
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) Die("failed: " + command);
  return out;
}

// The hash of a whole file, read in 1 MiB blocks.
std::string hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  base::Sha256 hash;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    hash.Update(block.data(), static_cast<size_t>(in.gcount()));
  }
  return hash.FinishHex();
}

// OpenSSL's own SHA-256 speed in MB/s over 1 MiB blocks in memory (no file reading), or 0 when
// the openssl program gives no figure.
double opensslSpeed() {
  const std::string out =
      runCapture("openssl speed -seconds 2 -bytes 1048576 -evp sha256 2> /dev/null");
  size_t line = out.rfind("\nsha256");
  if (line == std::string::npos) return 0;
  return std::atof(out.substr(line + 7).c_str()) / 1000;  // thousands of bytes per second
}

// The same upload through the curl program: the whole-file hash the protocol asks for, then one
// curl process per part fed from memory with the part's hash, then completion.
void curlUpload(const std::string& url, const std::string& token, const std::string& parent,
                const std::string& source, int64_t size) {
  // The client's identification headers ride along with the token in every curl call.
  const std::string auth =
      fmt::format("Authorization: Bearer {}' -H 'X-Client-Platform: {}' -H 'X-Client-Version: {}",
                  token, remote::kClientPlatform, remote::kClientVersion);
  const std::string sha = hashFile(source);
  nlohmann::json body = {
      {"size_bytes", size}, {"sha256", sha}, {"parent_id", parent}, {"name", "curl.bin"}};
  nlohmann::json created = nlohmann::json::parse(
      runCapture(fmt::format("curl -s -f -X POST -H '{}' -H 'Content-Type: application/json' "
                             "-H 'Idempotency-Key: curl-create' -d '{}' {}/api/v1/uploads",
                             auth, body.dump(), url)))["data"];
  const std::string upload = created["id"];
  const int64_t part_size = created["part_size_bytes"];
  std::ifstream in(source, std::ios::binary);
  std::vector<char> piece(static_cast<size_t>(part_size));
  for (int part = 1;; ++part) {
    in.read(piece.data(), part_size);
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    base::Sha256 hash;
    hash.Update(piece.data(), n);
    FILE* curl = ::popen(fmt::format("curl -s -f -X PUT -H '{}' "
                                     "-H 'Content-Type: application/octet-stream' "
                                     "-H 'X-Content-SHA256: {}' --data-binary @- "
                                     "{}/api/v1/uploads/{}/parts/{} > /dev/null",
                                     auth, hash.FinishHex(), url, upload, part)
                             .c_str(),
                         "w");
    if (curl == nullptr || std::fwrite(piece.data(), 1, n, curl) != n || ::pclose(curl) != 0) {
      Die("curl: part " + std::to_string(part));
    }
  }
  runCapture(
      fmt::format("curl -s -f -X POST -H '{}' -H 'Idempotency-Key: curl-complete' "
                  "--data-binary '' {}/api/v1/uploads/{}/complete",
                  auth, url, upload));
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  bench::TempFolder folder("remote-bench");
  const std::string dir = folder.Path();
  bench::RefServer server(o.server, dir, {"--part-size", std::to_string(o.part_mib << 20)});
  const std::string url = server.URL();
  bench::CreateAccount(server, "bench@example.com", kPassword);

  base::Context ctx;
  auto signed_in = bench::SignIn(url, "bench@example.com", kPassword, "Bench");
  auto client = signed_in.client;
  const remote::Session& session = signed_in.session;
  auto root = Must(client->Root(ctx), "root");

  const std::string source = dir + "/source.bin";
  writeFile(source, o.file_mib, 88172645463325252ull);
  // curl uploads other bytes of the same size: the same bytes would be taken from the server's
  // store without a part (an instant upload).
  const std::string curl_source = dir + "/curl-source.bin";
  writeFile(curl_source, o.file_mib, 0x9e3779b97f4a7c15ull);
  const double bytes = static_cast<double>(o.file_mib) * 1024 * 1024;
  const double before = peakMiB();

  auto start = Clock::now();
  auto uploaded = client->UploadFile(
      ctx, source, root.ID, "", "", "", "bench-create", "bench-complete",
      [](const remote::UploadSession&) { return base::Ok(); }, nullptr);
  if (!uploaded) Die("upload: " + uploaded.error().Text());
  const double upload_s = bench::SecondsSince(start);

  start = Clock::now();
  auto downloaded = client->Download(ctx, uploaded->CompletedNodeID, dir + "/copy.bin");
  if (!downloaded) Die("download: " + downloaded.error().Text());
  const double download_s = bench::SecondsSince(start);
  const double after = peakMiB();

  // The same download through the curl program, doing the same work: hash while writing, then
  // flush the file to disk.
  const std::string command = fmt::format(
      "curl -s -H 'Authorization: Bearer {1}' -H 'X-Client-Platform: {4}' "
      "-H 'X-Client-Version: {5}' {2}/api/v1/nodes/{3}/content | tee {0}/curl.bin | "
      "sha256sum > /dev/null && sync {0}/curl.bin",
      dir, session.AccessToken, url, uploaded->CompletedNodeID, remote::kClientPlatform,
      remote::kClientVersion);
  start = Clock::now();
  int curl_status = std::system(command.c_str());
  const double curl_s = bench::SecondsSince(start);

  start = Clock::now();
  curlUpload(url, session.AccessToken, root.ID, curl_source,
             static_cast<int64_t>(o.file_mib) * 1024 * 1024);
  const double curl_up_s = bench::SecondsSince(start);

  // Hashing speed: the client's SHA-256 and the sha256sum program over the same cached file.
  runCapture(fmt::format("cat '{}' > /dev/null", source));
  start = Clock::now();
  runCapture(fmt::format("sha256sum '{}'", source));
  const double sha256sum_s = bench::SecondsSince(start);
  start = Clock::now();
  hashFile(source);
  const double hash_s = bench::SecondsSince(start);
  const double openssl_mbs = opensslSpeed();

  std::printf("file                %lld MiB, parts of %lld MiB\n",
              static_cast<long long>(o.file_mib), static_cast<long long>(o.part_mib));
  std::printf("upload (hash+send)  %8.1f MB/s  (%.2f s)\n", bytes / 1e6 / upload_s, upload_s);
  std::printf("download (verified) %8.1f MB/s  (%.2f s)\n", bytes / 1e6 / download_s, download_s);
  if (curl_status == 0) {
    std::printf("curl|sha256sum|sync %8.1f MB/s  (%.2f s), client/curl time %.2fx\n",
                bytes / 1e6 / curl_s, curl_s, download_s / curl_s);
  }
  std::printf("curl upload         %8.1f MB/s  (%.2f s), client/curl time %.2fx\n",
              bytes / 1e6 / curl_up_s, curl_up_s, upload_s / curl_up_s);
  std::printf("SHA-256 (client)    %8.1f MB/s; sha256sum %.1f MB/s\n", bytes / 1e6 / hash_s,
              bytes / 1e6 / sha256sum_s);
  std::printf("openssl speed -evp sha256 (memory, 1 MiB blocks) %.1f MB/s\n", openssl_mbs);
  std::printf("peak memory         %.1f MiB before transfers, %.1f MiB after\n", before, after);
  const double gib = static_cast<double>(o.file_mib) / 1024;
  std::printf("row\tupload, one %.2f GiB file (%.0f MB/s)\t%.3f\t%.3f\ts\tcurl, same protocol\n",
              gib, bytes / 1e6 / upload_s, upload_s, curl_up_s);
  if (curl_status == 0) {
    std::printf(
        "row\tdownload, one %.2f GiB file (%.0f MB/s)\t%.3f\t%.3f\ts\t"
        "curl | tee | sha256sum; sync\n",
        gib, bytes / 1e6 / download_s, download_s, curl_s);
  }
  std::printf("row\tSHA-256 of %.2f GiB (%.0f MB/s)\t%.3f\t%.3f\ts\tsha256sum (%.0f MB/s)\n", gib,
              bytes / 1e6 / hash_s, hash_s, sha256sum_s, bytes / 1e6 / sha256sum_s);
  if (openssl_mbs > 0) {
    std::printf(
        "row\tSHA-256 of %.2f GiB (%.0f MB/s)\t%.3f\t%.3f\ts\topenssl speed, in memory (%.0f "
        "MB/s)\n",
        gib, bytes / 1e6 / hash_s, hash_s, bytes / 1e6 / openssl_mbs, openssl_mbs);
  }

  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return bench::Main("remote_transfer_bench", [&] { return run(argc, argv); });
}
