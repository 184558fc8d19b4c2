// Resumable uploads and verified downloads.
#include <fmt/format.h>

#include "fixture.h"

namespace refserver_test {
namespace {

// PutPart and Content serve the tests that drive the part protocol by hand. Tests that only need a
// finished file call the Upload helper instead.
class UploadsTest : public RefServerTest {
 protected:
  // Sends `chunk` as part `n` with its digest in a header. With `sha` left empty the digest is
  // computed from the chunk, so the part is consistent; a test passes another digest to claim a
  // wrong one. `n` is not checked here, so out-of-range numbers reach the server.
  Resp PutPart(const User& u, const std::string& id, int64_t n, const std::string& chunk,
               const std::string& sha = "") {
    return api_->Send("PUT", fmt::format("/api/v1/uploads/{}/parts/{}", id, n), chunk, u.token,
                      {{"X-Content-SHA256", sha.empty() ? Sha256Hex(chunk) : sha}},
                      "application/octet-stream");
  }
  // Builds text from numbered seven-character blocks, "000000 000001 ...", so parts differ from
  // one another and a swapped or repeated part changes the whole. For 2500 bytes the loop writes
  // 358 blocks, 2506 characters, and resize cuts the last six.
  static std::string Content(size_t size) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) out += fmt::format("{:06} ", i);
    out.resize(size);
    return out;
  }
};

TEST_F(UploadsTest, PartsInAnyOrderThenCompleteAndDownload) {
  User u = NewUser();
  std::string content = Content(2500);
  std::string key = NewKey();
  Json create = {{"size_bytes", content.size()},
                 {"sha256", Sha256Hex(content)},
                 {"parent_id", u.root_id},
                 {"name", "big.bin"}};
  Resp created = api_->Post("/api/v1/uploads", create, u.token, Key(key));
  ASSERT_EQ(created.status, 201) << created.raw;
  Json s = created.body["data"];
  EXPECT_EQ(s["status"], "pending");
  EXPECT_EQ(s["part_size_bytes"], 1024);
  // 2500 bytes in parts of 1024 make 1024 + 1024 + 452, hence three parts with a short last one.
  EXPECT_EQ(s["part_count"], 3);
  EXPECT_EQ(s["completed_parts"], Json::array());
  // The same key with the same body must replay the first answer. Comparing whole bodies also
  // covers the id, so a retry cannot open a second upload session.
  EXPECT_EQ(api_->Post("/api/v1/uploads", create, u.token, Key(key)).body, created.body);
  std::string id = s["id"];

  EXPECT_EQ(PutPart(u, id, 1, content.substr(0, 1024)).status, 200);
  // Part 3 goes before part 2 to leave a gap. Being the last part, it may be shorter than 1024;
  // here it holds the remaining 452 bytes.
  EXPECT_EQ(PutPart(u, id, 3, content.substr(2048)).status, 200);
  Resp mid = api_->Get("/api/v1/uploads/" + id, u.token);
  EXPECT_EQ(mid.body["data"]["completed_parts"], Json::array({1, 3}));
  // Completing with part 2 absent is refused with 409, and the session stays open, since part 2 is
  // still accepted afterwards. The attempt has a key of its own, so its refusal cannot be replayed
  // for the later completion under `complete_key`.
  Resp early = api_->Post("/api/v1/uploads/" + id + "/complete", nullptr, u.token, Key(NewKey()));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(PutPart(u, id, 2, content.substr(1024, 1024)).status, 200);

  std::string complete_key = NewKey();
  Resp done =
      api_->Post("/api/v1/uploads/" + id + "/complete", nullptr, u.token, Key(complete_key));
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["data"]["status"], "completed");
  std::string node = done.body["data"]["completed_node_id"];
  EXPECT_FALSE(done.body["data"]["completed_version_id"].get<std::string>().empty());
  EXPECT_EQ(done.body["data"]["conflict_id"], "");
  // Repeating the completion under its key returns the stored result with the same node and
  // version ids, as a client would need after losing the first answer.
  Resp again =
      api_->Post("/api/v1/uploads/" + id + "/complete", nullptr, u.token, Key(complete_key));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, done.body);

  Resp download = api_->Get("/api/v1/nodes/" + node + "/content", u.token);
  ASSERT_EQ(download.status, 200);
  // The parts arrived as 1, 3, 2, so equality proves that they were joined by number and not by
  // arrival.
  EXPECT_EQ(download.raw, content);
  EXPECT_EQ(download.Header("X-Content-SHA256"), Sha256Hex(content));
  EXPECT_EQ(download.Header("Content-Length"), "2500");
  EXPECT_EQ(Node(u, node)["name"], "big.bin");
}

