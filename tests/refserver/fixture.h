// Starts tarnwell-refserver as a child process and talks to it over raw HTTP.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace refserver_test {

using Json = nlohmann::json;

std::string Sha256Hex(const std::string& data);

// Owns one server process. The constructor returns only after the server has announced its port,
// so port() can be used at once; if that fails, it throws.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra_args = {}, std::string data_dir = "");
  ~ServerProcess();
  // A copy would stop the same process and remove the same directory a second time.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Stop();  // SIGTERM; returns the exit status
  int port() const { return port_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::vector<std::string>& extra_lines() const { return extra_lines_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  // True only when the constructor created the data directory itself, which then makes the
  // destructor delete it.
  bool own_dir_ = false;
  std::string data_dir_;
  std::vector<std::string> extra_lines_;  // lines printed after the first (demo mode)
};

// The outcome of one request. Status 0 means that no answer arrived, and body is usable only if
// the answer was JSON.
struct Resp {
  int status = 0;
  Json body;
  std::string raw;
  httplib::Headers headers;
  // An absent header reads as an empty string, so the two cases look alike to the caller.
  std::string Header(const std::string& key) const {
    auto it = headers.find(key);
    return it == headers.end() ? "" : it->second;
  }
  // Gives an empty string for successes and for bodies that are not JSON objects, so tests can
  // call it on whatever came back.
  std::string Code() const {
    return body.is_object() && body.contains("error") ? body["error"].value("code", "") : "";
  }
};

// One HTTP connection to the server with JSON helpers.
class Api {
 public:
  explicit Api(int port);
  Resp Send(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& token = "", httplib::Headers headers = {},
            const std::string& content_type = "application/json");
  Resp Get(const std::string& path, const std::string& token = "", httplib::Headers headers = {}) {
    return Send("GET", path, "", token, std::move(headers));
  }
  Resp Post(const std::string& path, const Json& body, const std::string& token = "",
            httplib::Headers headers = {}) {
    // A null body sends nothing at all, while Json::object() sends "{}"; endpoints may treat the
    // two differently.
    return Send("POST", path, body.is_null() ? "" : body.dump(), token, std::move(headers));
  }
  Resp Put(const std::string& path, const Json& body, const std::string& token = "",
           httplib::Headers headers = {}) {
    return Send("PUT", path, body.is_null() ? "" : body.dump(), token, std::move(headers));
  }
  Resp Patch(const std::string& path, const Json& body, const std::string& token = "",
             httplib::Headers headers = {}) {
    // Unlike the other helpers this one always serializes, so a null would go out as the text
    // "null".
    return Send("PATCH", path, body.dump(), token, std::move(headers));
  }
  // Here the token comes before the body, the reverse of Post, Put and Patch.
  Resp Delete(const std::string& path, const std::string& token = "", const Json& body = nullptr,
              httplib::Headers headers = {}) {
    return Send("DELETE", path, body.is_null() ? "" : body.dump(), token, std::move(headers));
  }
  httplib::Client& client() { return client_; }

 private:
  httplib::Client client_;
};

// NewUser fills in the account fields and root_id; token, refresh and device_id come from Login
// and change with each login.
struct User {
  std::string id, email, password, root_id, token, refresh, device_id;
};

// A shared server for a test suite; each test makes its own users.
class RefServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Each test gets a new client, and so a new connection, to the server shared by the suite.
  void SetUp() override { api_ = std::make_unique<Api>(server_->port()); }

  User NewUser(const std::string& role = "user", int64_t quota = -1);
  User Login(const User& user, const std::string& instance = "instance-1");
  std::string Mkdir(const User& u, const std::string& parent, const std::string& name);
  // Uploads `content` as a new file (or a new version when base is given); returns the session.
  Json Upload(const User& u, const std::string& parent_or_target, const std::string& name,
              const std::string& content, const std::string& base_version = "",
              const std::string& key = "");
  Json Node(const User& u, const std::string& id);
  // The limit is the page size, not a cap on the result: the pages are joined into one list.
  std::vector<Json> AllChanges(const User& u, const std::string& cursor, int limit = 200);
  void Control(const std::string& path, const Json& body);

  // Static because the suite setup runs without a fixture object. It is null outside the span
  // between setup and teardown.
  static ServerProcess* server_;
  std::unique_ptr<Api> api_;
};

httplib::Headers Key(const std::string& key);
httplib::Headers IfMatch(int64_t lock);
std::string NewKey();

}  // namespace refserver_test
