/*
 * Serves the desktop page over HTTP together with a bridge through which the page calls
 * application methods and receives events, and through which tests script dialogs, read the
 * clipboard and emit events. A token check runs ahead of routing and guards the bridge. Calls then
 * go to the shell's dispatcher, event streams to the EventHub, and dialogs and clipboard to the
 * port. The index page gets the bridge script inserted as it is served.
 */
#include "host_server.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bridge_client_script.h"
#include "shell/dispatcher.h"

namespace tarnwell::testhost {
namespace {

using nlohmann::json;

constexpr const char* kJSON = "application/json";
constexpr std::string_view kBridgeScriptTag = "<script src=\"/bridge/client.js\"></script>";

// Shown when the page has not been built into the program.
constexpr std::string_view kPlaceholderIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta name=\"tarnwell-placeholder\" content=\"page not built\">"
    "<title>tarnwell-desktop</title></head>"
    "<body><div id=\"root\">the page has not been built</div></body></html>";

bool SameToken(std::string_view given, std::string_view expected) {
  // Compared in full whatever the first difference, so timing tells nothing.
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  // Differing bits accumulate and are never cleared: "abc" against "abd" leaves 0x63 ^ 0x64 =
  // 0x07, which is not 0.
  for (size_t i = 0; i < given.size(); ++i) diff |= given[i] ^ expected[i];
  return diff == 0;
}

void SetPageHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", std::string(shell::kContentSecurityPolicy));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

void SendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJSON);
}

void SendError(httplib::Response& res, int status, const std::string& text) {
  SendJSON(res, status, json{{"error", text}});
}

