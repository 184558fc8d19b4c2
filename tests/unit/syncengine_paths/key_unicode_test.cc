// The path key against our examples and against the Unicode data files themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/unicode.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine {
namespace {

std::string utf8(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

std::vector<uint32_t> codePoints(const std::string& hex_list) {
  std::vector<uint32_t> out;
  std::istringstream in(hex_list);
  std::string hex;
  while (in >> hex) out.push_back(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
  return out;
}

std::string utf8(const std::vector<uint32_t>& code_points) {
  std::string out;
  for (uint32_t c : code_points) out += utf8(c);
  return out;
}

std::vector<uint32_t> decode(std::string_view text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<uint8_t>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    uint32_t c = length == 1 ? lead : lead & (0xff >> (length + 1));
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += length;
  }
  return out;
}

// Full default case folding straight from CaseFolding.txt: the C and F lines, nothing else.
class ReferenceFolding {
 public:
  explicit ReferenceFolding(const char* file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream row(line);
      std::string field;
      while (std::getline(row, field, ';')) fields.push_back(field);
      if (fields.size() < 3) continue;
      std::string status = fields[1].substr(fields[1].find_first_not_of(' '));
      if (status != "C" && status != "F") continue;
      uint32_t source = codePoints(fields[0]).front();
      mapping_[source] = utf8(codePoints(fields[2]));
      lines_.push_back({source, mapping_[source]});
    }
  }
  std::string Fold(std::string_view text) const {
    std::string out;
    for (uint32_t c : decode(text)) {
      auto found = mapping_.find(c);
      out += found == mapping_.end() ? utf8(c) : found->second;
    }
    return out;
  }
  const std::vector<std::pair<uint32_t, std::string>>& Lines() const { return lines_; }

 private:
  std::unordered_map<uint32_t, std::string> mapping_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
};

const ReferenceFolding& folding() {
  static const ReferenceFolding instance(CASE_FOLDING_TXT);
  return instance;
}

TEST(KeyTest, FoldsCaseAndNormalisationAway) {
  EXPECT_EQ(Key("Stra\xc3\x9f"
                "e/\xc3\x84"
                "BC"),
            Key("STRASSE/\xc3\xa4"
                "bc"));
  EXPECT_EQ(Key("Stra\xc3\x9f"
                "e"),
            "strasse");
  EXPECT_EQ(Key("Cafe\xcc\x81/X"), Key("CAF\xc3\x89/x"));  // decomposed and composed
  EXPECT_EQ(Key("Reports/2024/Summary.XLSX"), "reports/2024/summary.xlsx");
  EXPECT_EQ(Key(""), "");
  // Folding to a non-NFC sequence is kept as folded: ǰ becomes j + combining caron.
  EXPECT_EQ(Key("\xc7\xb0"), "j\xcc\x8c");
  // No Turkic mappings: dotted capital I folds to i + combining dot, I folds to i.
  EXPECT_EQ(Key("\xc4\xb0I"), "i\xcc\x87i");
  // Text that is not UTF-8 is its own key, so it never collides with a real name.
  EXPECT_EQ(Key("A\xff"), "A\xff");
}

TEST(KeyTest, AgreesWithEveryFullCaseFoldingLine) {
  const auto& lines = folding().Lines();
  ASSERT_GT(lines.size(), 1400u) << "CaseFolding.txt not read";
  std::string all;
  for (const auto& [source, folded] : lines) {
    std::string text = utf8(source);
    all += text;
    // A few sources are not NFC (the Kelvin and Ångström signs); their key folds their NFC form.
    std::string expected = folding().Fold(*base::ToNFC(text));
    EXPECT_EQ(Key(text), expected) << std::hex << "U+" << source;
    if (*base::IsNFC(text)) {
      EXPECT_EQ(Key(text), folded) << std::hex << "U+" << source;
    }
  }
  EXPECT_EQ(Key(all), folding().Fold(*base::ToNFC(all)));
}

TEST(KeyTest, AgreesWithTheNormalizationTestColumns) {
  std::ifstream in(NORMALIZATION_TEST_TXT);
  ASSERT_TRUE(in.good());
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<std::string> columns;
    std::istringstream row(line);
    std::string field;
    while (columns.size() < 5 && std::getline(row, field, ';')) columns.push_back(field);
    ASSERT_EQ(columns.size(), 5u) << line;
    // c2 is the NFC of c1, c2 and c3; every one of them has the key of c2.
    std::string source = utf8(codePoints(columns[0]));
    std::string nfc = utf8(codePoints(columns[1]));
    std::string nfd = utf8(codePoints(columns[2]));
    std::string expected = folding().Fold(nfc);
    ASSERT_EQ(Key(source), expected) << line;
    ASSERT_EQ(Key(nfc), expected) << line;
    ASSERT_EQ(Key(nfd), expected) << line;
    ++checked;
  }
  EXPECT_GT(checked, 18000u);
}

}  // namespace
}  // namespace tarnwell::syncengine
