// Request plumbing shared by every route: error envelope, identifiers, JSON input, paging.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnwell::refserver {

using Json = nlohmann::json;

// Thrown by handlers; the route wrapper turns it into the error envelope.
struct ApiError : std::runtime_error {
  ApiError(int status, std::string code, const std::string& message, bool retryable = false)
      : std::runtime_error(message), status(status), code(std::move(code)), retryable(retryable) {}
  int status;
  std::string code;
  bool retryable;
};

ApiError BadRequest(const std::string& message);
ApiError NotFound(const std::string& what = "resource");

// The signed-in caller of an authenticated request.
struct Principal {
  std::string user_id;
  std::string role;
  std::string device_id;
  std::string session_id;
};

// One request as a handler sees it.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::string trace_id;
  std::string request_id;
  int64_t now_ms = 0;
  int64_t cut_request_after = -1;   // test control: stop reading the body after this many bytes
  int64_t cut_response_after = -1;  // test control: stop writing the body after this many bytes
  bool keep_answer = false;         // store this non-2xx answer under the idempotency key
  const httplib::ContentReader* reader = nullptr;  // streaming routes only
  Principal who;                                   // filled in by authenticated routes

  std::string Param(size_t index) const { return req.matches[static_cast<int>(index)]; }
  std::string Query(const std::string& key) const {
    return req.has_param(key) ? req.get_param_value(key) : "";
  }
  std::string Header(const std::string& key) const { return req.get_header_value(key); }

  // The request body as a JSON object; an empty body reads as {} when allowed.
  Json Body(bool allow_empty = false) const;

  void Reply(int status, const Json& data);  // {"data": data}
  void ReplyRaw(int status, const std::string& json_text);
  void ReplyError(const ApiError& error);
};

void WriteErrorEnvelope(httplib::Response& res, int status, const std::string& code,
                        const std::string& message, bool retryable, const std::string& trace_id,
                        const std::string& request_id);

// Typed field access on a JSON request object; wrong types are 400 INVALID_REQUEST.
std::optional<std::string> OptString(const Json& body, const char* key);
std::string ReqString(const Json& body, const char* key);
std::optional<int64_t> OptInt(const Json& body, const char* key);
std::optional<bool> OptBool(const Json& body, const char* key);

// Paging by offset for ordinary listings ("limit" 1..1000, opaque "cursor").
struct PageRequest {
  int64_t limit = 100;
  int64_t offset = 0;
};
// `offset_cursor` false leaves "cursor" to the caller (feed and snapshot cursors).
PageRequest ParsePage(const Call& call, int64_t default_limit = 100, bool offset_cursor = true);
// Trims the extra row fetched to detect more pages and writes {"data", "page"}.
void ReplyPage(Call& call, Json items, const PageRequest& page);

// Parses "If-Match: "7"" into 7; 428 when absent, 400 when malformed.
int64_t RequireIfMatch(const Call& call);

// Closes the connection of a request at once (used to cut bodies under test control).
void CutConnection(const httplib::Request& req);

}  // namespace tarnwell::refserver
