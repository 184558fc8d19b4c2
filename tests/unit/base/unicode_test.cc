#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace tarnwell::base {
namespace {

TEST(UnicodeTest, NormalisationFoldingUpperAndLength) {
  const std::string nfd = "e\xCC\x81";  // e + combining acute
  const std::string nfc = "\xC3\xA9";   // é
  EXPECT_EQ(IsNFC(nfd), false);
  EXPECT_EQ(IsNFC(nfc), true);
  EXPECT_EQ(ToNFC(nfd), nfc);
  EXPECT_EQ(FoldCase("Stra\xC3\x9F"
                     "E"),
            "strasse");  // ß folds to ss in full folding
  EXPECT_EQ(SimpleUpper("stra\xC3\x9F"
                        "e"),
            "STRA\xC3\x9F"
            "E");                                   // simple mapping keeps ß
  EXPECT_EQ(UTF16Length("a\xF0\x9F\x98\x80"), 3u);  // a + one astral code point
  for (const char* bad : {"\xff", "\xC3", "\xED\xA0\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad));
    EXPECT_FALSE(ToNFC(bad));
    EXPECT_FALSE(FoldCase(bad));
    EXPECT_FALSE(UTF16Length(bad));
  }
}

TEST(UnicodeTest, AsciiIsItsOwnNFCAndFoldsOnlyCapitals) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  std::string folded = all, upper = all;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(IsNFC(all), true);
  EXPECT_EQ(ToNFC(all), all);
  EXPECT_EQ(FoldCase(all), folded);
  EXPECT_EQ(SimpleUpper(all), upper);
  EXPECT_EQ(UTF16Length(all), all.size());
  // One byte above ASCII and the text is ICU's again.
  struct nonAscii {
    std::string text, nfc, folded, upper;
    size_t units;
  };
  for (const nonAscii& each :
       std::vector<nonAscii>{// Kelvin sign: NFC gives K, folds to k, is upper case already
                             {"A\xE2\x84\xAA", "AK", "ak", "A\xE2\x84\xAA", 2},
                             {"Dir/E\xCC\x81", "Dir/\xC3\x89", "dir/e\xCC\x81", "DIR/E\xCC\x81", 6},
                             {"\u00E4bC", "\u00E4bC", "\u00E4bc", "\u00C4BC", 3}}) {
    EXPECT_EQ(IsNFC(each.text), each.text == each.nfc) << each.text;
    EXPECT_EQ(ToNFC(each.text), each.nfc) << each.text;
    EXPECT_EQ(FoldCase(each.text), each.folded) << each.text;
    EXPECT_EQ(SimpleUpper(each.text), each.upper) << each.text;
    EXPECT_EQ(UTF16Length(each.text), each.units) << each.text;
  }
}

}  // namespace
}  // namespace tarnwell::base

namespace tarnwell::base {
namespace {

TEST(UnicodeTest, TrimCountAndControlCharacters) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0"
                      "a b\xE3\x80\x80\n"),
            "a b");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"
                      "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(CodePointCount("a\xF0\x9F\x98\x80\xC3\xA9"), 3u);
  EXPECT_FALSE(CodePointCount("\xff"));
  EXPECT_TRUE(HasControlCharacter("a\tb"));
  EXPECT_TRUE(HasControlCharacter("a\xC2\x85"));  // U+0085
  EXPECT_TRUE(HasControlCharacter("\x7f"));
  EXPECT_FALSE(HasControlCharacter("a\xC2\xA0\xC2\xAD"));  // U+00A0, U+00AD
}

}  // namespace
}  // namespace tarnwell::base
