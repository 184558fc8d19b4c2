// NFC and full case folding against the Unicode Character Database's own files. On Linux the
// answers are ICU's; the Windows build answers from its generated tables, compiled by another
// compiler, and is held to the same files under Wine.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace tarnwell::base {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::vector<char32_t> codePoints(const std::string& hex_list) {
  std::vector<char32_t> out;
  std::istringstream in(hex_list);
  std::string hex;
  while (in >> hex) out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return out;
}

std::string utf8(const std::vector<char32_t>& code_points) {
  std::string out;
  for (char32_t c : code_points) out += utf8(c);
  return out;
}

// The fields of each data line (comments, blank lines and "@Part" headings skipped).
std::vector<std::vector<std::string>> dataLines(const char* path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::vector<std::string>> lines;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find(';') == std::string::npos || line[0] == '@') continue;
    std::vector<std::string> fields;
    std::istringstream row(line);
    std::string field;
    while (std::getline(row, field, ';')) fields.push_back(field);
    lines.push_back(std::move(fields));
  }
  return lines;
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string hex(char32_t c) {
  std::ostringstream out;
  out << std::hex << std::uppercase << static_cast<uint32_t>(c);
  return out.str();
}

// Keeps the first few failures, so a broken table does not flood the log.
class Failures {
 public:
  void Add(const std::string& what) {
    if (++count_ <= 10) text_ += "\n  " + what;
  }
  size_t Count() const { return count_; }
  const std::string& Text() const { return text_; }

 private:
  size_t count_ = 0;
  std::string text_;
};

TEST(UnicodeConformanceTest, NFCOfNormalizationTestColumns) {
  auto lines = dataLines(NORMALIZATION_TEST_TXT);
  ASSERT_GT(lines.size(), 18000u);
  Failures failures;
  // The code points of the file's "@Part1" section; every other one is its own NFC.
  std::set<char32_t> listed;
  for (const auto& fields : lines) {
    ASSERT_GE(fields.size(), 5u);
    std::vector<std::string> c;
    for (size_t i = 0; i < 5; ++i) c.push_back(utf8(codePoints(fields[i])));
    // NFC(c1) = NFC(c2) = NFC(c3) = c2, and NFC(c4) = NFC(c5) = c4.
    for (size_t i : {0, 1, 2}) {
      if (ToNFC(c[i]) != c[1]) failures.Add("NFC of " + fields[i] + " is not " + fields[1]);
    }
    for (size_t i : {3, 4}) {
      if (ToNFC(c[i]) != c[3]) failures.Add("NFC of " + fields[i] + " is not " + fields[3]);
    }
    if (IsNFC(c[1]) != true) failures.Add(fields[1] + " is not found NFC");
    if (auto single = codePoints(fields[0]); single.size() == 1) listed.insert(single[0]);
  }
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isSurrogate(c) || listed.contains(c)) continue;
    if (ToNFC(utf8(c)) != utf8(c)) failures.Add("NFC changes unlisted " + hex(c));
  }
  EXPECT_EQ(failures.Count(), 0u) << failures.Text();
}

TEST(UnicodeConformanceTest, FullFoldingOfCaseFoldingLines) {
  auto lines = dataLines(CASE_FOLDING_TXT);
  ASSERT_GT(lines.size(), 1400u);
  Failures failures;
  std::set<char32_t> listed;  // every other code point folds to itself
  for (const auto& fields : lines) {
    ASSERT_GE(fields.size(), 3u);
    char32_t source = codePoints(fields[0]).front();
    listed.insert(source);
    std::string status = fields[1].substr(fields[1].find_first_not_of(' '));
    // Full default folding: the common and full mappings, not the simple or Turkic ones.
    if (status != "C" && status != "F") continue;
    if (FoldCase(utf8(source)) != utf8(codePoints(fields[2]))) {
      failures.Add("folding of " + fields[0] + " is not " + fields[2]);
    }
  }
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isSurrogate(c) || listed.contains(c)) continue;
    if (FoldCase(utf8(c)) != utf8(c)) failures.Add("folding changes unlisted " + hex(c));
  }
  EXPECT_EQ(failures.Count(), 0u) << failures.Text();
}

}  // namespace
}  // namespace tarnwell::base
