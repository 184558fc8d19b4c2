/*
 * Walks JSON text once from front to back and returns views of selected values without copying
 * them. RawPayloadsOfData steers a Walker through the top-level object and the "data" array; the
 * Walker moves one position forward and throws at the first mismatch. The views point into the
 * caller's document, which must outlive them and stay unchanged.
 */
#include "remote/raw_json.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tarnwell::remote {

namespace {

// A forward-only walker over JSON text that knows where each value starts and ends.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {
    // A leading UTF-8 byte order mark is three bytes long and is stepped over.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  char Peek() {
    SkipSpace();
    if (pos_ >= text_.size()) fail("unexpected end of JSON text");
    return text_[pos_];
  }

  void Expect(char c) {
    if (Peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  // Consumes `c` when it comes next.
  bool Accept(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // The decoded text of the string at the current position.
  std::string ReadString() {
    std::string_view raw = skipString();
    // The raw text includes both quotes, hence the two characters less. Without a backslash there
    // is nothing to decode.
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    return nlohmann::json::parse(raw).get<std::string>();
  }

  // The text of the value at the current position, which is consumed.
  std::string_view ReadValue() {
    // Leading space is skipped before the start is noted, so the returned text begins with the
    // value itself.
    SkipSpace();
    size_t start = pos_;
    skipValue();
    return text_.substr(start, pos_ - start);
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " at byte " + std::to_string(pos_));
  }

  std::string_view skipString() {
    size_t start = pos_;
    Expect('"');
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') break;
      // Steps over the escaped character so that \" does not end the string. If the text stops
      // there, the bounds check reports it in the next round.
      if (c == '\\') ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  void skipValue() {
    char c = Peek();
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      // An empty container must be handled first, as the loop below expects at least one element.
      if (Accept(close)) return;
      do {
        if (c == '{') {
          skipString();
          Expect(':');
        }
        skipValue();
      } while (Accept(','));
      Expect(close);
    } else {
      // Numbers and literals run to the next delimiter.
      size_t start = pos_;
      while (pos_ < text_.size() &&
             std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) {
        ++pos_;
      }
      // Catches a delimiter where a value belongs, as in [1,,2]. The token's spelling is not
      // checked otherwise.
      if (pos_ == start) fail("expected a value");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::optional<std::string_view>> RawPayloadsOfData(std::string_view document) {
  std::vector<std::optional<std::string_view>> payloads;
  Walker walker(document);
  walker.Expect('{');
  if (walker.Accept('}')) return payloads;
  do {
    std::string key = walker.ReadString();
    walker.Expect(':');
    if (key != "data") {
      walker.ReadValue();
      // In a do-while loop, continue jumps to the condition, so the comma after this value is
      // still consumed.
      continue;
    }
    // A repeated key replaces the earlier value, as in the decoded document.
    payloads.clear();
    // A "data" that is not an array is skipped and yields no payloads.
    if (walker.Peek() != '[') {
      walker.ReadValue();
      continue;
    }
    walker.Expect('[');
    if (walker.Accept(']')) continue;
    do {
      std::optional<std::string_view> payload;
      if (walker.Peek() != '{') {
        // Elements that are not objects still add an empty entry below, which keeps positions in
        // step with the array.
        walker.ReadValue();
      } else {
        walker.Expect('{');
        if (!walker.Accept('}')) {
          do {
            std::string member = walker.ReadString();
            walker.Expect(':');
            std::string_view value = walker.ReadValue();
            // The last of several payload members wins.
            if (member == "payload") payload = value;
          } while (walker.Accept(','));
          walker.Expect('}');
        }
      }
      payloads.push_back(payload);
    } while (walker.Accept(','));
    walker.Expect(']');
  } while (walker.Accept(','));
  // Text after the closing brace is not looked at, so a captured body may hold more.
  walker.Expect('}');
  return payloads;
}

}  // namespace tarnwell::remote
