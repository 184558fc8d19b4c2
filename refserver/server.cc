/*
 * Builds the HTTP server, wraps each registered handler in the same steps and runs the listen loop
 * beside a maintenance thread. A request passes through Dispatch, which sets the common headers,
 * applies injected faults, authenticates, calls the handler and turns exceptions into error
 * replies. Handlers that change data can use KeyedWrite to make retries repeat the stored answer.
 * Run and Stop work from different threads and meet through two atomic flags.
 */
#include "server.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "util.h"

namespace tarnwell::refserver {
namespace {

// An incoming id is kept only if it has 1 to 128 letters, digits, "-" or "_"; otherwise a new one
// is made, because the value is echoed in a response header.
std::string TraceIdFrom(const httplib::Request& req) {
  std::string incoming = req.get_header_value("X-Trace-ID");
  bool ok = !incoming.empty() && incoming.size() <= 128;
  for (char c : incoming) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  }
  return ok ? incoming : NewUuid();
}

bool IsFaultable(const std::string& path) {
  return path.rfind("/api/v1/", 0) == 0 || path.rfind("/share/", 0) == 0;
}

// Replaces a buffered body by a provider that stops after `limit` bytes.
void CutBufferedBody(httplib::Response& res, int64_t limit) {
  // The body moves into shared ownership because the provider runs after this function returns.
  // Its full size is still announced, so the client can tell the transfer was cut: with 100 bytes
  // and a limit of 40, the first call sends 40 and the call at offset 40 fails.
  auto body = std::make_shared<std::string>(std::move(res.body));
  std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.set_content_provider(
      body->size(), type, [body, limit](size_t offset, size_t, httplib::DataSink& sink) {
        if (static_cast<int64_t>(offset) >= limit) return false;
        size_t n = std::min(body->size() - offset, static_cast<size_t>(limit) - offset);
        sink.write(body->data() + offset, n);
        return true;
      });
}

}  // namespace

