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