TEST_F(UploadsTest, PartsAreCheckedAgainstLayoutAndDigest) {
  User u = NewUser();
  // 1500 bytes give two parts, 1024 and 476 bytes. The requests below each break one rule of that
  // layout or of the digest.
  std::string content = Content(1500);
  Resp created = api_->Post("/api/v1/uploads",
                            {{"size_bytes", content.size()},
                             {"sha256", Sha256Hex(content)},
                             {"parent_id", u.root_id},
                             {"name", "p.bin"}},
                            u.token, Key(NewKey()));
  std::string id = created.body["data"]["id"];
  EXPECT_EQ(PutPart(u, id, 1, content.substr(0, 1024), Sha256Hex("other")).Code(),
            "CHECKSUM_MISMATCH");
  // The digest matches these 1000 bytes, so the length is the only thing wrong: a part other than
  // the last must be exactly 1024 bytes.
  EXPECT_EQ(PutPart(u, id, 1, content.substr(0, 1000)).status, 400);
  // Part numbers run from 1 to 2 here, so 3 lies past the end and 0 before the start.
  EXPECT_EQ(PutPart(u, id, 3, "x").status, 400);
  EXPECT_EQ(PutPart(u, id, 0, "x").status, 400);
  // None of the refused parts may count as received, or a later completion could build a file from
  // bad bytes.
  EXPECT_EQ(api_->Get("/api/v1/uploads/" + id, u.token).body["data"]["completed_parts"],
            Json::array());
  // The digest is well formed, so the refusal comes from the negative size. The next request turns
  // this round: a valid size with a digest that is not 64 hex digits.
  EXPECT_EQ(api_->Post("/api/v1/uploads",
                       {{"size_bytes", -1},
                        {"sha256", Sha256Hex("")},
                        {"parent_id", u.root_id},
                        {"name", "n"}},
                       u.token)
                .status,
            400);
  EXPECT_EQ(
      api_->Post("/api/v1/uploads",
                 {{"size_bytes", 1}, {"sha256", "ABC"}, {"parent_id", u.root_id}, {"name", "n"}},
                 u.token)
          .status,
      400);
}

TEST_F(UploadsTest, KnownContentIsInstantAndNewNamesAreDeduplicated) {
  User u = NewUser();
  Json first = Upload(u, u.root_id, "a.txt", "same bytes");
  EXPECT_FALSE(first["instant_upload"].get<bool>());
  // The account already holds these bytes, so the session is completed at once without any part
  // being sent. It still creates a new node, and the taken name gets a number before its
  // extension.
  Json second = Upload(u, u.root_id, "a.txt", "same bytes");
  EXPECT_TRUE(second["instant_upload"].get<bool>());
  EXPECT_EQ(second["status"], "completed");
  EXPECT_EQ(Node(u, second["completed_node_id"])["name"], "a (1).txt");
  // An empty file must also end as completed and be downloadable, with length 0 and the digest of
  // zero bytes.
  Json empty = Upload(u, u.root_id, "empty", "");
  EXPECT_EQ(empty["status"], "completed");
  Resp download = api_->Get(
      "/api/v1/nodes/" + empty["completed_node_id"].get<std::string>() + "/content", u.token);
  EXPECT_EQ(download.Header("Content-Length"), "0");
  EXPECT_EQ(download.Header("X-Content-SHA256"), Sha256Hex(""));
  // Another account holding the same content still has to send it.
  User other = NewUser();
  // The size of 10 is the true length of "same bytes", so only the account differs from the
  // instant case above. Answering "instant" here would reveal that somebody else stores this
  // content and hand it over to anyone knowing its digest.
  Resp created = api_->Post("/api/v1/uploads",
                            {{"size_bytes", 10},
                             {"sha256", Sha256Hex("same bytes")},
                             {"parent_id", other.root_id},
                             {"name", "a.txt"}},
                            other.token, Key(NewKey()));
  EXPECT_FALSE(created.body["data"]["instant_upload"].get<bool>());
}