// The data directory must exist before the database file is opened inside it.
RefServer::RefServer(Options options) : options_(std::move(options)) {
  if (!options_.tls_cert.empty()) {
    http_ =
        std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  std::filesystem::create_directories(options_.data_dir);
  db_ = std::make_unique<Db>(options_.data_dir + "/tarnwell.db");
  blobs_ = std::make_unique<Blobs>(options_.data_dir);
}

RefServer::~RefServer() = default;

void RefServer::Route(const char* method, const char* pattern, Access access, Handler handler) {
  // The handler is captured by value, since the registered lambda outlives this call. The null
  // reader tells Dispatch that the body is already buffered in the request.
  auto fn = [this, access, handler](const httplib::Request& req, httplib::Response& res) {
    Dispatch(access, handler, req, res, nullptr);
  };
  std::string m = method;
  if (m == "GET")
    http_->Get(pattern, fn);
  else if (m == "POST")
    http_->Post(pattern, fn);
  else if (m == "PUT")
    http_->Put(pattern, fn);
  else if (m == "PATCH")
    http_->Patch(pattern, fn);
  else if (m == "DELETE")
    http_->Delete(pattern, fn);
}

// Taking a ContentReader makes httplib leave the body unread until the handler asks for it. Every
// method other than PUT is registered as POST.
void RefServer::StreamingRoute(const char* method, const char* pattern, Access access,
                               Handler handler) {
  auto fn = [this, access, handler](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    Dispatch(access, handler, req, res, &reader);
  };
  if (std::string(method) == "PUT")
    http_->Put(pattern, fn);
  else
    http_->Post(pattern, fn);
}

void RefServer::Dispatch(Access access, const Handler& handler, const httplib::Request& req,
                         httplib::Response& res, const httplib::ContentReader* reader) {
  Call call{req, res};
  call.trace_id = TraceIdFrom(req);
  call.request_id = NewUuid();
  call.now_ms = clock_.NowMs();
  call.reader = reader;
  // Set before faults and authentication, so that error replies carry the ids as well.
  res.set_header("X-Trace-ID", call.trace_id);
  res.set_header("X-Request-ID", call.request_id);
  res.set_header("Cache-Control", "no-store");
  // The server's own clock, which test controls may move: clients judge token lifetimes by it.
  res.set_header("Date", HttpDate(call.now_ms));

  // -1 means no cut; 0 is a real limit that cuts before the first body byte.
  int64_t cut_response = -1;
  if (options_.test_controls && IsFaultable(req.path)) {
    // Rules apply in the order given. Delays add up and cuts are only noted for later, but "fail"
    // ends the request, so rules after it have no effect.
    for (const FaultRule& rule : faults_.Take(req.method, req.path)) {
      if (rule.kind == "delay") {
        std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
      } else if (rule.kind == "fail") {
        call.ReplyError(ApiError(rule.status, rule.code, "injected failure", rule.retryable));
        return;
      } else if (rule.kind == "cut_request") {
        // A buffered body has already arrived in full, so the connection is cut instead; a
        // streaming handler gets the byte limit.
        if (reader == nullptr) {
          CutConnection(req);
          return;
        }
        call.cut_request_after = rule.bytes;
      } else if (rule.kind == "cut_response") {
        cut_response = rule.bytes;
      }
    }
  }
  call.cut_response_after = cut_response;

  // Json::exception derives from std::exception and so has to be caught first to become a 400.
  // Unexpected errors are logged in detail here, while the client sees only a general text.
  try {
    if (access != Access::kPublic) {
      call.who = Authenticate(call);
      if (access == Access::kAdmin && call.who.role != "admin") {
        throw ApiError(403, "FORBIDDEN", "administrator role required");
      }
    }
    handler(call);
  } catch (const ApiError& e) {
    call.ReplyError(e);
  } catch (const Json::exception& e) {
    call.ReplyError(ApiError(400, "INVALID_REQUEST", e.what()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "request %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                 e.what());
    call.ReplyError(ApiError(500, "INTERNAL", "internal error", true));
  }
  // Replies that already have a content provider are skipped here; the limit reaches their code
  // through call.cut_response_after.
  if (cut_response >= 0 && !res.content_provider_) CutBufferedBody(res, cut_response);
}

// The key lookup, the changes made by `body` and the stored answer share one write transaction, so
// an answer is never recorded apart from its effects. Without a key, `body` simply runs and
// commits.
void RefServer::KeyedWrite(Call& call, const std::function<void(Tx&)>& body) {
  std::string key = call.Header("Idempotency-Key");
  if (key.size() > 200) throw BadRequest("Idempotency-Key is too long");
  for (char c : key) {
    if (c < 0x21 || c > 0x7e) throw BadRequest("Idempotency-Key must be printable ASCII");
  }
  // Ties the key to method, path and body: the same key with another body gives 422, not the
  // earlier answer.
  std::string fingerprint = Sha256Hex(call.req.method + " " + call.req.path + "\n" + call.req.body);
  Tx tx = db_->Write();
  if (!key.empty()) {
    auto q = tx.Q("SELECT fingerprint, status, body FROM idempotency WHERE user_id=? AND key=?");
    q.With(call.who.user_id, key);
    if (q.Step()) {
      if (q.Text(0) != fingerprint) {
        throw ApiError(422, "IDEMPOTENCY_KEY_REUSED",
                       "Idempotency-Key was used for a different request");
      }
      call.ReplyRaw(static_cast<int>(q.Int(1)), q.Text(2));
      call.res.set_header("Idempotent-Replayed", "true");
      return;
    }
  }
  body(tx);
  // Commit follows whatever status `body` has set, so an error reply alone does not hold back its
  // writes; only an exception skips Commit. An error answer is not stored unless keep_answer is
  // set, so a retry with the same key runs `body` again.
  if (!key.empty() && ((call.res.status >= 200 && call.res.status < 300) || call.keep_answer)) {
    tx.Q("INSERT INTO idempotency VALUES (?,?,?,?,?,?)")
        .With(call.who.user_id, key, fingerprint, static_cast<int64_t>(call.res.status),
              call.res.body, call.now_ms)
        .Run();
  }
  tx.Commit();
}

void RefServer::InstallHandlers() {
  // Compression would hide the exact content length and hold back stream events.
  http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                   httplib::Response& res) {
    // Replies that already have content pass unchanged. Only bare refusals, such as an unknown
    // route or an oversized payload, get the JSON envelope, with a code derived from the status:
    // 413 gives PAYLOAD_TOO_LARGE, 416 INVALID_REQUEST and 503 INTERNAL.
    if (!res.body.empty() || res.content_provider_) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    std::string code = res.status == 404   ? "NOT_FOUND"
                       : res.status == 413 ? "PAYLOAD_TOO_LARGE"
                       : res.status == 405 ? "METHOD_NOT_ALLOWED"
                       : res.status < 500  ? "INVALID_REQUEST"
                                           : "INTERNAL";
    std::string trace = TraceIdFrom(req);
    std::string request = NewUuid();
    res.set_header("X-Trace-ID", trace);
    res.set_header("X-Request-ID", request);
    WriteErrorEnvelope(res, res.status, code, "request refused", res.status >= 500, trace, request);
    return httplib::Server::HandlerResponse::Handled;
  }));
  RegisterAuthRoutes(*this);
  RegisterFileRoutes(*this);
  RegisterVersionRoutes(*this);
  RegisterUploadRoutes(*this);
  RegisterSyncRoutes(*this);
  RegisterNotificationRoutes(*this);
  RegisterShareRoutes(*this);
  RegisterAccountRoutes(*this);
  RegisterAdminRoutes(*this);
  if (options_.test_controls) RegisterTestControlRoutes(*this);
}

