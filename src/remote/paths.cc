// Escaping of path segments, listing queries and lock-version headers.
#include <algorithm>
#include <cctype>
#include <string>

#include "remote/client.h"

namespace tarnwell::remote {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

void appendEscaped(std::string& out, char c) {
  auto byte = static_cast<unsigned char>(c);
  out += '%';
  // The high four bits come first: '/' is 0x2F and becomes "%2F".
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9".
std::string escapeSegment(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    // Inside one segment these reserved characters are harmless; "/", ";", "," and "?" are not.
    bool keep =
        isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& values) {
  auto sorted = values;
  // Sorting by key makes the query independent of the caller's order, while the stable sort keeps
  // repeated keys in the order given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : sorted) {
    // The question mark is part of the result, so an empty list yields an empty string that can be
    // appended to a path. The pairs b=2 and a="x y" give "?a=x+y&b=2".
    out += out.empty() ? '?' : '&';
    for (const std::string* text : {&key, &value}) {
      for (char c : *text) {
        if (isUnreserved(c)) {
          out += c;
        } else if (c == ' ') {
          out += '+';
        } else {
          appendEscaped(out, c);
        }
      }
      if (text == &key) out += '=';
    }
  }
  return out;
}

// Version 7 becomes "7" with the quotes included, the form of an entity tag.
std::string quotedLockVersion(int64_t lock_version) {
  return "\"" + std::to_string(lock_version) + "\"";
}

}  // namespace tarnwell::remote
