// The cloud side of the scope preview: the item limit and the paging guard, with a scripted
// server that can say what the reference server never does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "scripted_app.h"

namespace tarnwell::testing {
namespace {

using Json = nlohmann::json;

// Calls PrepareSyncScope and checks what it counts in the cloud directory and in the chosen local
// folder. The cloud pages are computed from the request path and cursor alone, so the script keeps
// no state between requests, while the local side is a real temporary tree. AnswerFolder supplies
// the local folder and therefore comes before each PrepareSyncScope call. Refusals are compared by
// their complete text.
constexpr char kRoot[] = "7a0c1e2d-3b4f-4a5e-8c6d-9e0f1a2b3c4d";
constexpr char kSub[] = "8b1d2f3e-4c5a-4b6f-9d7e-0f1a2b3c4d5e";

// The cursor of the request, or empty.
std::string cursorOf(const HttpRequest& request) {
  const std::string key = "cursor=";
  size_t at = request.target.find(key);
  if (at == std::string::npos) return "";
  size_t end = request.target.find('&', at);
  // Without a following '&' the count is npos and the rest of the target is taken, so "?cursor=p3"
  // and "?cursor=p3&x=1" both give "p3". Nothing is unescaped, which is enough for the
  // letter-and-digit cursors used here.
  return request.target.substr(at + key.size(),
                               end == std::string::npos ? end : end - at - key.size());
}

// The cursor and the has_more flag are separate arguments so that a test can send a pair that
// contradicts itself, such as more pages without a cursor.
HttpReply page(const Json& items, const std::string& next, bool more) {
  return JSONReply(200, {{"data", items}, {"page", {{"next_cursor", next}, {"has_more", more}}}});
}

// The chosen directory lists `pages` pages of 1000 files; when `with_sub` its first child is a
// directory holding one file.
HttpReply tree(const HttpRequest& request, int pages, bool with_sub) {
  const std::string path = request.Path();
  if (path == std::string("/api/v1/nodes/") + kRoot) {
    // The name is blank on purpose: the preview then has to show its fallback "根目录".
    return JSONReply(200, {{"data", {{"id", kRoot}, {"kind", "directory"}, {"name", "  "}}}});
  }
  if (path == std::string("/api/v1/nodes/") + kSub + "/children") {
    return page(Json::array({{{"id", "f-sub"}, {"kind", "file"}, {"name", "x"}}}), "", false);
  }
  if (path != std::string("/api/v1/nodes/") + kRoot + "/children") return DefaultReply(request);
  std::string cursor = cursorOf(request);
  // Cursor "p3" means page index 3 and no cursor means index 0. stoi throws on text without a
  // leading number, so this works only for the cursors produced at the end of this function.
  int index = cursor.empty() ? 0 : std::stoi(cursor.substr(1));
  Json items = Json::array();
  for (int i = 0; i < 1000; ++i) {
    // The directory replaces file 0 instead of being added, so the first page still has 1000
    // entries.
    if (with_sub && index == 0 && i == 0) {
      items.push_back({{"id", kSub}, {"kind", "directory"}, {"name", "sub"}});
    } else {
      // The page index goes into the id to keep ids unique across pages: entry 5 of page 2 is
      // "f2005".
      items.push_back({{"id", "f" + std::to_string(index * 1000 + i)}, {"kind", "file"}});
    }
  }
  // With 3 pages, indexes 0 and 1 point on to "p1" and "p2", and index 2 ends the listing with an
  // empty cursor.
  bool more = index + 1 < pages;
  return page(items, more ? "p" + std::to_string(index + 1) : "", more);
}

TEST(ScopeCountTest, AHundredThousandItemsPassAndOneMoreIsRefused) {
  TempDir folder;
  // 100 pages of 1000 files give exactly 100000 items, the largest count that is accepted.
  ScriptedApp app(true, [](const HttpRequest& r) { return tree(r, 100, false); });
  app.shell().AnswerFolder(folder.path());
  auto preview = app.app().PrepareSyncScope(kRoot);
  ASSERT_TRUE(preview.has_value()) << preview.error().Text();
  EXPECT_EQ(preview->RemoteFiles, 100000);
  EXPECT_EQ(preview->RemoteDirs, 0);
  EXPECT_EQ(preview->RemoteRootName, "根目录");

  // The listing still has 100000 entries, now 99999 files and one directory; the file inside that
  // directory is item 100001. The refusal therefore depends on directories being counted and
  // entered.
  app.SetScript([](const HttpRequest& r) { return tree(r, 100, true); });
  app.shell().AnswerFolder(folder.path());
  auto refused = app.app().PrepareSyncScope(kRoot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "云端目录超过 100000 项，暂不支持建立单目录同步");
}

TEST(ScopeCountTest, PagingThatDoesNotAdvanceIsRefused) {
  // Each row returns the same page whatever the cursor. In the first row the request for "c1" is
  // answered with "c1" again; in the second has_more is true but there is nothing to continue
  // from. Either would page forever without the guard.
  struct Case {
    const char* name;
    std::function<HttpReply(const std::string& cursor)> children;
  };
  const Json one = Json::array({{{"id", "f1"}, {"kind", "file"}}});
  const std::vector<Case> cases = {
      {"same cursor again", [&](const std::string&) { return page(one, "c1", true); }},
      {"more without a cursor", [&](const std::string&) { return page(one, "", true); }},
  };
  for (const Case& c : cases) {
    TempDir folder;
    // The script refers to c and folder-independent helpers only; app is destroyed at the end of
    // each pass, before c moves to the next row.
    ScriptedApp app(true, [&](const HttpRequest& r) {
      if (r.Path() == std::string("/api/v1/nodes/") + kRoot + "/children") {
        return c.children(cursorOf(r));
      }
      return tree(r, 1, false);
    });
    app.shell().AnswerFolder(folder.path());
    auto refused = app.app().PrepareSyncScope(kRoot);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().Text(), "云端目录预检分页没有推进") << c.name;
  }
}

// The local side of the preview: what the sync would consider, with skipped names and links
// never entered.
TEST(ScopeCountTest, LocalCountSkipsWhatTheSyncSkipsAndNeverEntersALink) {
  TempDir folder;
  TempDir outside;
  const std::string root = folder.path();
  // create_directory makes a single level, so each parent has to come before its children in this
  // list.
  for (const char* dir : {"/a", "/a/b", "/a/b/\u6df1", "/empty", "/.tarnwell-recovery-1",
                          "/.tarnwell-recovery-1/deep", "/~$lock-dir"}) {
    std::filesystem::create_directory(Utf8Path(root + dir));
  }
  WriteFile(root + "/top.txt", "12345");
  WriteFile(root + "/a/one", "1");
  WriteFile(root + "/a/b/\u6df1/\u6587\u4ef6.txt", "1234567890");
  // Skipped, and never counted: recovery copies, ignored names, and what is inside them.
  WriteFile(root + "/.tarnwell-recovery-1/deep/x", "skipped");
  WriteFile(root + "/~$lock-dir/y", "skipped");
  // This file and the .part file below lie inside the counted directory a, so they test skipping
  // by name and not through a skipped parent.
  WriteFile(root + "/a/Thumbs.db", "skipped");
  WriteFile(root + "/a/.tarnwell-7.part", "skipped");
  WriteFile(outside.path() + "/big", std::string(1000, 'x'));
  // If the directory link cannot be made, the file link is not tried. Following either link would
  // reach the 1000-byte file and show up in LocalFiles and LocalBytes.
  const bool links =
      MakeSymlink(Utf8Path(outside.path()), Utf8Path(root + "/a/link-dir"), true) &&
      MakeSymlink(Utf8Path(outside.path() + "/big"), Utf8Path(root + "/link-file"), false);

  ScriptedApp app(true, [](const HttpRequest& r) { return tree(r, 1, false); });
  app.shell().AnswerFolder(root);
  auto preview = app.app().PrepareSyncScope(kRoot);
  ASSERT_TRUE(preview.has_value()) << preview.error().Text();
  EXPECT_EQ(preview->LocalRoot, root);
  EXPECT_EQ(preview->LocalFiles, 3);
  EXPECT_EQ(preview->LocalDirs, 4);  // a, a/b, a/b/深, empty
  // 5 bytes in top.txt, 1 in a/one and 10 in the file under a/b/深.
  EXPECT_EQ(preview->LocalBytes, 16);
  if (!links) GTEST_SKIP() << "this system cannot make links (the rest passed)";
}

}  // namespace
}  // namespace tarnwell::testing
