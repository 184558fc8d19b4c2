// The Unicode functions on the generated tables (ucd::, what the Windows build uses) against ICU
// (base::, the Linux build's): path keys must be identical on both platforms, so every code
// point is compared, not a sample.
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/ucd.h"
#include "base/ucd_tables.h"
#include "base/unicode.h"

namespace tarnwell::base {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

std::string utf8(char32_t c) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  return out;
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string hex(std::string_view text) {
  std::ostringstream out;
  for (unsigned char c : text) out << (out.tellp() > 0 ? " " : "") << std::hex << int{c};
  return out.str();
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Both sides answer from the same Unicode version on this machine. Were they to differ, only
// the code points that both versions assign would be compared.
struct Versions {
  UVersionInfo icu{}, tables{};
  bool same = false;
};

const Versions& versions() {
  static const Versions v = [] {
    Versions out;
    u_getUnicodeVersion(out.icu);
    u_versionFromString(out.tables, std::string(ucd::Version()).c_str());
    out.same = std::equal(std::begin(out.icu), std::begin(out.icu) + 3, std::begin(out.tables));
    return out;
  }();
  return v;
}

bool bothDefine(char32_t c) {
  if (isSurrogate(c)) return false;
  if (versions().same) return true;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  const uint8_t* tables = versions().tables;
  // Assigned by ICU's data, and no later than the tables' version.
  return age[0] != 0 && !std::lexicographical_compare(tables, tables + 4, age, age + 4);
}

std::optional<std::string> key(decltype(&ToNFC) nfc, decltype(&FoldCase) fold,
                               std::string_view text) {
  auto composed = nfc(text);
  if (!composed) return std::nullopt;
  return fold(*composed);
}

// Every function of unicode.h on one text, both ways; the names of those that differ.
std::vector<std::string> differences(const std::string& text) {
  std::vector<std::string> out;
  auto check = [&](const char* name, const auto& icu, const auto& tables) {
    if (icu != tables) out.push_back(name);
  };
  check("ValidUTF8", ValidUTF8(text), ucd::ValidUTF8(text));
  check("IsNFC", IsNFC(text), ucd::IsNFC(text));
  check("ToNFC", ToNFC(text), ucd::ToNFC(text));
  check("FoldCase", FoldCase(text), ucd::FoldCase(text));
  check("SimpleUpper", SimpleUpper(text), ucd::SimpleUpper(text));
  check("UTF16Length", UTF16Length(text), ucd::UTF16Length(text));
  check("CodePointCount", CodePointCount(text), ucd::CodePointCount(text));
  check("HasControlCharacter", HasControlCharacter(text), ucd::HasControlCharacter(text));
  check("path key", key(&ToNFC, &FoldCase, text), key(&ucd::ToNFC, &ucd::FoldCase, text));
  for (const std::string& framed : {text + "x", "x" + text, " " + text + " "}) {
    check("TrimSpace", TrimSpace(framed), ucd::TrimSpace(framed));
  }
  return out;
}

// Only what composition changes: the NFC test, the NFC form and the path key.
std::vector<std::string> normalisationDifferences(const std::string& text) {
  std::vector<std::string> out;
  if (IsNFC(text) != ucd::IsNFC(text)) out.push_back("IsNFC");
  if (ToNFC(text) != ucd::ToNFC(text)) out.push_back("ToNFC");
  if (key(&ToNFC, &FoldCase, text) != key(&ucd::ToNFC, &ucd::FoldCase, text)) {
    out.push_back("path key");
  }
  return out;
}

// Collects what differs and reports the first few, so a broken table does not flood the log.
class Mismatches {
 public:
  void Check(const std::string& text) { record(text, differences(text)); }
  void CheckNormalisation(const std::string& text) { record(text, normalisationDifferences(text)); }
  size_t Checked() const { return checked_; }
  size_t Count() const { return count_; }
  std::string Report() const { return report_.str(); }

 private:
  void record(const std::string& text, const std::vector<std::string>& names) {
    ++checked_;
    for (const std::string& name : names) {
      if (++count_ <= 20) report_ << "\n  " << name << " of [" << hex(text) << "]";
    }
  }

  size_t checked_ = 0, count_ = 0;
  std::ostringstream report_;
};

TEST(UnicodeTablesTest, VersionOfTheTables) {
  std::string icu(U_MAX_VERSION_STRING_LENGTH, '\0');
  u_versionToString(versions().icu, icu.data());
  icu.resize(icu.find('\0'));
  RecordProperty("icu_unicode_version", icu);
  RecordProperty("tables_unicode_version", std::string(ucd::Version()));
  EXPECT_FALSE(ucd::Version().empty());
  if (!versions().same) {
    std::cout << "ICU has Unicode " << icu << ", the tables " << ucd::Version()
              << ": only code points both assign are compared\n";
  }
}

TEST(UnicodeTablesTest, EveryCodePointAlike) {
  Mismatches mismatches;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (bothDefine(c)) mismatches.Check(utf8(c));
  }
  EXPECT_GT(mismatches.Checked(), versions().same ? 1111000u : 280000u);
  EXPECT_EQ(mismatches.Count(), 0u) << mismatches.Report();
}

// Composition: the decomposed form of every code point, its marks in reverse order, and every
// character that starts a composition (or is a composite, Hangul syllables aside: their
// arithmetic is covered by the decomposed forms) followed by every character that can end one,
// alone and behind marks of several classes (some block the composition, some do not).
TEST(UnicodeTablesTest, CompositionSequencesAlike) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::set<char32_t> firsts, seconds;
  Mismatches mismatches;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (!bothDefine(c)) continue;
    icu::UnicodeString raw;
    if (nfc->getRawDecomposition(static_cast<UChar32>(c), raw) && raw.countChar32() == 2) {
      firsts.insert(static_cast<char32_t>(raw.char32At(0)));
      if (c < 0xAC00 || c > 0xD7A3) firsts.insert(c);
      seconds.insert(static_cast<char32_t>(raw.char32At(raw.moveIndex32(0, 1))));
    }
    icu::UnicodeString decomposed =
        nfd->normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
    if (decomposed.countChar32() < 2) continue;
    mismatches.CheckNormalisation(utf8(decomposed));
    icu::UnicodeString reversed(decomposed.char32At(0));
    for (int32_t i = decomposed.length(); i > decomposed.moveIndex32(0, 1);) {
      i = decomposed.moveIndex32(i, -1);
      reversed.append(decomposed.char32At(i));
    }
    mismatches.CheckNormalisation(utf8(reversed));
  }
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_GT(firsts.size(), 900u);
  EXPECT_GT(seconds.size(), 50u);
  // Marks of classes 1, 7, 220, 230 and 240, and a starter.
  const std::vector<std::string> between = {"",          utf8(0x334), utf8(0x93C), utf8(0x323),
                                            utf8(0x301), utf8(0x345), "A"};
  for (char32_t first : firsts) {
    for (char32_t second : seconds) {
      for (const std::string& mark : between) {
        mismatches.CheckNormalisation(utf8(first) + mark + utf8(second));
      }
    }
  }
  EXPECT_EQ(mismatches.Count(), 0u) << mismatches.Report();
}

