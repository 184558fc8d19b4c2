// The reference server in a child process with test controls; its data in a temporary folder.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::sim {

// Runs a server binary as a child process and hands its address to tests. The constructor makes a
// temporary folder, forks, sends the child's stdout to a file there and polls that file until the
// line with the address appears. A failed start shows as an empty URL(), so callers check that
// before they use Control(), which posts to the address. The destructor stops the process first
// and deletes the folder after it. One object owns both, hence no copies.
class RefServerChild {
 public:
  RefServerChild(const std::string& binary, const std::vector<std::string>& extra_args) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-sim-srv-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string out = dir_ + "/stdout.txt";
    std::vector<std::string> args = {binary,   "--listen",     "127.0.0.1:0",
                                     "--data", dir_ + "/data", "--test-controls"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      std::vector<const char*> argv;
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    const std::string prefix = "listening on ";
    // Up to 500 rounds of 20 ms, so a server that never reports its address costs about 10
    // seconds.
    for (int i = 0; i < 500 && url_.empty(); ++i) {
      std::ifstream in(out);
      std::string line;
      if (std::getline(in, line) && line.starts_with(prefix) && in) {
        url_ = line.substr(prefix.size());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~RefServerChild() {
    // pid_ is still -1 when the folder could not be made or fork failed, and kill(-1, ...) would
    // signal every process this user may signal. Waiting for the child before the removal keeps it
    // from writing into a folder being deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RefServerChild(const RefServerChild&) = delete;
  RefServerChild& operator=(const RefServerChild&) = delete;

  const std::string& URL() const { return url_; }
  pid_t pid() const { return pid_; }

  // A test control call; the answer's "data", or null on failure.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) {
    httplib::Client client(url_);
    httplib::Result result = method == "DELETE"
                                 ? client.Delete(path)
                                 : client.Post(path, body.dump(), "application/json");
    if (!result || result->status >= 300) return nullptr;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    auto answer = nlohmann::json::parse(result->body, nullptr, false);
    return answer.is_object() && answer.contains("data") ? answer["data"] : answer;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace tarnwell::sim
