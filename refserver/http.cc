/*
 * Turns raw httplib requests into checked values and writes the JSON answers. Handlers read input
 * through Call::Body and the typed field readers, which throw ApiError on bad input; ReplyError
 * gives such an error the common envelope. Paging is split in two: ParsePage reads limit and
 * cursor, the handler fetches one row too many, and ReplyPage trims it and issues the next cursor.
 * CutConnection stands apart and works on the process's open sockets.
 */
#include "http.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnwell::refserver {

ApiError BadRequest(const std::string& message) {
  return ApiError(400, "INVALID_REQUEST", message);
}

ApiError NotFound(const std::string& what) {
  return ApiError(404, "NOT_FOUND", what + " not found");
}

Json Call::Body(bool allow_empty) const {
  // Exactly 1,048,576 bytes still pass; one more gives 413. The size is tested before parsing, so
  // an oversized body is never parsed.
  if (req.body.size() > 1024 * 1024) {
    throw ApiError(413, "PAYLOAD_TOO_LARGE", "request body exceeds 1 MiB");
  }
  // A body of whitespace alone counts as empty.
  if (req.body.empty() || req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (allow_empty) return Json::object();
    throw BadRequest("request body must be a JSON object");
  }
  // With exceptions turned off, the parser reports bad syntax as a discarded value, which becomes
  // a 400 instead of a library exception.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) throw ApiError(400, "INVALID_JSON", "request body is not valid JSON");
  if (!body.is_object()) throw BadRequest("request body must be a JSON object");
  return body;
}

void Call::Reply(int status, const Json& data) {
  Json envelope = {{"data", data}};
  // The replace handler swaps invalid UTF-8, for example in a stored name, for U+FFFD. The default
  // handler would throw while the answer is being written.
  ReplyRaw(status, envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Call::ReplyRaw(int status, const std::string& json_text) {
  res.status = status;
  res.set_content(json_text, "application/json; charset=utf-8");
}

void Call::ReplyError(const ApiError& error) {
  WriteErrorEnvelope(res, error.status, error.code, error.what(), error.retryable, trace_id,
                     request_id);
}

void WriteErrorEnvelope(httplib::Response& res, int status, const std::string& code,
                        const std::string& message, bool retryable, const std::string& trace_id,
                        const std::string& request_id) {
  Json envelope = {{"error",
                    {{"code", code},
                     {"message", message},
                     {"retryable", retryable},
                     {"trace_id", trace_id},
                     {"request_id", request_id}}}};
  res.status = status;
  res.set_content(envelope.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

// An explicit null reads the same as a missing field, here and in the other optional readers, so
// callers cannot tell the two apart.
std::optional<std::string> OptString(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadRequest(std::string("field \"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Only absence is refused: an empty string passes, so callers needing text must check for it.
std::string ReqString(const Json& body, const char* key) {
  auto value = OptString(body, key);
  if (!value) throw BadRequest(std::string("field \"") + key + "\" is required");
  return *value;
}

std::optional<int64_t> OptInt(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Some clients write whole numbers with a fraction part: 3.0 is taken as 3, while 3.5 falls
  // through to the error.
  if (it->is_number_float()) {
    double value = it->get<double>();
    if (value == static_cast<double>(static_cast<int64_t>(value))) {
      return static_cast<int64_t>(value);
    }
  }
  throw BadRequest(std::string("field \"") + key + "\" must be an integer");
}

std::optional<bool> OptBool(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) throw BadRequest(std::string("field \"") + key + "\" must be a boolean");
  return it->get<bool>();
}

namespace {

std::optional<int64_t> ParseDecimal(const std::string& text) {
  // Eighteen digits at most reach 999,999,999,999,999,999, which fits in int64_t, so the loop
  // cannot overflow. Signs and spaces are refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

PageRequest ParsePage(const Call& call, int64_t default_limit, bool offset_cursor) {
  PageRequest page;
  page.limit = default_limit;
  // A limit that is present but empty fails to parse and gives 400; only a missing one takes the
  // default, which is not range-checked.
  if (call.req.has_param("limit")) {
    auto limit = ParseDecimal(call.Query("limit"));
    if (!limit || *limit < 1 || *limit > 1000) {
      throw BadRequest("\"limit\" must be a number from 1 to 1000");
    }
    page.limit = *limit;
  }
  std::string cursor = call.Query("cursor");
  if (offset_cursor && !cursor.empty()) {
    // The cursor is the letter p followed by the row offset, as ReplyPage writes it: p200 resumes
    // at row 200, and p alone is refused.
    auto offset =
        cursor.size() > 1 && cursor[0] == 'p' ? ParseDecimal(cursor.substr(1)) : std::nullopt;
    if (!offset) throw ApiError(400, "INVALID_CURSOR", "unknown cursor");
    page.offset = *offset;
  }
  return page;
}

void ReplyPage(Call& call, Json items, const PageRequest& page) {
  // Relies on the query having asked for limit + 1 rows. With limit 100 and offset 200, 101 rows
  // are cut to 100 and the cursor is p300; 100 rows or fewer mean the last page and an empty
  // cursor.
  bool has_more = static_cast<int64_t>(items.size()) > page.limit;
  if (has_more) items.erase(items.begin() + page.limit, items.end());
  std::string next = has_more ? "p" + std::to_string(page.offset + page.limit) : "";
  Json out = {{"data", std::move(items)},
              {"page", {{"next_cursor", next}, {"has_more", has_more}}}};
  call.ReplyRaw(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

int64_t RequireIfMatch(const Call& call) {
  if (!call.req.has_header("If-Match")) {
    throw ApiError(428, "PRECONDITION_REQUIRED", "If-Match with the lock version is required");
  }
  std::string value = call.Header("If-Match");
  // Quotes are optional, so "7" and a bare 7 both give 7. The length test keeps a lone quote from
  // counting as a pair, and a weak tag such as W/"7" ends in the 400 below.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  auto version = ParseDecimal(value);
  if (!version) throw BadRequest("If-Match must be a quoted lock version");
  return *version;
}

void CutConnection(const httplib::Request& req) {
  // The handler has no access to its socket: find it among our descriptors by its two ports.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also the entries "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    // Descriptors that are not sockets fail here, and listening sockets fail the next call because
    // they have no peer.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    auto port_of = [](const sockaddr_storage& addr) -> int {
      if (addr.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
      }
      if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
      }
      return -1;
    };
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      // Shutdown ends traffic both ways but leaves the descriptor open for its owner in httplib to
      // close. Closing it here could hit a reused number later.
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

}  // namespace tarnwell::refserver
