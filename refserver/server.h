// The reference server: options, shared state and the route plumbing every module uses.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blobs.h"
#include "clock.h"
#include "db.h"
#include "faults.h"
#include "http.h"
#include "hub.h"

namespace tarnwell::refserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string data_dir;
  bool demo = false;
  bool test_controls = false;
  std::string admin_email;
  std::string admin_password;
  std::string tls_cert;
  std::string tls_key;
  int64_t part_size = 8 * 1024 * 1024;
  int64_t access_ttl_s = 900;
  int64_t refresh_ttl_s = 30 * 86400;
  int64_t change_retention_s = 30 * 86400;
  int64_t snapshot_ttl_s = 3600;
  int64_t purge_delay_s = 60;
  int64_t trash_retention_s = 30 * 86400;
  int64_t upload_ttl_s = 86400;
  int64_t default_quota = int64_t{10} * 1024 * 1024 * 1024;
  int threads = 64;
};

enum class Access { kPublic, kUser, kAdmin };

class RefServer {
 public:
  explicit RefServer(Options options);
  ~RefServer();
  // Binds, prints the "listening on" line, serves until Stop. Returns the exit status.
  // Stop may be called from another thread at any time and returns once Run has returned.
  int Run();
  void Stop();

  using Handler = std::function<void(Call&)>;
  void Route(const char* method, const char* pattern, Access access, Handler handler);
  // PUT/POST routes that read their body themselves through call.reader.
  void StreamingRoute(const char* method, const char* pattern, Access access, Handler handler);

  // Runs `body` in one write transaction, or replays the answer stored for the caller's
  // Idempotency-Key. 2xx answers (and answers flagged keep_answer) are stored with the key.
  void KeyedWrite(Call& call, const std::function<void(Tx&)>& body);

  Principal Authenticate(Call& call);  // auth.cc
  void RunMaintenance();               // maintenance.cc

  const Options& options() const { return options_; }
  Clock& clock() { return clock_; }
  Db& db() { return *db_; }
  Blobs& blobs() { return *blobs_; }
  Hub& hub() { return hub_; }
  Faults& faults() { return faults_; }
  std::atomic<bool> conflict_as_error{false};  // test control
  std::atomic<int> retryable_operations{0};    // test control: next N sync operations

 private:
  void Dispatch(Access access, const Handler& handler, const httplib::Request& req,
                httplib::Response& res, const httplib::ContentReader* reader);
  void InstallHandlers();

  Options options_;
  Clock clock_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Blobs> blobs_;
  Hub hub_;
  Faults faults_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};  // Run has returned
  std::atomic<int> maintenance_runs_{0};
};

// Route registration of each module.
void RegisterAuthRoutes(RefServer& server);
void RegisterFileRoutes(RefServer& server);
void RegisterVersionRoutes(RefServer& server);
void RegisterUploadRoutes(RefServer& server);
void RegisterSyncRoutes(RefServer& server);
void RegisterNotificationRoutes(RefServer& server);
void RegisterShareRoutes(RefServer& server);
void RegisterAccountRoutes(RefServer& server);
void RegisterAdminRoutes(RefServer& server);
void RegisterTestControlRoutes(RefServer& server);

// Demo mode: seeds the administrator and a small tree; returns the "admin:" line.
std::string SeedDemo(RefServer& server);

}  // namespace tarnwell::refserver