TEST_F(UploadsTest, StaleBaseVersionIsKeptAsConflictCopy) {
  User u = NewUser();
  Json v1 = Upload(u, u.root_id, "doc.txt", "one");
  std::string node = v1["completed_node_id"], base = v1["completed_version_id"];
  // With a base version given, the second argument is the file to update instead of a parent
  // folder, and the name stays empty. The base is still the current version, so the node gets new
  // content without a conflict.
  Json v2 = Upload(u, node, "", "two", base);
  EXPECT_EQ(v2["completed_node_id"], node);
  EXPECT_EQ(v2["conflict_id"], "");
  // `base` still names the first version although "two" has replaced it. The incoming bytes are
  // kept under a different node, and the original node is left alone.
  Json stale = Upload(u, node, "", "three", base);
  std::string conflict = stale["conflict_id"];
  ASSERT_FALSE(conflict.empty()) << stale.dump();
  EXPECT_NE(stale["completed_node_id"], node);
  Resp conflicts = api_->Get("/api/v1/sync/conflicts", u.token);
  ASSERT_EQ(conflicts.body["data"].size(), 1u);
  const Json& c = conflicts.body["data"][0];
  EXPECT_EQ(c["id"], conflict);
  EXPECT_EQ(c["node_id"], node);
  EXPECT_EQ(c["base_version_id"], base);
  EXPECT_EQ(c["server_version_id"], v2["completed_version_id"]);

  // Resolving needs the version that the conflict reports as the server's, not the old base, so a
  // choice made on outdated information can be told apart. Taking the incoming side puts "three"
  // into the original node and empties the list.
  Resp resolved = api_->Post("/api/v1/sync/conflicts/" + conflict + "/resolve",
                             {{"operation_id", NewKey()},
                              {"choice", "use_incoming"},
                              {"base_version_id", c["server_version_id"]}},
                             u.token, Key(NewKey()));
  ASSERT_EQ(resolved.status, 200) << resolved.raw;
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + node + "/content", u.token).raw, "three");
  EXPECT_EQ(api_->Get("/api/v1/sync/conflicts", u.token).body["data"].size(), 0u);

  // Under the test control the same situation answers VERSION_CONFLICT, also on replay.
  Control("/_test/settings", {{"version_conflict", "error"}});
  std::string key = NewKey();
  Json refused = Upload(u, node, "", "four", base, key);
  EXPECT_EQ(refused["error"]["code"], "VERSION_CONFLICT") << refused.dump();
  Control("/_test/settings", {{"version_conflict", "copy"}});
  // The list was empty after the resolve, so this entry stems from the refused upload: the error
  // answer still records a conflict.
  EXPECT_EQ(api_->Get("/api/v1/sync/conflicts", u.token).body["data"].size(), 1u);
}