// Parses a JSON object body; answers 400 and returns nullopt when it is not one.
std::optional<json> ObjectBody(const httplib::Request& req, httplib::Response& res) {
  // Malformed text gives a discarded value instead of an exception, so it gets the same 400 as
  // valid JSON of another type, such as [1].
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) {
    SendError(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

void ServePage(const HostRoutes& routes, const httplib::Request& req, httplib::Response& res) {
  SetPageHeaders(res);
  std::string_view path = req.path;
  if (path == "/" || path == "/index.html") {
    // The placeholder also passes through IndexWithBridge, so the bridge script loads even when no
    // page was built in.
    const shell::Asset* index = routes.assets->Find("/index.html");
    std::string html = IndexWithBridge(index ? index->bytes : kPlaceholderIndex);
    res.set_content(html, "text/html; charset=utf-8");
    return;
  }
  // An unknown path is a plain 404; it does not fall back to the index.
  const shell::Asset* asset = routes.assets->Find(path);
  if (asset == nullptr) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(std::string(asset->bytes), std::string(asset->content_type));
}

void ServeCall(const HostRoutes& routes, const httplib::Request& req, httplib::Response& res) {
  // The segment captured by the route: /bridge/call/Echo gives "Echo".
  std::string name = req.matches[1];
  auto args = shell::ParseCallArgs(req.body);
  auto result = args ? shell::Dispatch(*routes.methods, {name, std::move(*args)})
                     : std::unexpected(args.error());
  // Bad arguments and a failed method both answer 200 with an "error" member, so the caller must
  // look at the body, not the status.
  if (!result) {
    SendJSON(res, 200, json{{"error", result.error().Text()}});
    return;
  }
  // The result is already JSON text and is spliced in as it is; encoding it again would turn it
  // into a quoted string. A result of 5 gives {"result":5}.
  res.set_content("{\"result\":" + *result + "}", kJSON);
}

void ServeEvents(const HostRoutes& routes, httplib::Response& res) {
  // Subscribed before the response starts, so events published before the first chunk goes out are
  // queued. The provider's captured pointer is what keeps the subscription alive, since the hub's
  // is weak.
  auto subscription = routes.events->Subscribe();
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider("text/event-stream",
                                   [subscription](size_t offset, httplib::DataSink& sink) {
                                     // The offset counts the bytes already sent, so it is 0 on the
                                     // first call only. The greeting gives the client data at once
                                     // instead of after the first event; a line starting with a
                                     // colon is a comment that event-stream readers ignore.
                                     if (offset == 0) {
                                       constexpr std::string_view kHello = ": connected\n\n";
                                       return sink.write(kHello.data(), kHello.size());
                                     }
                                     auto frame = subscription->Next(std::chrono::seconds(10));
                                     if (frame) return sink.write(frame->data(), frame->size());
                                     // No frame means either closed or ten seconds without an
                                     // event; only the first ends the stream.
                                     if (subscription->Closed()) {
                                       sink.done();
                                       return true;
                                     }
                                     // Regular traffic on an idle stream lets the server notice a
                                     // client that has gone.
                                     constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
                                     return sink.write(kKeepAlive.data(), kKeepAlive.size());
                                   });
}

void QueueDialog(const HostRoutes& routes, const httplib::Request& req, httplib::Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  // A missing kind, one that is not a string and an unknown name all end up as nullopt and share
  // one 400.
  auto kind = body->contains("kind") && (*body)["kind"].is_string()
                  ? shell::ParseDialogKind((*body)["kind"].get<std::string>())
                  : std::nullopt;
  if (!kind) return SendError(res, 400, "kind must be \"folder\", \"files\" or \"save\"");
  std::vector<std::string> paths;
  // Without "paths" the answer is queued with an empty list.
  const json& list = body->value("paths", json::array());
  if (!list.is_array()) return SendError(res, 400, "paths must be an array of strings");
  // The whole list is checked before anything is queued, so a bad element leaves the port's queue
  // unchanged.
  for (const json& path : list) {
    if (!path.is_string()) return SendError(res, 400, "paths must be an array of strings");
    paths.push_back(path.get<std::string>());
  }
  routes.port->QueueAnswer(*kind, std::move(paths));
  SendJSON(res, 200, json{{"queued", true}});
}

json DialogLog(const HostRoutes& routes) {
  json log = json::array();
  for (const shell::DialogRequest& request : routes.port->Requests()) {
    log.push_back({{"kind", shell::DialogKindName(request.kind)},
                   {"title", request.title},
                   {"default_name", request.default_name}});
  }
  return log;
}

void Emit(const HostRoutes& routes, const httplib::Request& req, httplib::Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  if (!body->contains("event") || !(*body)["event"].is_string()) {
    return SendError(res, 400, "event must be a string");
  }
  // The arguments may be of any JSON type, since the hub wraps a value that is not an array. A
  // count of 0 means that no stream was open or that the event could not be encoded.
  size_t delivered = routes.events->Publish((*body)["event"].get<std::string>(),
                                            body->value("args", json::array()));
  SendJSON(res, 200, json{{"delivered", delivered}});
}

void SetClipboard(const HostRoutes& routes, const httplib::Request& req, httplib::Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  if (!body->contains("text") || !(*body)["text"].is_string()) {
    return SendError(res, 400, "text must be a string");
  }
  auto status = routes.port->SetClipboard((*body)["text"].get<std::string>());
  // A failure of the port answers 200 with "error", in the same shape as a method call.
  if (!status) return SendJSON(res, 200, json{{"error", status.error().Text()}});
  SendJSON(res, 200, json{{"result", nullptr}});
}

}  // namespace

std::string IndexWithBridge(std::string_view index_html) {
  std::string html(index_html);
  // Placed directly after the opening tag so that it runs before the page's own scripts: in
  // "<html><head><title>" the tag is found at 6 and the insertion is at 12. Without an exact
  // "<head>" the script goes to the very front.
  size_t head = html.find("<head>");
  size_t at = head == std::string::npos ? 0 : head + std::string_view("<head>").size();
  html.insert(at, kBridgeScriptTag);
  return html;
}

void InstallRoutes(httplib::Server& server, const HostRoutes& routes) {
  // The handlers keep this pointer, not a copy, so the routes object must outlive the server's use
  // of them.
  const HostRoutes* r = &routes;
  // Everything under /bridge/ but the script itself needs the token.
  server.set_pre_routing_handler([r](const httplib::Request& req, httplib::Response& res) {
    // The script is exempt because the page loads it with a plain script tag, which cannot send
    // the token header.
    if (!req.path.starts_with("/bridge/") || req.path == "/bridge/client.js") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // The query parameter serves clients that cannot set headers, such as a browser's EventSource.
    // When the header is present it alone counts, even if the parameter is right.
    std::string given = req.has_header(kTokenHeader) ? req.get_header_value(kTokenHeader)
                                                     : req.get_param_value("token");
    if (SameToken(given, r->token)) return httplib::Server::HandlerResponse::Unhandled;
    SendError(res, 403, "forbidden");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/bridge/client.js", [](const httplib::Request&, httplib::Response& res) {
    SetPageHeaders(res);
    // The content type matters here: under nosniff a browser refuses a script that is not served
    // as JavaScript.
    res.set_content(std::string(BridgeClientScript()), "text/javascript; charset=utf-8");
  });
  server.Post(R"(/bridge/call/([^/]+))", [r](const httplib::Request& req, httplib::Response& res) {
    ServeCall(*r, req, res);
  });
  server.Get("/bridge/events",
             [r](const httplib::Request&, httplib::Response& res) { ServeEvents(*r, res); });
  server.Post("/bridge/clipboard", [r](const httplib::Request& req, httplib::Response& res) {
    SetClipboard(*r, req, res);
  });
  server.Post("/bridge/test/dialog", [r](const httplib::Request& req, httplib::Response& res) {
    QueueDialog(*r, req, res);
  });
  server.Get("/bridge/test/dialog", [r](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, DialogLog(*r));
  });
  server.Get("/bridge/test/clipboard", [r](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, json{{"text", r->port->Clipboard()}});
  });
  server.Post("/bridge/test/emit",
              [r](const httplib::Request& req, httplib::Response& res) { Emit(*r, req, res); });
  server.Get("/bridge/test/events", [r](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, json{{"subscribers", r->events->Subscribers()}});
  });
  // Handlers are tried in the order they were registered, so this catch-all must follow the real
  // bridge routes and precede the page route, which would otherwise answer unknown bridge paths as
  // missing assets.
  server.Get(R"(/bridge/.*)", [](const httplib::Request&, httplib::Response& res) {
    SendError(res, 404, "no such bridge route");
  });
  server.Post(R"(/bridge/.*)", [](const httplib::Request&, httplib::Response& res) {
    SendError(res, 404, "no such bridge route");
  });
  // Matches every GET path, so it has to stay last.
  server.Get(R"(/.*)",
             [r](const httplib::Request& req, httplib::Response& res) { ServePage(*r, req, res); });
}

}  // namespace tarnwell::testhost
