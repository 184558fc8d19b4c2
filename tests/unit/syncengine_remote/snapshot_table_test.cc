// The installation's compact table gives back each node's texts as they came, whatever their
// form, and maps the scope as a walk of the tree would.
#include "syncengine/snapshot_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::syncengine {
namespace {

using ::testing::ElementsAre;

remote::SyncNode node(std::string id, std::string parent, std::string kind, std::string name,
                      std::string sha256 = "") {
  remote::SyncNode n;
  n.ID = std::move(id);
  n.ParentID = std::move(parent);
  n.Kind = std::move(kind);
  n.Name = std::move(name);
  n.CurrentVersionID = "v-" + n.ID;
  n.TrashState = "active";
  n.LockVersion = 3;
  n.LastEventSequence = 7;
  n.SHA256 = std::move(sha256);
  return n;
}

TEST(SnapshotTableTest, MappingsGiveBackEveryTextAsItCame) {
  const std::string lower(64, 'a'), upper(64, 'A'), short_hex = "abc";
  snapshotTable table;
  table.Add(node("root", "outside", "directory", "Sync"));
  table.Add(node("d", "root", "directory", "Docs"));
  table.Add(node("f1", "d", "file", "lower.txt", lower));
  table.Add(node("f2", "d", "file", "upper.txt", upper));
  table.Add(node("f3", "root", "file", "short.txt", short_hex));
  table.Add(node("f4", "root", "file", "replaced.txt", lower));
  table.Add(node("f4", "root", "file", "again.txt", short_hex));  // the same id staged again

  auto mapped = table.MapScope(table.Find("root"));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Text();
  std::vector<std::string> paths;
  for (uint32_t position : *mapped) paths.push_back(table.Path(position));
  // Equal lengths in walk order: f3 before f4, by identifier.
  EXPECT_THAT(
      paths, ElementsAre("", "Docs", "short.txt", "again.txt", "Docs/lower.txt", "Docs/upper.txt"));

  localdb::Node root = table.Mapping(table.Find("root"));
  EXPECT_EQ(root.ParentID, "outside");
  EXPECT_EQ(root.Path, "");
  localdb::Node f1 = table.Mapping(table.Find("f1"));
  EXPECT_EQ(f1.SHA256, lower);
  EXPECT_EQ(f1.ParentID, "d");
  EXPECT_EQ(f1.PathKey, "docs/lower.txt");
  EXPECT_EQ(f1.VersionID, "v-f1");
  EXPECT_EQ(f1.LockVersion, 3);
  EXPECT_EQ(f1.LastEventSequence, 7);
  EXPECT_EQ(table.Mapping(table.Find("f2")).SHA256, upper);
  EXPECT_EQ(table.Mapping(table.Find("f3")).SHA256, short_hex);
  EXPECT_EQ(table.Mapping(table.Find("f4")).SHA256, short_hex);
  EXPECT_EQ(table.Mapping(table.Find("f4")).Path, "again.txt");

  // What the disk gave a mapping stays with it; other content than the node's too.
  localdb::Node written = f1;
  written.ModifiedNS = 42;
  written.FileIdentity = "7:99";
  table.TakeFacts(table.Find("f1"), written);
  EXPECT_EQ(table.Mapping(table.Find("f1")), written);
  written.SHA256 = std::string(64, 'b');
  written.SizeBytes = 12;
  table.TakeFacts(table.Find("f1"), written);
  EXPECT_EQ(table.Mapping(table.Find("f1")), written);
}

}  // namespace
}  // namespace tarnwell::syncengine