int RefServer::Run() {
  // The destructor covers every way out of Run, including exceptions. `mark` is declared before
  // the maintenance thread and thus destroyed after that thread is joined, so finished_ means that
  // both have ended.
  struct MarkFinished {
    std::atomic<bool>& finished;
    ~MarkFinished() { finished = true; }
  } mark{finished_};
  bool tls = !options_.tls_cert.empty();
  if (!http_->is_valid()) {
    std::fprintf(stderr, "tarnwell-refserver: cannot load the TLS certificate or key\n");
    return 1;
  }
  int threads = options_.threads;
  // httplib takes ownership of the pool. An open event stream occupies one of these threads while
  // it waits, so the count also limits concurrent streams.
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // The limit never falls below 2 MiB plus 4096 bytes: a part size of 1 MiB gives 2101248, the
  // default of 8 MiB gives 8392704.
  http_->set_payload_max_length(
      static_cast<size_t>(std::max<int64_t>(options_.part_size, 2 * 1024 * 1024) + 4096));
  http_->set_keep_alive_max_count(1000);
  http_->set_tcp_nodelay(true);  // headers and body go out as separate writes
  http_->set_read_timeout(60);
  http_->set_write_timeout(60);
  InstallHandlers();

  int port = options_.port;
  // Port 0 lets the system pick a free port, which is why the line printed below uses `port` and
  // not the option.
  if (port == 0) {
    port = http_->bind_to_any_port(options_.host);
    if (port <= 0) port = -1;
  } else if (!http_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "tarnwell-refserver: cannot listen on %s:%d\n", options_.host.c_str(),
                 options_.port);
    return 1;
  }
  // An IPv6 address needs brackets before the port: "::1" becomes "[::1]".
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  std::printf("listening on %s://%s:%d\n", tls ? "https" : "http", host.c_str(), port);
  // Output to a pipe is buffered, so without the flush a parent process waiting for this line
  // would not see it.
  std::fflush(stdout);
  if (options_.demo) {
    std::printf("%s\n", SeedDemo(*this).c_str());
    std::fflush(stdout);
  }

  std::jthread maintenance([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Ten short sleeps give about one run a second and let a stop request be noticed within
      // roughly 100 ms.
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // An exception leaving the thread function would terminate the process, so it is logged and
      // the next round tries again.
      try {
        RunMaintenance();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "maintenance failed: %s\n", e.what());
      }
    }
  });
  bool ok = http_->listen_after_bind();
  // The jthread destructor joins, so Run returns only after a maintenance run in progress has
  // finished.
  maintenance.request_stop();
  return ok || stopping_ ? 0 : 1;
}

// Needs Run to be called at some point, since only its exit sets finished_. stopping_ is set first
// so that Run reports status 0 even if the listen loop ends with an error.
void RefServer::Stop() {
  stopping_ = true;
  hub_.Shutdown();
  // stop() does nothing until the listen loop runs, so repeat it until Run has returned.
  while (!finished_) {
    http_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarnwell::refserver
