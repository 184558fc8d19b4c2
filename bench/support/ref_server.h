// The reference server as a child process on 127.0.0.1 with test controls, for benchmarks.
// It is stopped when the object is destroyed, and the kernel stops it if this process dies
// without unwinding (a crash, a signal, exit from another thread).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "remote/client.h"
#include "remote/records.h"

namespace tarnwell::bench {

// The server program this benchmark was built with.
std::string DefaultServerBinary();

class RefServer {
 public:
  // Starts `binary` with its data under `dir`; Die when it does not start.
  RefServer(const std::string& binary, const std::string& dir,
            const std::vector<std::string>& extra_args = {});
  ~RefServer();
  RefServer(const RefServer&) = delete;
  RefServer& operator=(const RefServer&) = delete;

  const std::string& URL() const { return url_; }
  // A test control call (outside the API, unauthenticated); the answer's "data".
  nlohmann::json Control(const std::string& path, const nlohmann::json& body) const;

 private:
  void stop();

  pid_t pid_ = -1;
  std::string url_;
};

struct Account {
  std::string user_id;
  std::string root_id;
};

// A user account with a quota that no benchmark reaches.
Account CreateAccount(const RefServer& server, const std::string& email,
                      const std::string& password);

// Directories made directly below the account's root; their identifiers by name.
std::map<std::string, std::string> CreateDirectories(const RefServer& server,
                                                     const Account& account,
                                                     const std::vector<std::string>& names);

struct SignedIn {
  std::shared_ptr<remote::Client> client;  // carries the session's access token
  remote::Session session;
};

SignedIn SignIn(const std::string& url, const std::string& email, const std::string& password,
                const std::string& device_name);

}  // namespace tarnwell::bench
