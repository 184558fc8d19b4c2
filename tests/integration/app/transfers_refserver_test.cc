// Manual uploads and downloads against the reference server (upload parts of 4 bytes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "refserver_fixture.h"

namespace tarnwell::testing {
namespace {

using ::testing::StartsWith;

// Runs whole transfers through the app object, from UploadPaths to a DownloadNode or
// DownloadVersion whose saved file is compared with the bytes that went up. The scripted shell
// plays the desktop side: it records progress events and dialogs, and hands out the save paths
// queued with AnswerSave. Progress is read from those events and unfinished work from Status. A
// failed call is recognised by this fixed prefix alone, since the message goes on with a reference
// code after it.
constexpr char kGeneric[] = "操作失败，请重试；本地参考码：";

// Searches only the page that one ListNodes call returns. A failed listing also yields nullopt but
// records a test failure, so a check that a file is absent cannot pass because the listing broke.
std::optional<remote::Node> childNamed(app::App& app, const std::string& parent,
                                       const std::string& name) {
  auto page = app.ListNodes(parent, "");
  EXPECT_TRUE(page.has_value());
  if (!page) return std::nullopt;
  for (const auto& node : page->Data) {
    if (node.Name == name) return node;
  }
  return std::nullopt;
}

// Element 2 of an event is the running total of bytes covered, not the size of the last part; the
// list keeps the order in which the events were recorded.
std::vector<int64_t> coveredCounts(ScriptedShell& shell) {
  std::vector<int64_t> counts;
  for (const auto& event : shell.Events("transfer-progress")) counts.push_back(event[2]);
  return counts;
}

TEST_F(AppRefServerTest, ThreePartUploadReportsEachPartAndDownloadsBack) {
  TempDir files;
  const std::string path = files.path() + "/ten.txt";
  WriteFile(path, "abcdefghij");
  ASSERT_TRUE(app_->UploadPaths(root_id_, {path}).has_value());

  auto events = shell_.Events("transfer-progress");
  ASSERT_EQ(events.size(), 3u);
  // Ten bytes in parts of 4 go up as 4, 4 and 2, which gives the running totals 4, 8 and 10.
  EXPECT_THAT(coveredCounts(shell_), ::testing::ElementsAre(4, 8, 10));
  for (const auto& event : events) {
    EXPECT_EQ(event[1], "ten.txt");
    EXPECT_EQ(event[3], 10);
    EXPECT_EQ(event[0], events[0][0]);
  }
  auto status = app_->Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->PendingTransfers, 0);
  EXPECT_EQ(status->AttentionCount, 0);

  auto node = childNamed(*app_, root_id_, "ten.txt");
  ASSERT_TRUE(node.has_value());
  // The answer has to be queued before the download starts, because the save dialog opens inside
  // that call.
  shell_.AnswerSave(files.path() + "/back.txt");
  ASSERT_TRUE(app_->DownloadNode(node->ID).has_value());
  EXPECT_EQ(ReadFile(files.path() + "/back.txt"), "abcdefghij");
}

TEST_F(AppRefServerTest, UploadCutAfterTheSecondPartResumesWithTheThirdOnly) {
  TempDir files;
  const std::string path = files.path() + "/cut.txt";
  WriteFile(path, "0123456789");
  // After the second part is reported, the next part request loses its connection.
  shell_.OnEmit([this](const std::string&, const nlohmann::json& args) {
    // The handler runs while the upload is under way, so arming at 8 places the fault between
    // parts two and three. The resumed run reports only 10 and does not arm it again.
    if (args[2] == 8) {
      server_->Control("POST", "/_test/faults",
                       {{"kind", "cut_request"},
                        {"method", "PUT"},
                        {"path", "/api/v1/uploads/*"},
                        {"bytes", 1}});
    }
  });
  auto failed = app_->UploadPaths(root_id_, {path});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), StartsWith(kGeneric));
  EXPECT_THAT(coveredCounts(shell_), ::testing::ElementsAre(4, 8));
  // The failed transfer stays pending, which gives ResumeTransfers something to continue; the node
  // appears only once the upload completes.
  EXPECT_EQ(app_->Status()->PendingTransfers, 1);
  EXPECT_FALSE(childNamed(*app_, root_id_, "cut.txt").has_value());

  ASSERT_TRUE(app_->ResumeTransfers().has_value());
  // One more event: the third part only, covering the whole file.
  EXPECT_THAT(coveredCounts(shell_), ::testing::ElementsAre(4, 8, 10));
  // Event 2 comes from the resumed run. Its first element equals that of event 0, so the same
  // transfer went on instead of a new one starting.
  EXPECT_EQ(shell_.Events("transfer-progress")[2][0], shell_.Events("transfer-progress")[0][0]);
  EXPECT_EQ(app_->Status()->PendingTransfers, 0);
  auto node = childNamed(*app_, root_id_, "cut.txt");
  ASSERT_TRUE(node.has_value());
  shell_.AnswerSave(files.path() + "/back.txt");
  ASSERT_TRUE(app_->DownloadNode(node->ID).has_value());
  EXPECT_EQ(ReadFile(files.path() + "/back.txt"), "0123456789");
}

