/*
 * Runs the server binary as a child process and drives it over HTTP on behalf of the test suites.
 * ServerProcess forks and execs the binary, learns its port from the first line on stdout and
 * later stops it with SIGTERM. RefServerTest holds one such process in a static pointer for a
 * whole suite, and its helpers send their requests through an Api. A test begins with NewUser,
 * which creates an account and passes it to Login, because the other user helpers need the token
 * that Login fills in. Most helpers report an unexpected status with EXPECT and carry on, so a
 * failure does not stop the calling test by itself.
 */
#include "fixture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace refserver_test {

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros, so byte 10 becomes "0a" and the 32 byte digest always
  // gives 64 characters.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Turns 16 random bytes into 32 hex characters. Besides idempotency keys, tests use it for
// operation and node identifiers.
std::string NewKey() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

httplib::Headers Key(const std::string& key) { return {{"Idempotency-Key", key}}; }
// HTTP entity tags are quoted, so lock version 3 is sent as "3" with the quotes included.
httplib::Headers IfMatch(int64_t lock) { return {{"If-Match", fmt::format("\"{}\"", lock)}}; }

namespace {

// Reads one line from the child's stdout, waiting at most 20 seconds.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The timeout counts afresh for each byte. On a timeout or end of file the result is false and
    // the part read so far stays in line, where the constructor uses it for its error message.
    if (poll(&p, 1, 20000) <= 0) return false;
    // Reading single bytes consumes nothing beyond the newline, so a second call can pick up the
    // next line from the same pipe.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> extra_args, std::string data_dir) {
  if (data_dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "refserver-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real
    // path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    data_dir = pattern;
    // Only a directory made here is removed by the destructor; one passed in by the caller stays,
    // and its data with it.
    own_dir_ = true;
  }
  data_dir_ = data_dir;
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  // Port 0 lets the system choose a free port, so several servers can run side by side. The real
  // number comes back in the line read below.
  std::vector<std::string> args = {REFSERVER_PATH, "--listen", "127.0.0.1:0",
                                   "--data",       data_dir_,  "--test-controls"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = fork();
  if (pid_ == 0) {
    // The child's stdout becomes the pipe. Descriptor 1 then keeps it open, so both original ends
    // can be closed.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stream flushing that the
    // forked copy inherited from the test process.
    _exit(127);
  }
  // The parent has to drop its write end; otherwise the pipe would never report end of file, and a
  // child that died early would be noticed only at the timeout.
  close(out[1]);
  std::string line;
  bool ok = ReadLine(out[0], &line);
  const std::string prefix = "listening on http://127.0.0.1:";
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  if (!ok || line.rfind(prefix, 0) != 0) {
    close(out[0]);
    throw std::runtime_error("server did not start: " + line);
  }
  // The port is whatever follows the prefix: a line ending in ":5001" gives 5001.
  port_ = std::atoi(line.c_str() + prefix.size());
  // With --demo one more line is expected, and it is kept for extra_lines(). Without the flag no
  // second read happens, as it would only wait for the timeout.
  for (const auto& a : extra_args) {
    if (a == "--demo" && ReadLine(out[0], &line)) extra_lines_.push_back(line);
  }
  close(out[0]);
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Clearing the pid makes a second call return -1, so the destructor can follow an explicit Stop
  // without signalling a process that has been reaped.
  pid_ = -1;
  // A child ended by a signal is reported the way shells do it: SIGTERM is 15, so that gives 143.
  // A clean shutdown gives the server's own exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ServerProcess::~ServerProcess() {
  // The server has to be gone before its directory is removed, or it could still be writing there.
  Stop();
  if (own_dir_) {
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, which matters inside
    // a destructor.
    std::filesystem::remove_all(data_dir_, ec);
  }
}

Api::Api(int port) : client_("127.0.0.1", port) {
  client_.set_read_timeout(20, 0);
  client_.set_keep_alive(true);
}

Resp Api::Send(const std::string& method, const std::string& path, const std::string& body,
               const std::string& token, httplib::Headers headers,
               const std::string& content_type) {
  // An empty token leaves the header out, which makes the request an anonymous one.
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  headers.emplace("X-Client-Platform", "windows");
  headers.emplace("X-Client-Version", "0.1.0");
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  if (!body.empty()) req.set_header("Content-Type", content_type);
  auto result = client_.send(req);
  Resp out;
  if (!result) return out;  // status 0: transport failure
  out.status = result->status;
  out.raw = result->body;
  out.headers = result->headers;
  // With exceptions off, a body that is not JSON, such as file content, gives a discarded value
  // instead of a throw. The bytes are still available in raw.
  out.body = Json::parse(out.raw, nullptr, false);
  return out;
}

ServerProcess* RefServerTest::server_ = nullptr;

void RefServerTest::SetUpTestSuite() {
  // A small part size lets short contents take several parts, and the purge delay of 60 seconds is
  // what a test steps over by advancing the clock.
  server_ = new ServerProcess({"--part-size", "1024", "--purge-delay", "60"});
}

void RefServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

User RefServerTest::NewUser(const std::string& role, int64_t quota) {
  static std::atomic<int> counter{0};
  User u;
  // The counter separates users within this process; the random part separates them from those of
  // other runs.
  u.email = fmt::format("user{}-{}@example.test", counter++, NewKey().substr(0, 8));
  u.password = "correct horse battery";
  Json body = {{"email", u.email}, {"password", u.password}, {"role", role}};
  // A negative quota leaves the field out, so the server decides. Zero is sent as a real quota.
  if (quota >= 0) body["quota_bytes"] = quota;
  Resp r = api_->Post("/_test/users", body);
  EXPECT_EQ(r.status, 201) << r.raw;
  u.id = r.body["data"]["id"];
  u.root_id = r.body["data"]["root_id"];
  return Login(u);
}

User RefServerTest::Login(const User& user, const std::string& instance) {
  // Works on a copy, so the caller's User keeps its old token unless the result is assigned back
  // to it.
  User u = user;
  Resp r = api_->Post("/api/v1/auth/login", {{"email", u.email},
                                             {"password", u.password},
                                             {"device",
                                              {{"platform", "windows"},
                                               {"app_version", "0.1.0"},
                                               {"client_instance_id", instance},
                                               {"name", "PC " + instance}}}});
  EXPECT_EQ(r.status, 200) << r.raw;
  u.token = r.body["data"]["access_token"];
  u.refresh = r.body["data"]["refresh_token"];
  u.device_id = r.body["data"]["device"]["id"];
  return u;
}

std::string RefServerTest::Mkdir(const User& u, const std::string& parent,
                                 const std::string& name) {
  // A fresh key on each call makes a repeated name a new request and not a replay of an earlier
  // one.
  Resp r = api_->Post("/api/v1/directories", {{"parent_id", parent}, {"name", name}}, u.token,
                      Key(NewKey()));
  EXPECT_EQ(r.status, 201) << r.raw;
  return r.body["data"].value("id", "");
}

Json RefServerTest::Upload(const User& u, const std::string& parent_or_target,
                           const std::string& name, const std::string& content,
                           const std::string& base_version, const std::string& key) {
  Json create = {{"size_bytes", content.size()}, {"sha256", Sha256Hex(content)}};
  // The base version decides what parent_or_target means: without one it is the parent of a new
  // file, with one it is the existing file, and name is ignored.
  if (base_version.empty()) {
    create["parent_id"] = parent_or_target;
    create["name"] = name;
  } else {
    create["target_node_id"] = parent_or_target;
    create["base_version_id"] = base_version;
  }
  // Both requests derive their keys from one value. The suffixes keep them apart, and a caller
  // that passes the same key again repeats both under their earlier keys.
  std::string k = key.empty() ? NewKey() : key;
  Resp r = api_->Post("/api/v1/uploads", create, u.token, Key(k + "-create"));
  EXPECT_EQ(r.status, 201) << r.raw;
  Json session = r.body["data"];
  // The server may finish the upload on creation; then there are no parts to send and nothing to
  // complete.
  if (session["status"] == "completed") return session;
  int64_t part = session["part_size_bytes"];
  // Parts are numbered from 1, so part n starts at (n - 1) * part. With 1500 bytes and a part size
  // of 1024, part 2 starts at 1024 and substr cuts it to the 476 bytes that are left.
  for (int64_t n = 1; n <= session["part_count"].get<int64_t>(); ++n) {
    std::string chunk =
        content.substr(static_cast<size_t>((n - 1) * part), static_cast<size_t>(part));
    Resp p = api_->Send(
        "PUT", fmt::format("/api/v1/uploads/{}/parts/{}", session["id"].get<std::string>(), n),
        chunk, u.token, {{"X-Content-SHA256", Sha256Hex(chunk)}}, "application/octet-stream");
    EXPECT_EQ(p.status, 200) << p.raw;
  }
  Resp c = api_->Post(fmt::format("/api/v1/uploads/{}/complete", session["id"].get<std::string>()),
                      nullptr, u.token, Key(k + "-complete"));
  // On failure the caller gets the whole answer and not a session, so it can look at the error in
  // it.
  if (c.status != 200) return c.body;
  return c.body["data"];
}

Json RefServerTest::Node(const User& u, const std::string& id) {
  Resp r = api_->Get("/api/v1/nodes/" + id, u.token);
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.body["data"];
}

std::vector<Json> RefServerTest::AllChanges(const User& u, const std::string& cursor, int limit) {
  std::vector<Json> events;
  std::string at = cursor;
  // Follows next_cursor until has_more is false; the bound ends the loop even if that never
  // happens. An empty starting cursor is not sent, which reads the feed from its beginning.
  for (int guard = 0; guard < 1000; ++guard) {
    std::string path = fmt::format("/api/v1/sync/changes?limit={}", limit);
    if (!at.empty()) path += "&cursor=" + at;
    Resp r = api_->Get(path, u.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    // An error answer has no page to follow, so the events collected so far are returned.
    if (r.status != 200) break;
    for (const auto& e : r.body["data"]) events.push_back(e);
    at = r.body["page"]["next_cursor"];
    if (!r.body["page"]["has_more"].get<bool>()) break;
  }
  return events;
}

void RefServerTest::Control(const std::string& path, const Json& body) {
  Resp r = api_->Post(path, body);
  // Integer division accepts the whole 2xx range. ASSERT leaves only this function, so the calling
  // test goes on after a failure.
  ASSERT_EQ(r.status / 100, 2) << path << " " << r.raw;
}

}  // namespace refserver_test
