// Hex, SHA-256, UUID and RFC 3339.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "base/uuid.h"

namespace tarnwell::base {
namespace {

// Checks the text formats against known values, round trips and malformed input. The parsers and
// decoders return an empty result for bad text, so rejection is tested as false. Formatting works
// on a parsed time, which means that the time tests exercise ParseRFC3339 and the formatters
// together.
TEST(Sha256Test, KnownDigestsAndStreaming) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.FinishHex(), Sha256Hex("abc"));
  EXPECT_TRUE(IsLowerHexDigest(Sha256Hex("x")));
  EXPECT_FALSE(IsLowerHexDigest(std::string(64, 'A')));
  EXPECT_FALSE(IsLowerHexDigest(std::string(63, 'a')));
}

TEST(HexTest, RoundTripAndRejects) {
  // The explicit length 3 is needed because the data begins with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  auto decoded = HexDecode("00FF10");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  // Three digits do not make whole bytes; the next line has an even length but no hex digits.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(UuidTest, ParsesEveryStandardForm) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper case, braces, the URN prefix and missing hyphens are all accepted and come back as the
  // lower-case hyphenated form.
  for (const char* form : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto parsed = ParseUUID(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(*parsed, canonical) << form;
  }
  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430cg",
                          " 6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(ParseUUID(bad)) << bad;
  }
}

TEST(UuidTest, NewIsVersion4CanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_EQ(ParseUUID(id), id);
    // Index 14 follows 8 + 1 + 4 + 1 characters and holds the version digit. Index 19 opens the
    // fourth group, where the variant bits leave 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TimeTest, FormatsAndParses) {
  auto t = ParseRFC3339("2024-02-29T23:59:58.120000000Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped, so .120000000 becomes .12.
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-02-29T23:59:58.12Z");
  EXPECT_EQ(FormatRFC3339(*t), "2024-02-29T23:59:58Z");

  // Output is in UTC, so the offset is subtracted: 23:30 at -00:45 becomes 00:15 on the next day,
  // here in the next year.
  struct Case {
    const char* in;
    const char* utc;
  } cases[] = {
      {"2024-01-01T08:00:00+08:00", "2024-01-01T00:00:00Z"},
      {"2023-12-31T23:30:00-00:45", "2024-01-01T00:15:00Z"},
      {"2024-01-01t00:00:00.000000001z", "2024-01-01T00:00:00.000000001Z"},
      {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.5Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRFC3339(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*parsed), c.utc) << c.in;
  }
  // Besides broken syntax, this covers a missing zone, a point without digits and a day that its
  // month does not have.
  for (const char* bad : {"", "2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z",
                          "2024-02-30T00:00:00Z", "2024-01-01T00:00:00.Z",
                          "2024-01-01T00:00:00Zjunk", "2024-01-01 00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// The local offset comes from the platform's own time-zone code, here for zones that TZ gives
// with a fixed offset. (Summer-time rules of a TZ string differ between C runtimes, and Wine's
// takes them from the system's zone, so no case depends on them.)
TEST(TimeTest, LocalTimeCarriesTheZonesOffset) {
  const char* before = std::getenv("TZ");
  // putenv keeps the pointer it is given instead of copying the text, so the restored value must
  // live in storage that outlasts this test.
  static std::string saved;
  saved = before != nullptr ? "TZ=" + std::string(before) : "TZ=";
  // A TZ string counts hours west of UTC as positive, the reverse of RFC 3339: "XYZ5" gives
  // -05:00, and "IST-5:30" gives +05:30, turning 12:00 into 17:30.
  struct Case {
    const char* zone;
    const char* utc;
    const char* local;
  } cases[] = {
      {"TZ=IST-5:30", "2024-01-15T12:00:00.25Z", "2024-01-15T17:30:00.25+05:30"},
      {"TZ=XYZ5", "2024-01-15T12:00:00Z", "2024-01-15T07:00:00-05:00"},
      {"TZ=XYZ3", "2024-07-15T02:00:00Z", "2024-07-14T23:00:00-03:00"},
      {"TZ=UTC0", "2024-07-15T02:00:00Z", "2024-07-15T02:00:00Z"},
  };
  for (const Case& c : cases) {
    putenv(const_cast<char*>(c.zone));
    // Makes the C library take up the changed TZ before the local time is formatted.
    tzset();
    auto t = ParseRFC3339(c.utc);
    ASSERT_TRUE(t) << c.utc;
    EXPECT_EQ(FormatRFC3339NanoLocal(*t), c.local) << c.zone;
  }
  putenv(saved.data());
  tzset();
}

}  // namespace
}  // namespace tarnwell::base
