// Records: absent keys give zero fields, nulls and optional keys round-trip as the UI expects.
#include "remote/records.h"
#include "remote/raw_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace tarnwell::remote {
namespace {

// Decodes small JSON documents into the record types and encodes records back, checking which keys
// may be absent, null or out of range and what is written for them. Decoding is lenient about
// absent and unknown keys but strict about types, and it reports a mismatch by throwing. The last
// test covers a separate path: RawPayloadsOfData works on the document text and returns pieces of
// it unchanged, where a decode and encode would lose the spacing.
TEST(RecordsTest, AbsentNullAndUnknownKeysLeaveZeroFields) {
  // Three cases in one document: "name" is null and ends as an empty string, "unknown" is skipped,
  // and the absent lock version stays 0.
  Node node = Json::parse(R"({"id":"n1","name":null,"unknown":{"x":1}})").get<Node>();
  EXPECT_EQ(node.ID, "n1");
  EXPECT_EQ(node.Name, "");
  EXPECT_EQ(node.LockVersion, 0);
  UploadSession session =
      Json::parse(R"({"id":"u","part_count":3,"completed_parts":[1,3]})").get<UploadSession>();
  EXPECT_EQ(session.PartCount, 3);
  EXPECT_EQ(session.CompletedParts, (std::vector<int64_t>{1, 3}));
  EXPECT_FALSE(session.InstantUpload);
  Session s = Json::parse(R"({"user":{"id":"u1","role":"admin"},"device":{"id":"d1"},
    "access_token":"a"})")
                  .get<Session>();
  EXPECT_EQ(s.User.Role, "admin");
  EXPECT_EQ(s.Device.ID, "d1");
  EXPECT_EQ(s.RefreshToken, "");
  // The JSON key and the field name differ here: "snapshot_id" fills ID, and below
  // "version_number" fills Number.
  Snapshot snap = Json::parse(R"({"snapshot_id":"s1","baseline_sequence":4})").get<Snapshot>();
  EXPECT_EQ(snap.ID, "s1");
  EXPECT_EQ(snap.BaselineSequence, 4);
  Version version = Json::parse(R"({"version_number":2,"current":true})").get<Version>();
  EXPECT_EQ(version.Number, 2);
  EXPECT_TRUE(version.Current);
  // Leniency ends at the type: text for an integer and an array in place of an object both throw.
  EXPECT_THROW(Json::parse(R"({"lock_version":"seven"})").get<Node>(), std::exception);
  EXPECT_THROW(Json::parse(R"([1])").get<Node>(), std::exception);
}

