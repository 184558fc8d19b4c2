// The reference server in a child process on 127.0.0.1, with test controls. Its data lives in
// a temporary folder removed with the object. No test framework: the simulation uses it too.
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

namespace tarnwell::testing {

class RefServerChild {
 public:
  // Starts `binary` with --test-controls and `extra_args`; URL() is empty when it did not start.
  // `quiet` sends the server's own diagnostics to /dev/null.
  RefServerChild(const std::string& binary, const std::vector<std::string>& extra_args,
                 bool quiet = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-refserver-XXXXXX").string();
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
      if (quiet) ::dup2(::open("/dev/null", O_WRONLY), 2);
      std::vector<const char*> argv;
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    const std::string prefix = "listening on ";
    for (int i = 0; i < 500 && url_.empty(); ++i) {
      std::string text = readFile(out);
      size_t end = text.find('\n');
      if (end != std::string::npos && text.starts_with(prefix)) {
        url_ = text.substr(prefix.size(), end - prefix.size());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~RefServerChild() {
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

  // A test control call (POST, or DELETE without a body): the answer's "data", or null on
  // failure with what went wrong in `error` when given.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body, std::string* error = nullptr) {
    httplib::Client client(url_);
    httplib::Result result = method == "DELETE"
                                 ? client.Delete(path)
                                 : client.Post(path, body.dump(), "application/json");
    if (!result || result->status >= 300) {
      if (error != nullptr) {
        *error = result ? "HTTP " + std::to_string(result->status) + ": " + result->body
                        : "no answer (" + httplib::to_string(result.error()) + ")";
      }
      return nullptr;
    }
    auto answer = nlohmann::json::parse(result->body, nullptr, false);
    return answer.is_object() && answer.contains("data") ? answer["data"] : answer;
  }

 private:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace tarnwell::testing
