// tarnwell-refserver: the reference server for tests, benchmarks and the demo.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "server.h"

namespace {

using tarnwell::refserver::Options;

constexpr const char* kUsage =
    "usage: tarnwell-refserver --listen 127.0.0.1:PORT --data DIR [--demo]\n"
    "         [--admin-email EMAIL] [--admin-password PASSWORD] [--test-controls]\n"
    "         [--part-size BYTES] [--access-ttl SECONDS] [--change-retention SECONDS]\n"
    "         [--snapshot-ttl SECONDS] [--purge-delay SECONDS] [--threads N]\n"
    "         [--tls-cert FILE --tls-key FILE]\n";

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  unsigned a, b, c, d;
  char extra;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

bool ParseNumber(const char* text, int64_t min, int64_t max, int64_t* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  // Rejects overflow, text without digits, trailing characters such as 80x, and values out of
  // range. The output is left untouched on failure, so a default stays in place.
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// Returns an error text, or "" when the arguments are usable.
std::string Parse(int argc, char** argv, Options* o) {
  bool listen_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and advances i past it, so the loop does not read the value as an
    // option. It gives null when the option comes last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](int64_t min, int64_t max, int64_t* out) {
      const char* v = value();
      return v != nullptr && ParseNumber(v, min, max, out);
    };
    int64_t n = 0;
    if (arg == "--listen") {
      const char* v = value();
      if (v == nullptr) return "--listen needs HOST:PORT";
      std::string text = v;
      // Splits at the last colon because an IPv6 host contains colons itself: [::1]:8080 gives
      // [::1] and 8080, and the brackets are then removed.
      size_t colon = text.rfind(':');
      if (colon == std::string::npos) return "--listen needs HOST:PORT";
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      if (!ParseNumber(text.c_str() + colon + 1, 0, 65535, &n)) return "invalid port";
      // The loopback test needs the host without brackets, so it comes after they are stripped.
      if (!IsLoopback(host)) return "refusing to listen on a non-loopback address";
      o->host = host == "localhost" ? "127.0.0.1" : host;
      o->port = static_cast<int>(n);
      listen_given = true;
    } else if (arg == "--data") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return "--data needs a directory";
      o->data_dir = v;
    } else if (arg == "--demo") {
      o->demo = true;
    } else if (arg == "--test-controls") {
      o->test_controls = true;
    } else if (arg == "--admin-email" || arg == "--admin-password" || arg == "--tls-cert" ||
               arg == "--tls-key") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return arg + " needs a value";
      std::string* target = arg == "--admin-email"      ? &o->admin_email
                            : arg == "--admin-password" ? &o->admin_password
                            : arg == "--tls-cert"       ? &o->tls_cert
                                                        : &o->tls_key;
      *target = v;
    } else if (arg == "--part-size") {
      if (!number(1, int64_t{1} << 30, &o->part_size)) return "invalid --part-size";
    } else if (arg == "--access-ttl") {
      if (!number(1, int64_t{365} * 86400, &o->access_ttl_s)) return "invalid --access-ttl";
    } else if (arg == "--change-retention") {
      if (!number(1, int64_t{3650} * 86400, &o->change_retention_s)) {
        return "invalid --change-retention";
      }
    } else if (arg == "--snapshot-ttl") {
      if (!number(1, int64_t{365} * 86400, &o->snapshot_ttl_s)) return "invalid --snapshot-ttl";
    } else if (arg == "--purge-delay") {
      if (!number(0, int64_t{365} * 86400, &o->purge_delay_s)) return "invalid --purge-delay";
    } else if (arg == "--threads") {
      if (!number(4, 1024, &n)) return "invalid --threads";
      o->threads = static_cast<int>(n);
    } else if (arg == "--help" || arg == "-h") {
      // Not an error but a marker that main recognises, so the usage text is printed with exit
      // status 0. Parsing stops here, and the required options are not checked.
      return "help";
    } else {
      return "unknown argument " + arg;
    }
  }
  // Checks that span several options wait until the loop is done, so the options may come in any
  // order.
  if (!listen_given || o->data_dir.empty()) return "--listen and --data are required";
  // Comparing the two empty() results refuses exactly the cases where one file is given without
  // the other.
  if (o->tls_cert.empty() != o->tls_key.empty()) return "--tls-cert and --tls-key go together";
  if (!o->demo && (!o->admin_email.empty() || !o->admin_password.empty())) {
    return "--admin-email and --admin-password need --demo";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error = Parse(argc, argv, &options);
  if (!error.empty()) {
    if (error != "help") std::fprintf(stderr, "tarnwell-refserver: %s\n", error.c_str());
    std::fputs(kUsage, stderr);
    return error == "help" ? 0 : 2;
  }
  // Line buffering pushes out each finished line even when stdout is a pipe or a file, so a
  // program reading it need not wait for a full buffer. It has to be set before the first output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by one thread that stops the server cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals must be blocked before any thread starts, because new threads inherit the mask. A
  // thread with them unblocked could take SIGTERM by its default action and end the process
  // without Stop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    tarnwell::refserver::RefServer server(options);
    // Run occupies the main thread, so this thread waits for the signal and calls Stop from
    // outside. It holds a reference to server, which therefore has to outlive the join.
    std::thread waiter([&server, signals] {
      int received = 0;
      sigwait(&signals, &received);
      server.Stop();
    });
    int status = server.Run();
    if (status != 0) {
      // Run failed before serving: wake the waiter so it can be joined.
      pthread_kill(waiter.native_handle(), SIGTERM);
    }
    // The waiter ends only after receiving a signal, so this join depends on one having arrived,
    // from outside or from the pthread_kill above.
    waiter.join();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwell-refserver: %s\n", e.what());
    return 1;
  }
}
