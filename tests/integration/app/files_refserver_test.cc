// Cloud file operations against the reference server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "refserver_fixture.h"

namespace tarnwell::testing {
namespace {

using ::testing::StartsWith;

// Trashes and renames seeded files through the app and checks how lock versions decide the
// outcome. A batch with current versions empties the folder and leaves nothing pending, a batch
// with an old version is accepted but ends as an item needing attention, and a single rename with
// a wrong version fails at once. The fifty files share one parent, "batch", so the root lists one
// node and the files are found through its identifier.
TEST_F(AppRefServerTest, BatchTrashOfFiftyNodes) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 50; ++i) files.emplace_back(fmt::format("batch/file-{:02}.txt", i), "x");
  auto ids = Seed(root_id_, files);
  ASSERT_EQ(ids.size(), 50u);
  auto first = app_->ListNodes(root_id_, "");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->Data.size(), 1u);
  auto listed = app_->ListNodes(first->Data[0].ID, "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->Data.size(), 50u);
  std::vector<app::BatchNode> nodes;
  for (const auto& node : listed->Data) nodes.push_back({node.ID, node.LockVersion});

  ASSERT_TRUE(app_->BatchTrash(nodes).has_value());
  auto after = app_->ListNodes(first->Data[0].ID, "");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Data.empty());
  auto trash = app_->Trash("");
  ASSERT_TRUE(trash.has_value());
  EXPECT_EQ(trash->Data.size(), 50u);
  auto status = app_->Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->PendingOperations, 0);
  EXPECT_EQ(status->AttentionCount, 0);
}

TEST_F(AppRefServerTest, BatchTrashWithAStaleLockVersionNeedsAttention) {
  auto ids = Seed(root_id_, {{"stale.txt", "x"}});
  const std::string node = ids.at("stale.txt");
  // A newly seeded node has lock version 1, so this rename goes through and makes version 1 stale
  // for the batch that follows.
  ASSERT_TRUE(app_->RenameNode(node, 1, "renamed.txt").has_value());
  // The rename moved the lock version on; the batch still names the old one.
  ASSERT_TRUE(app_->BatchTrash({{node, 1}}).has_value());
  auto status = app_->Status();
  ASSERT_TRUE(status.has_value());
  // The refused item is not left waiting for a retry: it moves from pending to attention, and the
  // file stays in place under its new name.
  EXPECT_EQ(status->PendingOperations, 0);
  EXPECT_EQ(status->AttentionCount, 1);
  auto listed = app_->ListNodes(root_id_, "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->Data.size(), 1u);
  EXPECT_EQ(listed->Data[0].Name, "renamed.txt");
}

TEST_F(AppRefServerTest, StaleRenameShowsTheServerCode) {
  auto ids = Seed(root_id_, {{"a.txt", "x"}});
  // No rename has touched this node, so 99 cannot be its version.
  auto renamed = app_->RenameNode(ids.at("a.txt"), 99, "b.txt");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_THAT(renamed.error().Text(), ::testing::HasSubstr("（Trace ID: "));
  // The message must say what the server objected to, not open with the general failure text.
  EXPECT_THAT(renamed.error().Text(), ::testing::Not(StartsWith("操作失败")));
}

}  // namespace
}  // namespace tarnwell::testing