TEST_F(UploadsTest, UploadResumesAfterACutConnection) {
  User u = NewUser();
  // 2048 bytes are exactly two full parts, so the cut one is the last but not a short one.
  std::string content = Content(2048);
  Resp created = api_->Post("/api/v1/uploads",
                            {{"size_bytes", content.size()},
                             {"sha256", Sha256Hex(content)},
                             {"parent_id", u.root_id},
                             {"name", "r.bin"}},
                            u.token, Key(NewKey()));
  std::string id = created.body["data"]["id"];
  ASSERT_EQ(PutPart(u, id, 1, content.substr(0, 1024)).status, 200);
  // The fault is set after part 1 has been stored, so it hits part 2, ending that request after
  // 100 bytes.
  Control("/_test/faults", {{"kind", "cut_request"},
                            {"method", "PUT"},
                            {"path", "/api/v1/uploads/" + id + "/parts/*"},
                            {"bytes", 100}});
  Resp cut = PutPart(u, id, 2, content.substr(1024));
  EXPECT_EQ(cut.status, 0) << "expected a transport failure, got " << cut.raw;
  // A fresh client replaces the one whose connection was cut. The session lives on the server, so
  // the same id and token go on working, and only part 1 is listed: the fragment of part 2 was
  // dropped.
  api_ = std::make_unique<Api>(server_->port());
  EXPECT_EQ(api_->Get("/api/v1/uploads/" + id, u.token).body["data"]["completed_parts"],
            Json::array({1}));
  ASSERT_EQ(PutPart(u, id, 2, content.substr(1024)).status, 200);
  Resp done = api_->Post("/api/v1/uploads/" + id + "/complete", nullptr, u.token, Key(NewKey()));
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + done.body["data"]["completed_node_id"].get<std::string>() +
                          "/content",
                      u.token)
                .raw,
            content);
}

TEST_F(UploadsTest, VersionsListRestoreAndDownloadOldContent) {
  User u = NewUser();
  Json v1 = Upload(u, u.root_id, "v.txt", "first");
  std::string node = v1["completed_node_id"];
  Json v2 = Upload(u, node, "", "second", v1["completed_version_id"]);
  Resp versions = api_->Get("/api/v1/nodes/" + node + "/versions", u.token);
  ASSERT_EQ(versions.body["data"].size(), 2u);
  EXPECT_EQ(versions.body["data"][0]["version_number"], 2);
  EXPECT_TRUE(versions.body["data"][0]["current"].get<bool>());
  EXPECT_FALSE(versions.body["data"][1]["current"].get<bool>());
  std::string old = v1["completed_version_id"];
  Resp old_content = api_->Get("/api/v1/nodes/" + node + "/versions/" + old + "/content", u.token);
  EXPECT_EQ(old_content.raw, "first");
  EXPECT_EQ(old_content.Header("X-Content-SHA256"), Sha256Hex("first"));
  // Restoring also names the version the caller believes is current. Here that is the first one
  // while "second" is current, so the request is refused; the next attempt names the right one and
  // passes.
  Resp stale = api_->Post("/api/v1/nodes/" + node + "/versions/" + old + "/restore",
                          {{"base_version_id", old}}, u.token, Key(NewKey()));
  EXPECT_EQ(stale.Code(), "VERSION_CONFLICT");
  Resp restored =
      api_->Post("/api/v1/nodes/" + node + "/versions/" + old + "/restore",
                 {{"base_version_id", v2["completed_version_id"]}}, u.token, Key(NewKey()));
  ASSERT_EQ(restored.status, 200) << restored.raw;
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + node + "/content", u.token).raw, "first");
  Resp usage = api_->Get("/api/v1/storage/usage", u.token);
  // Restoring adds a third version instead of moving back to the first: "first", "second" and
  // "first" again count 5 + 6 + 5 = 16 bytes, although two have equal content. The two versions
  // that are no longer current make up 5 + 6 = 11.
  EXPECT_EQ(usage.body["data"]["used_bytes"], 5 + 6 + 5);
  EXPECT_EQ(usage.body["data"]["version_bytes"], 5 + 6);
}

TEST_F(UploadsTest, CutDownloadNeverLooksComplete) {
  User u = NewUser();
  std::string content = Content(5000);
  std::string node = Upload(u, u.root_id, "d.bin", content)["completed_node_id"];
  Control(
      "/_test/faults",
      {{"kind", "cut_response"}, {"path", "/api/v1/nodes/" + node + "/content"}, {"bytes", 1000}});
  Resp cut = api_->Get("/api/v1/nodes/" + node + "/content", u.token);
  // A short body and a failed request are both acceptable here; only the full 5000 bytes would
  // mean that the cut after 1000 went unnoticed.
  EXPECT_NE(cut.raw, content);
  api_ = std::make_unique<Api>(server_->port());
  // The same request over a new connection returns everything, so the stored file was not harmed
  // by the cut.
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + node + "/content", u.token).raw, content);
}

}  // namespace
}  // namespace refserver_test