// Canonical ordering: every code point that has a combining class, by ICU or by the tables,
// before and after a mark of each class in use, behind a letter that composes with nothing.
TEST(UnicodeTablesTest, CanonicalOrderingAlike) {
  std::map<uint8_t, char32_t> mark_of_class;
  std::set<char32_t> classed;
  for (char32_t c = 0; c <= kLastCodePoint; ++c) {
    if (!bothDefine(c)) continue;
    if (uint8_t ccc = u_getCombiningClass(static_cast<UChar32>(c)); ccc != 0) {
      classed.insert(c);
      mark_of_class.emplace(ccc, c);
    }
  }
  for (const ucd::CombiningClassRange& range : ucd::kCombiningClasses) {
    for (char32_t c = range.first; c <= range.last; ++c) classed.insert(c);
  }
  EXPECT_GT(mark_of_class.size(), 50u);
  Mismatches mismatches;
  for (char32_t c : classed) {
    for (const auto& [ccc, mark] : mark_of_class) {
      mismatches.CheckNormalisation("q" + utf8(mark) + utf8(c));
      mismatches.CheckNormalisation("q" + utf8(c) + utf8(mark));
    }
  }
  EXPECT_EQ(mismatches.Count(), 0u) << mismatches.Report();
}

TEST(UnicodeTablesTest, PathKeysOfSampleNamesAlike) {
  const std::vector<std::string> samples = {
      "Reports/2024/Summary.XLSX",
      "Stra\u00DFe/\u1E9E/\uFB03/\uFB01le.TXT",  // ß, capital sharp s, ffi and fi ligatures
      "\u0130stanbul/\u0131/I",                  // dotted and dotless i
      "\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3/\u1F88\u1FBC\u0345",   // Greek, iota subscripts
      "\u212B/\u00C5/A\u030A/\u212A",                                    // Ångström and Kelvin
      "\u1112\u1161\u11AB\u1100\u1173\u11AF/\uD55C\u11A8/\uAC00\u11A8",  // Hangul jamo
      "\u01F0\u0323/j\u030C\u0323/\u1E9B\u0323",                         // folding undoes NFC
      "e\u0301\u0327/a\u0328\u0301\u0323/\u0F73\u0F75/\u0344",
      "\U00010400\U00010428/\U0001E900/\U000118A0",  // Deseret, Adlam, Warang Citi
      "\u10A0\u2C00\uA640\uAB70/\u13F8",             // Georgian, Glagolitic, Cyrillic, Cherokee
      "caf\u00E9 \u2003/\u00A0trim\u3000/\u0085",
  };
  Mismatches mismatches;
  std::string all;
  for (const std::string& sample : samples) {
    mismatches.Check(sample);
    all += sample + "/";
  }
  mismatches.Check(all);
  EXPECT_EQ(mismatches.Count(), 0u) << mismatches.Report();
  // The samples do exercise folding and composition: their keys differ from the texts.
  for (const std::string& sample : {samples[1], samples[4], samples[5]}) {
    EXPECT_NE(key(&ucd::ToNFC, &ucd::FoldCase, sample), sample) << sample;
  }
}

