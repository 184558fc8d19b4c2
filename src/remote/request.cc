// Building and sending one request: path rules, fixed headers, bearer token, and one more
// attempt after a refused token was renewed.
#include <charconv>
#include <mutex>

#include "remote/client.h"
#include "remote/transport.h"

namespace tarnwell::remote {

namespace {

bool validAPIPath(std::string_view path) {
  if (!path.starts_with("/api/v1/") || path.find('#') != std::string_view::npos) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Spaces and bytes outside ASCII are escaped the way a URL carries them; escapes made by the
// endpoints stay as they are.
std::string escapeForURL(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte >= 0x80) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Hands a transfer a body that stays the caller's, so that it can be sent again.
class borrowedBody : public BodySource {
 public:
  explicit borrowedBody(BodySource& body) : body_(body) {}
  base::Result<size_t> Read(char* buffer, size_t size) override { return body_.Read(buffer, size); }
  int64_t Length() const override { return body_.Length(); }

 private:
  BodySource& body_;
};

std::string headerLine(const std::string& name, const std::string& value) {
  // curl drops "Name:" without a value; "Name;" sends it empty.
  return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

base::Result<std::unique_ptr<Response>> Client::request(const base::Context& ctx,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        std::unique_ptr<BodySource> body,
                                                        std::string_view content_type,
                                                        const Headers& extra, bool authenticated) {
  return sendRequest(ctx, method, path, std::move(body), content_type, extra, authenticated, true);
}

base::Result<std::unique_ptr<Response>> Client::sendRequest(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::unique_ptr<BodySource> body, std::string_view content_type, const Headers& extra,
    bool authenticated, bool renew) {
  if (!validAPIPath(path)) return base::Fail("invalid API path");
  if (!validMethod(method)) {
    return base::Fail(
        base::Error::Wrap(base::Error::New("invalid method"), "prepare HTTP request"));
  }
  OutgoingRequest out;
  out.method = std::string(method);
  out.url = BaseURL() + escapeForURL(path);

  Headers headers;
  if (!content_type.empty()) headers["Content-Type"].emplace_back(content_type);
  headers["X-Client-Platform"].emplace_back(kClientPlatform);
  headers["X-Client-Version"].emplace_back(kClientVersion);
  for (const auto& [name, values] : extra) {
    auto& target = headers[CanonicalHeaderKey(name)];
    target.insert(target.end(), values.begin(), values.end());
  }
  int64_t declared_length = -1;
  if (auto it = headers.find("Content-Length"); it != headers.end()) {
    const std::string text = it->second.empty() ? "" : it->second.front();
    const char* first = text.data() + (text.starts_with("+") ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), declared_length);
    if (ec != std::errc() || ptr != text.data() + text.size() || declared_length < 0 ||
        first == text.data() + text.size()) {
      return base::Fail("invalid request content length");
    }
    headers.erase(it);  // curl states the length itself
  }
  std::string token;
  TokenRenewalFunc renewal;
  if (authenticated) {
    {
      std::shared_lock lock(mu_);
      token = access_;
      if (renew) renewal = renew_;
    }
    if (token.empty()) return base::Fail("authentication required");
    headers["Authorization"] = {"Bearer " + token};
  }
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) {
      if (!validHeaderName(name) || !validHeaderValue(value)) {
        // Never let a value break the request apart; the value itself may be a secret.
        return base::Fail(
            base::Error::Wrap(base::Error::New("invalid header field value for \"" + name + "\""),
                              "send HTTP request"));
      }
      if (name != "Authorization") out.header_lines.push_back(headerLine(name, value));
    }
  }
  if (body != nullptr)
    out.declared_length = declared_length >= 0 ? declared_length : body->Length();

  for (bool first = true;; first = false) {
    OutgoingRequest attempt;
    attempt.method = out.method;
    attempt.url = out.url;
    attempt.header_lines = out.header_lines;
    if (authenticated)
      attempt.header_lines.push_back(headerLine("Authorization", "Bearer " + token));
    if (body != nullptr) {
      attempt.body = std::make_unique<borrowedBody>(*body);
      attempt.declared_length = out.declared_length;
    }
    auto transfer = std::make_unique<Transfer>(transport_, ctx);
    auto started = transfer->Start(std::move(attempt));
    if (!started) return base::Fail(base::Error::Wrap(started.error(), "send HTTP request"));
    noteServerDate(transfer->AllHeaders());
    auto response = std::make_unique<Response>(std::move(transfer));
    // A refused token (the server's clock may say it expired while ours does not) is renewed
    // once, whatever the clocks say, and the request sent again with the new one.
    if (!first || response->Status() != 401 || !renewal) return response;
    if (!renewal(ctx, token)) return response;  // the refusal stands
    std::string renewed;
    {
      std::shared_lock lock(mu_);
      renewed = access_;
    }
    if (renewed.empty() || renewed == token || !validHeaderValue(renewed)) return response;
    (void)DrainBody(*response, kMaxErrorBody);
    response.reset();  // the first attempt lets go of the body before it starts again
    if (body != nullptr && !body->Rewind()) {
      return base::Fail(base::Error::Wrap(base::Error::New("request body cannot be sent again"),
                                          "send HTTP request"));
    }
    token = std::move(renewed);
  }
}

}  // namespace tarnwell::remote
