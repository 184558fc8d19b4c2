// Which names may exist locally, and which the scan skips.
#include <gtest/gtest.h>

#include "syncengine/paths.h"

namespace tarnwell::syncengine {
namespace {

// Pins which names ValidName accepts, which error each other name gets, and which local entries
// IgnoreLocal skips. The NameCase table runs through one parameterised test, where an empty error
// means the name must pass. A name that breaks two rules expects the error of the check that runs
// first: normalisation, then length and last character, then reserved characters, then device
// names.
constexpr char kNotNFC[] = "file name is empty, relative, or not NFC-normalized";
constexpr char kLength[] =
    "file name exceeds Windows component limit or has a trailing space or period";
constexpr char kCharacter[] = "file name contains a Windows-reserved character";
constexpr char kDevice[] = "file name is reserved by Windows";

// Repeats a whole UTF-8 sequence, so `times` counts characters, not bytes: 255 of a three-byte
// character make 765 bytes.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

struct NameCase {
  // A std::string rather than a C string, so that a case can carry an embedded NUL, as the
  // three-byte "a\0b" does.
  std::string name;
  std::string error;  // empty when the name is valid
};

class ValidNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ValidNameTest, AppliesTheChecksInOrder) {
  auto result = ValidName(GetParam().name);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().Text();
  } else {
    // Has to be an ASSERT: the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), GetParam().error);
  }
}

const std::string kEmoji = "\xf0\x9f\x98\x80";  // outside the BMP: two UTF-16 units

// The length limit of 255 counts UTF-16 units: 127 emoji are 254 units and pass, 128 are 256 and
// fail, while 255 three-byte characters pass despite their 765 bytes. "..." gets past the first
// check, unlike "." and "..", and fails on its last period.
INSTANTIATE_TEST_SUITE_P(
    Names, ValidNameTest,
    ::testing::Values(
        NameCase{"a.b", ""}, NameCase{"report 2024.xlsx", ""}, NameCase{".hidden", ""},
        NameCase{"\xc3\xa9t\xc3\xa9", ""},  // composed é
        NameCase{"", kNotNFC}, NameCase{".", kNotNFC}, NameCase{"..", kNotNFC},
        NameCase{"e\xcc\x81", kNotNFC},  // e + combining acute
        NameCase{"\xff", kNotNFC},       // not UTF-8
        NameCase{repeat("a", 255), ""}, NameCase{repeat("a", 256), kLength},
        NameCase{repeat("\xe4\xb8\xad", 255), ""}, NameCase{repeat(kEmoji, 127), ""},
        NameCase{repeat(kEmoji, 128), kLength}, NameCase{"a.", kLength}, NameCase{"a ", kLength},
        NameCase{"...", kLength},
        // Length and trailing characters are checked before reserved characters and devices.
        NameCase{"a<.", kLength}, NameCase{"CON.", kLength}, NameCase{repeat("<", 256), kLength},
        NameCase{"a\tb", kCharacter}, NameCase{std::string("a\0b", 3), kCharacter},
        NameCase{"\x1f", kCharacter}, NameCase{"a<b", kCharacter}, NameCase{"a>b", kCharacter},
        NameCase{"a:b", kCharacter}, NameCase{"a\"b", kCharacter}, NameCase{"a/b", kCharacter},
        NameCase{"a\\b", kCharacter}, NameCase{"a|b", kCharacter}, NameCase{"a?b", kCharacter},
        NameCase{"a*b", kCharacter}, NameCase{"a\x7f", ""}, NameCase{"con", kDevice},
        NameCase{"CON.txt", kDevice}, NameCase{"Aux.txt", kDevice}, NameCase{"nul.tar.gz", kDevice},
        NameCase{"prn", kDevice}, NameCase{"com1", kDevice}, NameCase{"LPT9.log", kDevice},
        NameCase{"Com1.tar.gz", kDevice}, NameCase{"lpt\xc2\xb3", kDevice},
        NameCase{"COM\xc2\xb9", kDevice}, NameCase{"com\xc2\xb2.x", kDevice}, NameCase{"COM0", ""},
        NameCase{"LPT10", ""}, NameCase{"COM\xe2\x81\xb4", ""},  // superscript four
        NameCase{"CONSOLE", ""}, NameCase{"CON_x", ""}, NameCase{".con", ""}, NameCase{"con x", ""},
        NameCase{"AUX1", ""}));

// The "~$" and ".tarnwell-" prefixes match by exact case, while Thumbs.db and .DS_Store match as
// whole names in either case.
TEST(IgnoreLocalTest, SkipsOfficeLocksOwnFilesAndShellDroppings) {
  for (const char* ignored : {"~$report.docx", "~$", ".tarnwell-recovery-1", ".tarnwell-x.part",
                              "Thumbs.db", "thumbs.db", "THUMBS.DB", ".DS_Store", ".ds_store"}) {
    EXPECT_TRUE(IgnoreLocal(ignored)) << ignored;
  }
  // "a/Thumbs.db" is kept because the whole argument is compared; a path is not cut down to its
  // last component.
  for (const char* kept : {"~report.docx", "$~x", "thumbs.db.bak", "a/Thumbs.db", ".TARNWELL-x",
                           ".tarnwell", "x.tarnwell-y", "Thumbs.db ", ".DS_Store2", ""}) {
    EXPECT_FALSE(IgnoreLocal(kept)) << kept;
  }
}

}  // namespace
}  // namespace tarnwell::syncengine
