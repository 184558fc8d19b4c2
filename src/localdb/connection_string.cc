/*
 * Builds the URI by pure string work, first the path and then one query parameter per entry of
 * kConnectionSettings, in array order. Path and query go through different escaping rules, because
 * a space is "%20" in the first and "+" in the second.
 */
#include "localdb/connection_string.h"

#include <cctype>
#include <string_view>

namespace tarnwell::localdb {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }

// The byte has to arrive unsigned: a negative char shifted right would index outside kHexDigits.
void appendPercent(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

// Characters a URI path may carry as they are.
bool keptInPath(char c) {
  return isAsciiAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// Form encoding of a query value: space becomes "+", the unreserved characters stay.
void appendFormEncoded(std::string& out, std::string_view text) {
  for (char c : text) {
    if (isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
}

}  // namespace

std::string ConnectionString(std::string_view absolute_path) {
  std::string path(absolute_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') path = "/" + path;

  std::string uri = "file://";
  for (char c : path) {
    if (keptInPath(c)) {
      uri += c;
    } else {
      appendPercent(uri, static_cast<unsigned char>(c));
    }
  }
  uri += '?';
  bool first = true;
  for (const ConnectionSetting& setting : kConnectionSettings) {
    if (!first) uri += '&';
    first = false;
    uri += "_pragma=";
    // The parentheses are escaped along with the rest, so foreign_keys with value 1 becomes
    // "_pragma=foreign_keys%281%29".
    std::string value(setting.name);
    value += '(';
    value += setting.value;
    value += ')';
    appendFormEncoded(uri, value);
  }
  return uri;
}

}  // namespace tarnwell::localdb
