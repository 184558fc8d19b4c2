// Client construction: the server address rules, the public share address and the token.
#include "remote/client.h"

#include <cctype>
#include <mutex>

#include "platform/ip_address.h"
#include "remote/transport.h"

namespace tarnwell::remote {

namespace {

// One text for all refusals in parseAddress, so the error neither repeats the input nor tells
// which rule it broke.
constexpr std::string_view kInvalidAddress = "invalid server address";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for bytes above 0x7f on some platforms.
std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result; input of nothing
// but white space gives an empty view.
std::string_view trimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Characters allowed in a registered host name (unreserved, sub-delims and "%").
bool isHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// `host` is what goes into request URLs, while `hostname` serves only the checks in New.
struct ParsedAddress {
  std::string scheme;    // lower case
  std::string host;      // authority without user information: host and optional ":port"
  std::string hostname;  // host without port and brackets, "%25" decoded to "%"
};

// Splits "scheme://authority[/][?query][#fragment]"; anything else is not a server address.
base::Result<ParsedAddress> parseAddress(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
      return base::Fail(std::string(kInvalidAddress));
  }
  // An address typed without a scheme fails further down: "localhost:8080" reads as scheme
  // "localhost", and what follows the colon lacks "//".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return base::Fail(std::string(kInvalidAddress));
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return base::Fail(std::string(kInvalidAddress));
  }
  ParsedAddress out;
  out.scheme = toLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return base::Fail(std::string(kInvalidAddress));
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information is refused rather than dropped, so a typed name or password never ends up in
  // BaseURL.
  if (authority.find('@') != std::string_view::npos)
    return base::Fail(std::string(kInvalidAddress));

  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  if (!path.empty() && path != "/") return base::Fail(std::string(kInvalidAddress));
  tail.remove_prefix(path.size());
  // A bare "?" is tolerated, a query with content is not. For the tail "?#", '#' is at 1, so the
  // query has length 0 and "#" remains for the next check.
  if (tail.starts_with("?")) {
    std::string_view query = tail.substr(
        1, tail.find('#') == std::string_view::npos ? std::string_view::npos : tail.find('#') - 1);
    if (!query.empty()) return base::Fail(std::string(kInvalidAddress));
    tail.remove_prefix(1 + query.size());
  }
  if (tail.starts_with("#") && tail.size() > 1) return base::Fail(std::string(kInvalidAddress));

  std::string_view host = authority;
  std::string_view port;
  // Colons inside the brackets belong to the address, so the port is looked for only after "]":
  // "[::1]:8443" gives host "::1" and port "8443".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(std::string(kInvalidAddress));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return base::Fail(std::string(kInvalidAddress));
    port = after.empty() ? after : after.substr(1);
    // The zone is cut off before the literal check: "fe80::1%25eth0" is tested as "fe80::1", and
    // the hostname becomes "fe80::1%eth0".
    std::string literal(host.substr(0, host.find('%')));
    if (!platform::IsIPv6Literal(literal)) return base::Fail(std::string(kInvalidAddress));
    out.hostname = std::string(host);
    size_t zone = out.hostname.find("%25");
    if (zone != std::string::npos) out.hostname.replace(zone, 3, "%");
  } else {
    // Splitting at the last colon also refuses an IPv6 address without brackets: "::1" leaves ":"
    // as host, and isHostChar rejects a colon.
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    for (char c : host) {
      if (!isHostChar(c)) return base::Fail(std::string(kInvalidAddress));
    }
    out.hostname = std::string(host);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return base::Fail(std::string(kInvalidAddress));
  }
  if (out.hostname.empty()) return base::Fail(std::string(kInvalidAddress));
  out.host = std::string(authority);
  return out;
}

bool isIPLiteral(const std::string& hostname) {
  return platform::IsIPv4Literal(hostname) || platform::IsIPv6Literal(hostname);
}

}  // namespace

base::Result<std::shared_ptr<Client>> Client::New(std::string_view address) {
  return New(address, ClientOptions{});
}

base::Result<std::shared_ptr<Client>> Client::New(std::string_view address,
                                                  const ClientOptions& options) {
  // Trimming must come first, because parseAddress refuses a space anywhere in the text.
  auto parsed = parseAddress(trimSpace(address));
  if (!parsed) return base::Fail(parsed.error());
  // The lower-case copy serves only the comparison below; the client keeps the host as typed.
  const std::string lower_host = toLower(parsed->hostname);
  const bool loopback =
      lower_host == "localhost" || lower_host == "127.0.0.1" || lower_host == "::1";
  if (!(parsed->scheme == "https" || (parsed->scheme == "http" && loopback))) {
    return base::Fail("HTTPS is required for remote servers");
  }
  // isHostChar admits "%", so a name such as "a%41.example" gets through parseAddress and is
  // stopped here.
  if (!isIPLiteral(parsed->hostname) && parsed->hostname.find('%') != std::string::npos) {
    return base::Fail("invalid server host");
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Client>(new Client(parsed->scheme, parsed->host, options));
}

Client::Client(std::string scheme, std::string host, const ClientOptions& options)
    : scheme_(std::move(scheme)),
      host_(std::move(host)),
      transport_(std::make_shared<Transport>(options)) {}

Client::~Client() = default;

// Both parts are const after construction, so this can be called from several threads without
// taking mu_.
std::string Client::BaseURL() const { return scheme_ + "://" + host_; }

// The token goes into the path unescaped. That works because only ASCII letters, digits, "-" and
// "_" are let through, so no "/", "?" or "%" can change the URL.
base::Result<std::string> Client::ShareURL(std::string_view token) const {
  if (token.empty()) return base::Fail("invalid public share token");
  for (char c : token) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return base::Fail("invalid public share token");
  }
  return BaseURL() + "/share/" + std::string(token);
}

// The token can be replaced while other threads use the client, so the write takes mu_
// exclusively.
void Client::SetAccessToken(std::string token) {
  std::unique_lock lock(mu_);
  access_ = std::move(token);
}

}  // namespace tarnwell::remote
