// The cloud file space.
#include <fmt/format.h>

#include "fixture.h"

namespace refserver_test {
namespace {

// Adds nothing to the base fixture; the separate type gives these tests their own suite, and with
// it a server process of their own. State on that server outlives a single test, so a test here
// relies only on users and nodes it made itself.
class FilesTest : public RefServerTest {};

TEST_F(FilesTest, ChildrenArePagedWithOpaqueCursors) {
  User u = NewUser();
  // The names go in out of order, so the sorted result below must come from the server's ordering
  // and not from the order of creation.
  for (const char* name : {"e", "b", "d", "a", "c"}) Mkdir(u, u.root_id, name);
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  // Five names at two a page give pages of 2, 2 and 1. The third one reports has_more as false, so
  // the loop breaks with pages at 3. The bound of 10 ends the loop even if has_more never turns
  // false.
  do {
    std::string path = "/api/v1/nodes/" + u.root_id + "/children?limit=2";
    if (!cursor.empty()) path += "&cursor=" + cursor;
    Resp r = api_->Get(path, u.token);
    ASSERT_EQ(r.status, 200) << r.raw;
    for (const auto& n : r.body["data"]) names.push_back(n["name"]);
    // The cursor is read before has_more is checked, so it has to be a string on the last page
    // too; converting a JSON null to std::string throws.
    cursor = r.body["page"]["next_cursor"];
    ++pages;
    if (!r.body["page"]["has_more"].get<bool>()) break;
  } while (pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(pages, 3);
}

TEST_F(FilesTest, CreateDirectoryIsIdempotentByKeyAndRefusesTakenNames) {
  User u = NewUser();
  std::string key = NewKey();
  Json body = {{"parent_id", u.root_id}, {"name", "Docs"}};
  Resp first = api_->Post("/api/v1/directories", body, u.token, Key(key));
  // Same key and same body: the stored answer is expected again, including the 201, instead of a
  // name conflict with the directory the first call made.
  Resp second = api_->Post("/api/v1/directories", body, u.token, Key(key));
  ASSERT_EQ(first.status, 201);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(first.body, second.body);
  // The name differs from "Docs" only in case and the key is new, so this is a real second
  // request, and it shows that names are compared without regard to case.
  Resp other = api_->Post("/api/v1/directories", {{"parent_id", u.root_id}, {"name", "docs"}},
                          u.token, Key(NewKey()));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.Code(), "NAME_CONFLICT");
  // Reusing a key with a different body is an error of its own, answered neither by a replay nor
  // by a new directory.
  Resp reused = api_->Post("/api/v1/directories", {{"parent_id", u.root_id}, {"name", "Other"}},
                           u.token, Key(key));
  EXPECT_EQ(reused.status, 422);
  // Of the four requests so far only the first may have changed anything, so the feed holds a
  // single event.
  std::vector<Json> events = AllChanges(u, "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "node.created");
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(api_->Post("/api/v1/directories", {{"parent_id", u.root_id}, {"name", bad}}, u.token)
                  .Code(),
              "INVALID_NAME")
        << bad;
  }
}

TEST_F(FilesTest, RenameAndMoveNeedTheCurrentLockVersion) {
  User u = NewUser();
  std::string a = Mkdir(u, u.root_id, "a");
  std::string b = Mkdir(u, a, "b");
  Json node = Node(u, a);
  std::string path = "/api/v1/nodes/" + a;
  // No If-Match at all is answered with 428, while a version that does not match, as in the next
  // call, gives 412.
  EXPECT_EQ(api_->Patch(path, {{"name", "x"}}, u.token).status, 428);
  Resp stale =
      api_->Patch(path, {{"name", "x"}}, u.token, IfMatch(node["lock_version"].get<int64_t>() + 5));
  EXPECT_EQ(stale.status, 412);
  Resp renamed = api_->Patch(path, {{"name", "x"}}, u.token, IfMatch(node["lock_version"]));
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["data"]["name"], "x");
  // A successful change raises the lock version by exactly one, so a client can tell its next
  // If-Match value from the answer.
  EXPECT_EQ(renamed.body["data"]["lock_version"], node["lock_version"].get<int64_t>() + 1);
  // b lies inside a, so this move would make a its own descendant. The version has to come from
  // the rename's answer: with the older one the request would be expected to fail with 412 before
  // showing the move rule.
  Resp into_child =
      api_->Patch(path, {{"parent_id", b}}, u.token, IfMatch(renamed.body["data"]["lock_version"]));
  EXPECT_EQ(into_child.status, 409);
  EXPECT_EQ(into_child.Code(), "INVALID_MOVE");
  // Lock versions belong to single nodes, so b's own version is fetched here; the changes to a say
  // nothing about it.
  Json bn = Node(u, b);
  Resp moved = api_->Patch("/api/v1/nodes/" + b, {{"parent_id", u.root_id}}, u.token,
                           IfMatch(bn["lock_version"]));
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body["data"]["parent_id"], u.root_id);
}