// Ill-formed UTF-8 is found, and skipped, exactly as ICU does: every lead byte with every second
// byte and a few third bytes, before and after characters that must survive the skip.
TEST(UnicodeTablesTest, IllFormedUTF8Alike) {
  Mismatches mismatches;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (std::string third : {"", "\x80", "\xBF", "\x80\x80", "A"}) {
        std::string bytes{static_cast<char>(lead), static_cast<char>(second)};
        bytes += third;
        for (const std::string& text :
             {bytes, bytes + "\xC2\x85", bytes + "\xE3\x80\x80", "\xE3\x80\x80" + bytes}) {
          mismatches.Check(text);
        }
      }
    }
  }
  EXPECT_EQ(mismatches.Count(), 0u) << mismatches.Report();
  // And the table's own verdicts on the classic cases.
  struct Case {
    std::string bytes;
    bool valid;
  };
  for (const Case& each : std::vector<Case>{{"\xC0\x80", false},
                                            {"\xE0\x80\x80", false},
                                            {"\xF0\x80\x80\x80", false},
                                            {"\xED\xA0\x80", false},
                                            {"\xF4\x90\x80\x80", false},
                                            {"\xE3\x80", false},
                                            {"\xEF\xBF\xBE", true},
                                            {"\xF4\x8F\xBF\xBF", true}}) {
    EXPECT_EQ(ucd::ValidUTF8(each.bytes), each.valid) << hex(each.bytes);
  }
}

}  // namespace
}  // namespace tarnwell::base
