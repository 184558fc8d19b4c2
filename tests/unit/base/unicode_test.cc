#include "base/unicode.h"

#include <gtest/gtest.h>

namespace tarnwell::base {
namespace {

TEST(UnicodeTest, NormalisationFoldingUpperAndLength) {
  const std::string nfd = "e\xCC\x81";  // e + combining acute
  const std::string nfc = "\xC3\xA9";   // é
  EXPECT_EQ(IsNFC(nfd), false);
  EXPECT_EQ(IsNFC(nfc), true);
  EXPECT_EQ(ToNFC(nfd), nfc);
  EXPECT_EQ(FoldCase("Stra\xC3\x9F" "E"), "strasse");  // ß folds to ss in full folding
  EXPECT_EQ(SimpleUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");  // simple mapping keeps ß
  EXPECT_EQ(UTF16Length("a\xF0\x9F\x98\x80"), 3u);  // a + one astral code point
  for (const char* bad : {"\xff", "\xC3", "\xED\xA0\x80"}) {
    EXPECT_FALSE(ValidUTF8(bad));
    EXPECT_FALSE(ToNFC(bad));
    EXPECT_FALSE(FoldCase(bad));
    EXPECT_FALSE(UTF16Length(bad));
  }
}

}  // namespace
}  // namespace tarnwell::base

namespace tarnwell::base {
namespace {

TEST(UnicodeTest, TrimCountAndControlCharacters) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0" "a b\xE3\x80\x80\n"), "a b");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(CodePointCount("a\xF0\x9F\x98\x80\xC3\xA9"), 3u);
  EXPECT_FALSE(CodePointCount("\xff"));
  EXPECT_TRUE(HasControlCharacter("a\tb"));
  EXPECT_TRUE(HasControlCharacter("a\xC2\x85"));   // U+0085
  EXPECT_TRUE(HasControlCharacter("\x7f"));
  EXPECT_FALSE(HasControlCharacter("a\xC2\xA0\xC2\xAD"));  // U+00A0, U+00AD
}

}  // namespace
}  // namespace tarnwell::base