TEST_F(FilesTest, CopyIsDeepAndGetsAFreeName) {
  User u = NewUser();
  std::string dir = Mkdir(u, u.root_id, "proj");
  Upload(u, dir, "a.txt", "alpha");
  // The copy goes into the parent of its source, where "proj" is already taken. No name is sent,
  // so the server has to pick a free one, "proj (1)".
  Resp copy = api_->Post("/api/v1/nodes/" + dir + "/copy", {{"parent_id", u.root_id}}, u.token,
                         Key(NewKey()));
  ASSERT_EQ(copy.status, 201) << copy.raw;
  std::string copy_id = copy.body["data"]["id"];
  EXPECT_EQ(Node(u, copy_id)["name"], "proj (1)");
  Resp children = api_->Get("/api/v1/nodes/" + copy_id + "/children", u.token);
  ASSERT_EQ(children.body["data"].size(), 1u);
  EXPECT_EQ(children.body["data"][0]["name"], "a.txt");
  // The equal hash shows that the copied child refers to the same content, not just to an entry of
  // the same name.
  EXPECT_EQ(children.body["data"][0]["sha256"], Sha256Hex("alpha"));
}

TEST_F(FilesTest, TrashRestoreAndPurgeAfterTheRetention) {
  User u = NewUser();
  std::string dir = Mkdir(u, u.root_id, "old");
  // The content is four bytes long, which is the used_bytes value expected further down.
  std::string file = Upload(u, dir, "f.txt", "data")["completed_node_id"];
  ASSERT_EQ(api_->Delete("/api/v1/nodes/" + dir, u.token).status, 200);
  Resp trash = api_->Get("/api/v1/trash", u.token);
  // Only the directory that was deleted is listed. The file inside went with it, as its content
  // now gives 404, but it is not a trash entry of its own.
  ASSERT_EQ(trash.body["data"].size(), 1u);
  EXPECT_EQ(trash.body["data"][0]["id"], dir);
  EXPECT_EQ(trash.body["data"][0]["original_parent_id"], u.root_id);
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + file + "/content", u.token).status, 404);
  ASSERT_EQ(api_->Post("/api/v1/trash/" + dir + "/restore", Json::object(), u.token, Key(NewKey()))
                .status,
            200);
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + file + "/content", u.token).status, 200);

  ASSERT_EQ(api_->Delete("/api/v1/nodes/" + dir, u.token).status, 200);
  // A purge needs an explicit confirm of true; the refused call must leave the directory in the
  // trash for the next request.
  EXPECT_EQ(
      api_->Delete("/api/v1/trash/" + dir, u.token, {{"confirm", false}}, Key(NewKey())).status,
      400);
  // The purge is only accepted here, hence 202 and "pending". The nodes go later, when maintenance
  // runs after the delay has passed.
  Resp purge = api_->Delete("/api/v1/trash/" + dir, u.token, {{"confirm", true}}, Key(NewKey()));
  ASSERT_EQ(purge.status, 202) << purge.raw;
  EXPECT_EQ(purge.body["data"]["status"], "pending");
  EXPECT_EQ(purge.body["data"]["root_node_id"], dir);
  // Maintenance runs once before the delay is over to show that it leaves the nodes and their four
  // bytes in place.
  Control("/_test/maintenance", Json::object());
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + dir, u.token).status, 200);  // not yet due
  EXPECT_EQ(api_->Get("/api/v1/storage/usage", u.token).body["data"]["used_bytes"], 4);
  // The suite starts its server with a purge delay of 60 seconds, so 61 moves just past it. Moving
  // the clock deletes nothing that this test relies on; the maintenance call after it is what
  // carries out the purge.
  Control("/_test/clock", {{"advance_seconds", 61}});
  Control("/_test/maintenance", Json::object());
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + dir, u.token).status, 404);
  EXPECT_EQ(api_->Get("/api/v1/nodes/" + file, u.token).status, 404);
  // The purged content no longer counts.
  EXPECT_EQ(api_->Get("/api/v1/storage/usage", u.token).body["data"]["used_bytes"], 0);
  std::vector<Json> events = AllChanges(u, "");
  int purged = 0;
  for (const auto& e : events) {
    if (e["event_type"] == "node.purged") ++purged;
  }
  // Each purged node gets its own event: one for the directory and one for the file in it.
  EXPECT_EQ(purged, 2);
}

