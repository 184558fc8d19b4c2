// The scan's compact tables: texts in an arena, records found by a text of theirs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syncengine/scan.h"

namespace tarnwell::syncengine::testing {
namespace {

TEST(ScanTablesTest, IndexFindsTheFirstRecordOfEachTextWhileItGrows) {
  // Added one by one from an empty table, so the table grows many times on the way.
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("dir/file " + std::to_string(i % 1000));
  texts.push_back("");  // an empty text is a text like any other
  auto text_of = [&](uint32_t i) { return std::string_view(texts[i]); };
  textIndex index;
  EXPECT_EQ(index.Find("dir/file 1", text_of), textIndex::kNone);  // empty table
  for (uint32_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(index.Add(i, text_of), i < 1000 ? i : i == 3000 ? 3000 : i % 1000) << texts[i];
  }
  index.Reserve(100000);  // on an index in use: keeps what it holds
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(index.Find(texts[i], text_of), i) << texts[i];
  EXPECT_EQ(index.Find("", text_of), 3000u);
  for (const char* absent : {"dir/file 1000", "dir/file", "Dir/file 1", "dir/file 1 "}) {
    EXPECT_EQ(index.Find(absent, text_of), textIndex::kNone) << absent;
  }

  textIndex reserved;  // sized up front: the same answers
  reserved.Reserve(texts.size());
  for (uint32_t i = 0; i < texts.size(); ++i) reserved.Add(i, text_of);
  for (uint32_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(reserved.Find(texts[i], text_of), index.Find(texts[i], text_of)) << texts[i];
  }
}

TEST(ScanTablesTest, ArenaTextsStayWhereTheyAreWhenTheArenaMoves) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back("directory " + std::to_string(i) + "/file.txt");
  texts.push_back(std::string(200 * 1024, 'x'));  // larger than a block
  texts.push_back("after the large one");
  texts.push_back("");
  textArena arena;
  std::vector<std::string_view> views;
  for (const std::string& text : texts) views.push_back(arena.Add(text));
  textArena moved = std::move(arena);
  views.push_back(moved.Add("added after the move"));
  texts.push_back("added after the move");
  ASSERT_EQ(views.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(views[i], texts[i]) << i;
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