TEST_F(AppRefServerTest, FileAndOldVersionThroughSaveDialogs) {
  auto ids = Seed(root_id_, {{"report.pdf", "first text"}});
  const std::string node_id = ids.at("report.pdf");
  // A second version, written by another device of the account.
  auto other = OtherDevice("Other Desktop");
  auto node = other->GetNode(base::Context::Background(), node_id);
  ASSERT_TRUE(node.has_value());
  TempDir files;
  WriteFile(files.path() + "/report.pdf", "second text");
  // Passing the node's identifier with its current version makes this upload a second version of
  // report.pdf, not a new file.
  auto uploaded = other->UploadFile(
      base::Context::Background(), files.path() + "/report.pdf", node_id, node->CurrentVersionID,
      "", "", "version-2-create", "version-2-complete",
      [](const remote::UploadSession&) { return base::Ok(); }, nullptr);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().Text();

  auto versions = app_->Versions(node_id, "");
  ASSERT_TRUE(versions.has_value());
  ASSERT_EQ(versions->Data.size(), 2u);
  // Picks the version that is not current, whichever way the list is ordered; this relies on the
  // size check above.
  const remote::Version& old = versions->Data[0].Current ? versions->Data[1] : versions->Data[0];

  const std::string existing = files.path() + "/existing.pdf";
  WriteFile(existing, "keep");
  // Answers are used in the order queued, one per dialog: old.pdf for the old version,
  // existing.pdf for the refused download, current.pdf for the last one.
  shell_.AnswerSave(files.path() + "/old.pdf");
  shell_.AnswerSave(existing);
  shell_.AnswerSave(files.path() + "/current.pdf");
  ASSERT_TRUE(app_->DownloadVersion(node_id, old.ID, old.Number).has_value());
  EXPECT_EQ(ReadFile(files.path() + "/old.pdf"), "first text");
  // The chosen path already holds a file, so the download must fail and leave "keep" in it. The
  // refused attempt still opened its dialog, hence three dialogs below.
  auto refused = app_->DownloadNode(node_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), StartsWith(kGeneric));
  EXPECT_EQ(ReadFile(existing), "keep");
  ASSERT_TRUE(app_->DownloadNode(node_id).has_value());
  EXPECT_EQ(ReadFile(files.path() + "/current.pdf"), "second text");

  auto dialogs = shell_.Dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, "保存历史版本");
  // The version number goes between stem and extension: number 1 would give "report (版本 1).pdf".
  EXPECT_EQ(dialogs[0].default_name, "report (版本 " + std::to_string(old.Number) + ").pdf");
  EXPECT_EQ(dialogs[1].title, "保存下载文件");
  EXPECT_EQ(dialogs[1].default_name, "report.pdf");
}

}  // namespace
}  // namespace tarnwell::testing
