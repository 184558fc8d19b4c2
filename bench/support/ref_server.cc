/*
 * Runs the server as a forked child and prepares accounts, folders and sessions on it over HTTP.
 * The constructor returns only once the child has written its address to a file in the given
 * folder, so the other functions can use the URL at once. Setup calls go through Control, which
 * turns a failed or unreadable answer into Die. An account must exist before folders are made for
 * it or a device signs in.
 */
#include "ref_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/uuid.h"
#include "bench_common.h"

namespace tarnwell::bench {

std::string DefaultServerBinary() {
#ifdef TARNWELL_REFSERVER
  return TARNWELL_REFSERVER;
#else
  // A relative path, so it is found only when the program runs from the folder that contains
  // build-release.
  return "build-release/bin/tarnwell-refserver";
#endif
}

RefServer::RefServer(const std::string& binary, const std::string& dir,
                     const std::vector<std::string>& extra_args) {
  const std::string out = dir + "/server.out";
  const std::string data = dir + "/data";
  std::vector<std::string> args = {binary,   "--listen", "127.0.0.1:0",
                                   "--data", data,       "--test-controls"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // These pointers refer into the strings of `args`, which must not change or go away before
  // execv.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) Die("cannot start the reference server");
  if (pid_ == 0) {
    // Stop with this process however it ends; it may already have ended before the prctl.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    // The parent may poll before this file exists; ReadFile then returns an empty string and the
    // wait goes on.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  const std::string prefix = "listening on ";
  // At most 1000 rounds of 20 ms, which gives the 20 s in the message below.
  for (int i = 0; i < 1000 && url_.empty(); ++i) {
    std::string text = ReadFile(out);
    size_t end = text.find('\n');
    // The newline shows that the address is complete. For "listening on abc\n" the prefix has 13
    // characters and `end` is 16, so the 3 characters "abc" are taken.
    if (end != std::string::npos && text.starts_with(prefix)) {
      url_ = text.substr(prefix.size(), end - prefix.size());
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped here, so its number may be reused and must not be signalled
      // later.
      pid_ = -1;
      Die("the reference server exited at start: " + binary + ": " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (url_.empty()) {
    stop();  // the destructor does not run when the constructor throws
    Die("the reference server did not start within 20 s: " + binary);
  }
}

RefServer::~RefServer() { stop(); }

// Waits until the child has exited, so its folder can be removed afterwards. A second call does
// nothing.
void RefServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

nlohmann::json RefServer::Control(const std::string& path, const nlohmann::json& body) const {
  httplib::Client http(url_);
  http.set_read_timeout(600, 0);
  auto result = http.Post(path, body.dump(), "application/json");
  if (!result) Die("test control " + path + ": no answer");
  if (result->status >= 300) {
    Die("test control " + path + ": HTTP " + std::to_string(result->status) + ": " + result->body);
  }
  // With exceptions off, bad JSON gives a discarded value, which becomes a Failure below.
  nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded()) Die("test control " + path + ": not JSON");
  return answer.contains("data") ? answer["data"] : answer;
}

Account CreateAccount(const RefServer& server, const std::string& email,
                      const std::string& password) {
  // The quota is 2^40 bytes (1 TiB); the shift needs the 64-bit type because it would overflow an
  // int.
  nlohmann::json user = server.Control("/_test/users", {{"email", email},
                                                        {"password", password},
                                                        {"role", "user"},
                                                        {"quota_bytes", int64_t{1} << 40}});
  if (!user.contains("id") || !user.contains("root_id")) Die("test control /_test/users: no id");
  return Account{user["id"], user["root_id"]};
}

std::map<std::string, std::string> CreateDirectories(const RefServer& server,
                                                     const Account& account,
                                                     const std::vector<std::string>& names) {
  nlohmann::json entries = nlohmann::json::array();
  for (const std::string& name : names) entries.push_back({{"path", name}, {"kind", "directory"}});
  nlohmann::json tree = server.Control(
      "/_test/tree",
      {{"user_id", account.user_id}, {"parent_id", account.root_id}, {"entries", entries}});
  std::map<std::string, std::string> ids;
  for (const std::string& name : names) {
    // Checked first because operator[] would insert a null for a missing name, and converting that
    // to a string throws.
    if (!tree["ids"].contains(name)) Die("test control /_test/tree: no id for " + name);
    ids[name] = tree["ids"][name];
  }
  return ids;
}

SignedIn SignIn(const std::string& url, const std::string& email, const std::string& password,
                const std::string& device_name) {
  SignedIn signed_in;
  signed_in.client = Must(remote::Client::New(url), "API client");
  signed_in.session =
      Must(signed_in.client->Login(base::Context(), email, password, base::NewUUID(), device_name),
           "sign in");
  signed_in.client->SetAccessToken(signed_in.session.AccessToken);
  return signed_in;
}

}  // namespace tarnwell::bench
