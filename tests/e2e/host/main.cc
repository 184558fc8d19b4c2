// tarnwell-testhost --config-dir DIR --listen 127.0.0.1:PORT
// Serves the embedded page to a browser over loopback with an HTTP bridge in place of the
// window's. The first line on standard output is the page's address with its token.
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/uuid.h"
#include "host_app.h"
#include "host_server.h"
#include "platform/files.h"
#include "platform/ip_address.h"
#include "stop_request.h"

namespace tarnwell::testhost {
namespace {

// The parsed command line. `host` is kept without the brackets of an IPv6 literal, and port 0 asks
// for any free port.
struct HostOptions {
  std::string config_dir;
  std::string host;
  int port = 0;
};

// 127.0.0.0/8 or ::1; an IPv4 literal is four decimal parts, so its first is "127" exactly.
bool IsLoopback(const std::string& host) {
  if (platform::IsIPv4Literal(host)) return host.starts_with("127.");
  return host == "::1";
}

base::Result<HostOptions> ParseListen(std::string_view listen, HostOptions options) {
  // The last colon splits host from port because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets then come off to leave "::1".
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("--listen needs HOST:PORT");
  options.host = std::string(listen.substr(0, colon));
  if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']') {
    options.host = options.host.substr(1, options.host.size() - 2);
  }
  std::string port(listen.substr(colon + 1));
  // The order matters: std::stoi throws on an empty or non-numeric string and on a number too big
  // for int, so it runs last, on one to five digits. "99999" gets that far and fails the range
  // check.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return base::Fail(fmt::format("--listen has an invalid port: {}", port));
  }
  options.port = std::stoi(port);
  if (!IsLoopback(options.host)) {
    return base::Fail(fmt::format("--listen must be a loopback address, not {}", options.host));
  }
  return options;
}

base::Result<HostOptions> ParseArgs(int argc, char** argv) {
  HostOptions options;
  std::string listen;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A flag given last, with no value after it, falls through to the unknown-argument error. When
    // a flag is repeated, the later value wins.
    if ((arg == "--config-dir" || arg == "--listen") && i + 1 < argc) {
      (arg == "--config-dir" ? options.config_dir : listen) = argv[++i];
    } else {
      return base::Fail(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.config_dir.empty()) return base::Fail("--config-dir is required");
  if (listen.empty()) return base::Fail("--listen is required");
  return ParseListen(listen, std::move(options));
}

base::Status PrepareConfigDir(const std::string& dir) {
  if (auto made = platform::MakePrivateDirectories(dir); !made) {
    return base::Fail(base::Error::Wrap(made.error(), "create config directory"));
  }
  return base::Ok();
}

// The locals are declared in order of dependence: the port's callback refers to `events`, the
// application uses the port, and `routes` points at several of them. Destruction runs in reverse,
// so the server goes before what its handlers use.
int Serve(const HostOptions& options) {
  if (auto prepared = PrepareConfigDir(options.config_dir); !prepared) {
    fmt::print(stderr, "Error: {}\n", prepared.error().Text());
    return 1;
  }
  EventHub events;
  shell::ScriptedShellPort port([&events](const std::string& event, const nlohmann::json& args) {
    events.Publish(event, args);
  });
  auto app = MakeHostApp({options.config_dir, &port});
  if (!app) {
    fmt::print(stderr, "Error: {}\n", app.error().Text());
    return 1;
  }
  shell::AssetSet assets = shell::AssetSet::Embedded();
  HostRoutes routes{base::NewUUID(), &assets, &app->methods, &port, &events};

  httplib::Server server;
  // Event streams and blocked calls each hold a thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  InstallRoutes(server, routes);
  // Both ways of binding end in one value, the real port or a negative number on failure. Binding
  // comes before startup, so a taken port ends the run with no application to shut down.
  int bound = options.port == 0
                  ? server.bind_to_any_port(options.host)
                  : (server.bind_to_port(options.host, options.port) ? options.port : -1);
  if (bound < 0) {
    fmt::print(stderr, "Error: listen on {}:{}: address unavailable\n", options.host, options.port);
    return 1;
  }

  // On the heap: GCC 12 warns wrongly about a stop_source constructed on the stack here.
  auto stop = std::make_unique<std::stop_source>();
  // Startup runs before the serving thread exists, so no bridge call can reach an application that
  // has not started.
  if (app->on_startup) app->on_startup(base::Context(stop->get_token()));
  std::jthread serving([&server] { server.listen_after_bind(); });
  // Puts back the brackets that ParseListen took off, since a URL needs them: "::1" becomes
  // "[::1]".
  std::string host = options.host.find(':') == std::string::npos
                         ? options.host
                         : fmt::format("[{}]", options.host);
  fmt::print("testhost http://{}:{}/?token={}\n", host, bound, routes.token);
  // Whoever launched the host may be waiting for the address, and this thread is about to block.
  std::fflush(stdout);

  WaitForStopRequest();
  // The streams end first, because the serving thread returns only after its running handlers do,
  // and an open stream would hold up the join. The context is cancelled and the application shut
  // down after that, when no request is being handled.
  events.CloseAll();
  server.stop();
  serving.join();
  stop->request_stop();
  if (app->on_shutdown) app->on_shutdown();
  return 0;
}

}  // namespace
}  // namespace tarnwell::testhost

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto options = tarnwell::testhost::ParseArgs(argc, argv);
  if (!options) {
    fmt::print(stderr, "Error: {}\n", options.error().Text());
    fmt::print(stderr, "usage: tarnwell-testhost --config-dir DIR --listen 127.0.0.1:PORT\n");
    return 2;
  }
  // Must come before Serve, which starts threads: on POSIX a thread inherits the signal mask of
  // its creator, and one started earlier could still take SIGTERM and end the process without the
  // orderly stop.
  tarnwell::testhost::HoldStopRequests();
  return tarnwell::testhost::Serve(*options);
}