// Found by fuzzing: a fraction or a huge number converted to an integer field was undefined
// behaviour. Integer fields take whole numbers that fit and refuse everything else.
TEST(RecordsTest, IntegerFieldsTakeOnlyWholeNumbersThatFit) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
  };
  // The limits are those of a signed 64-bit integer: 9223372036854775807 decodes and one more is
  // refused, while -9223372036854775808 is the lowest value that fits. Messages print the parsed
  // value, not the source text, so 1e300 appears as 1e+300. Booleans and quoted digits are refused
  // too, not converted.
  const Case cases[] = {
      {R"({"lock_version":9223372036854775807})", ""},
      {R"({"lock_version":-9223372036854775808})", ""},
      {R"({"lock_version":1.5})", "cannot decode 1.5 into integer field lock_version"},
      {R"({"lock_version":1e300})", "cannot decode 1e+300 into integer field lock_version"},
      {R"({"lock_version":-1e300})", "cannot decode -1e+300 into integer field lock_version"},
      {R"({"lock_version":9223372036854775808})",
       "cannot decode 9223372036854775808 into integer field lock_version"},
      {R"({"lock_version":true})", "cannot decode true into integer field lock_version"},
      {R"({"lock_version":"7"})", "cannot decode \"7\" into integer field lock_version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    if (*c.error == '\0') {
      EXPECT_NO_THROW(Json::parse(c.json).get<Node>());
      continue;
    }
    try {
      (void)Json::parse(c.json).get<Node>();
      // Reached only when decoding did not throw; without it a wrongly accepted value would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Narrower fields, lists of integers and the optional download limit follow the same rule.
  EXPECT_THROW(Json::parse(R"({"part_count":2147483648})").get<UploadSession>(),
               std::invalid_argument);
  // One bad element refuses the whole list; the valid 1 before it is not kept.
  EXPECT_THROW(Json::parse(R"({"completed_parts":[1,2.5]})").get<UploadSession>(),
               std::invalid_argument);
  // An object is no list, even though the value inside it is an integer.
  EXPECT_THROW(Json::parse(R"({"completed_parts":{"a":1}})").get<UploadSession>(),
               std::invalid_argument);
  EXPECT_THROW(Json::parse(R"({"max_downloads":0.5})").get<Share>(), std::invalid_argument);
  EXPECT_EQ(Json::parse(R"({"max_downloads":3})").get<Share>().MaxDownloads, 3);
}

TEST(RecordsTest, ShareEncodingLeavesOutAbsentLimitAndEmptyRevocation) {
  // A null "revoked_at" decodes like an absent one, and both optional keys are then left out on
  // encoding. The count is a plain field and is written.
  Share active = Json::parse(R"({"id":"s1","revoked_at":null,"download_count":2})").get<Share>();
  EXPECT_FALSE(active.MaxDownloads.has_value());
  Json encoded = active;
  EXPECT_FALSE(encoded.contains("max_downloads"));
  EXPECT_FALSE(encoded.contains("revoked_at"));
  EXPECT_EQ(encoded["download_count"], 2);

  Share limited =
      Json::parse(R"({"max_downloads":0,"revoked_at":"2024-01-01T00:00:00Z"})").get<Share>();
  // A limit of 0 is a value and differs from no limit. A test for a non-zero number in the encoder
  // would lose it; presence has to decide.
  ASSERT_TRUE(limited.MaxDownloads.has_value());
  EXPECT_EQ(*limited.MaxDownloads, 0);
  encoded = limited;
  EXPECT_EQ(encoded["max_downloads"], 0);
  EXPECT_EQ(encoded["revoked_at"], "2024-01-01T00:00:00Z");
}

TEST(RecordsTest, NullTimesRoundTripAsNull) {
  // Unlike a share, a device keeps the key when there is no time: "revoked_at" is written as null
  // and must not disappear.
  Device active = Json::parse(R"({"id":"d1","revoked_at":null,"current":true})").get<Device>();
  EXPECT_FALSE(active.RevokedAt.has_value());
  Json encoded = active;
  EXPECT_TRUE(encoded.at("revoked_at").is_null());
  Device revoked = Json::parse(R"({"revoked_at":"2024-02-02T00:00:00Z"})").get<Device>();
  EXPECT_EQ(Json(revoked).at("revoked_at"), "2024-02-02T00:00:00Z");

  ManagedUser user =
      Json::parse(R"({"id":"u","disabled_at":null,"quota_bytes":5})").get<ManagedUser>();
  EXPECT_FALSE(user.DisabledAt.has_value());
  // `at` throws when the key is missing, so this also checks that the key was written.
  EXPECT_TRUE(Json(user).at("disabled_at").is_null());
  EXPECT_EQ(Json(user).at("quota_bytes"), 5);
}

TEST(RecordsTest, PagesEncodeWithTheirKeys) {
  Page<Node> page;
  page.Data.push_back(Node{.ID = "n1"});
  page.NextCursor = "c";
  page.HasMore = true;
  // The items go under "data" while the cursor and the flag are nested under "page". Decoding the
  // result again shows that both directions agree on that shape.
  Json encoded = page;
  EXPECT_EQ(encoded["data"][0]["id"], "n1");
  EXPECT_EQ(encoded["page"]["next_cursor"], "c");
  EXPECT_EQ(encoded["page"]["has_more"], true);
  Page<Node> decoded = encoded.get<Page<Node>>();
  EXPECT_EQ(decoded.Data.size(), 1u);
  EXPECT_TRUE(decoded.HasMore);
}

TEST(RawPayloadsTest, CutsEachPayloadOutOfTheText) {
  struct Case {
    std::string document;
    // One entry for each element of "data"; nullopt marks an element that has no payload, which
    // differs from a payload whose text is "null".
    std::vector<std::optional<std::string>> want;
  };
  // In the third case the string "}]\"" holds brackets and an escaped quote that must not end the
  // payload. Spaces inside the payload are kept, those around it are not, and both {"x":1} and the
  // bare 7 still take a place in the result. When "data" itself is repeated, only the last list
  // counts. A leading byte order mark is skipped.
  const std::vector<Case> cases = {
      {R"({"data":[]})", {}},
      {R"({"page":null})", {}},
      {R"( {"data" : [ {"payload" : { "a" : [1, {"b":"}]\""}] } } , {"x":1}, 7 ]} )",
       {R"({ "a" : [1, {"b":"}]\""}] })", std::nullopt, std::nullopt}},
      // An escaped key names the same member; the last of repeated members wins, as decoded.
      {R"({"data":[{"p\u0061yload":1,"payload":"two"}]})", {R"("two")"}},
      {R"({"data":[{"payload":1}],"data":[{"payload":null},{"payload":-2.5e3}]})",
       {"null", "-2.5e3"}},
      {"\xEF\xBB\xBF{\"data\":[{\"payload\":true}]}", {"true"}},
  };
  for (const Case& c : cases) {
    auto got = RawPayloadsOfData(c.document);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(got.size(), c.want.size()) << c.document;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].has_value(), c.want[i].has_value()) << c.document << " #" << i;
      if (got[i]) {
        EXPECT_EQ(*got[i], *c.want[i]) << c.document << " #" << i;
      }
    }
  }
  // Text that is not one complete object throws instead of giving a partial list: here an array at
  // the top, a string that never closes and a member name without a value.
  for (std::string bad : {"", "[]", R"({"data":[{"payload":"open)", R"({"data":[{"payload"}]})"}) {
    EXPECT_THROW(RawPayloadsOfData(bad), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace tarnwell::remote