TEST_F(FilesTest, FavoritesRecentAndSearchShowOnlyLiveNodes) {
  User u = NewUser();
  // The percent sign is part of the name on purpose, for the search for a literal one below.
  std::string dir = Mkdir(u, u.root_id, "Reports 100%");
  std::string file = Upload(u, dir, "q1_report.txt", "numbers")["completed_node_id"];
  ASSERT_EQ(api_->Put("/api/v1/nodes/" + file + "/favorite", nullptr, u.token).status, 200);
  Resp favs = api_->Get("/api/v1/favorites", u.token);
  ASSERT_EQ(favs.body["data"].size(), 1u);
  EXPECT_EQ(favs.body["data"][0]["node"]["id"], file);
  EXPECT_FALSE(favs.body["data"][0]["favorited_at"].get<std::string>().empty());
  Resp recent = api_->Get("/api/v1/recent", u.token);
  // Nothing has downloaded the file; the upload and the favorite before this are enough for it to
  // be listed as recent.
  ASSERT_EQ(recent.body["data"].size(), 1u);
  EXPECT_EQ(recent.body["data"][0]["node"]["id"], file);
  // The search ignores case and matches inside names, so it finds both "Reports 100%" and
  // "q1_report.txt".
  Resp found = api_->Get("/api/v1/search?name=REPORT", u.token);
  EXPECT_EQ(found.body["data"].size(), 2u);
  // %25 is the URL form of a percent sign. Taken as a wildcard it would match both names, but only
  // the directory contains the character.
  EXPECT_EQ(api_->Get("/api/v1/search?name=%25", u.token).body["data"].size(), 1u);  // literal %
  EXPECT_EQ(api_->Get("/api/v1/search?name=1_r", u.token).body["data"].size(), 1u);
  // Only the parent goes to the trash, yet the file in it has to vanish from all three lists as
  // well.
  ASSERT_EQ(api_->Delete("/api/v1/nodes/" + dir, u.token).status, 200);
  EXPECT_EQ(api_->Get("/api/v1/favorites", u.token).body["data"].size(), 0u);
  EXPECT_EQ(api_->Get("/api/v1/recent", u.token).body["data"].size(), 0u);
  EXPECT_EQ(api_->Get("/api/v1/search?name=report", u.token).body["data"].size(), 0u);
  // Removing the favorite still works while the file sits in the trash.
  ASSERT_EQ(api_->Delete("/api/v1/nodes/" + file + "/favorite", u.token).status, 200);
}

TEST_F(FilesTest, OneUserNeverReachesAnothersData) {
  User a = NewUser();
  User b = NewUser();
  std::string dir = Mkdir(a, a.root_id, "private");
  Json session = Upload(a, dir, "secret.txt", "secret");
  std::string file = session["completed_node_id"];
  // The quotes are part of the If-Match value. Sending the header keeps the PATCH below from being
  // answered with 428 for a missing precondition, which would hide the ownership check.
  std::string lock = "\"1\"";
  std::vector<std::pair<std::string, std::string>> calls = {
      {"GET", "/api/v1/nodes/" + file},
      {"GET", "/api/v1/nodes/" + dir + "/children"},
      {"GET", "/api/v1/nodes/" + file + "/content"},
      {"GET", "/api/v1/nodes/" + file + "/versions"},
      {"GET", "/api/v1/uploads/" + session["id"].get<std::string>()},
      {"DELETE", "/api/v1/nodes/" + file},
      {"PUT", "/api/v1/nodes/" + file + "/favorite"},
  };
  // The answer is 404 and not 403, so a user cannot learn from it that another user's node or
  // upload exists.
  for (const auto& [method, path] : calls) {
    Resp r = api_->Send(method, path, "", b.token);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.Code(), "NOT_FOUND");
  }
  EXPECT_EQ(
      api_->Patch("/api/v1/nodes/" + file, {{"name", "x"}}, b.token, {{"If-Match", lock}}).status,
      404);
  EXPECT_EQ(api_->Post("/api/v1/directories", {{"parent_id", dir}, {"name", "x"}}, b.token).status,
            404);
  EXPECT_EQ(
      api_->Post("/api/v1/uploads",
                 {{"size_bytes", 1}, {"sha256", Sha256Hex("x")}, {"parent_id", dir}, {"name", "x"}},
                 b.token)
          .status,
      404);
  EXPECT_EQ(api_->Get("/api/v1/search?name=secret", b.token).body["data"].size(), 0u);
  EXPECT_EQ(AllChanges(b, "").size(), 0u);
  // The owner still sees the original name after the other user's attempts to change the file.
  EXPECT_EQ(Node(a, file)["name"], "secret.txt");
}

}  // namespace
}  // namespace refserver_test
