// The display-free parts of the bridge: event scripts, the scripted port, the call runner and
// the paths of a drop.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "shell/bridge_script.h"
#include "shell/call_runner.h"
#include "shell/scripted_port.h"
#include "shell/view_guards.h"

namespace tarnwell::shell {
namespace {

using nlohmann::json;

TEST(EventScriptTest, ValuesAreSentAsAnASCIIArray) {
  // The event name and values become JSON text with non-ASCII characters escaped, so U+2028, which
  // older JavaScript treats as a line end, cannot break the string literal. The guard in front
  // makes the script do nothing while the page has no emit function.
  auto script = EventScript("transfer-progress", json::array({"t1", "报告\u2028.pdf", 0, 0}));
  ASSERT_TRUE(script) << script.error().Text();
  EXPECT_EQ(*script, R"(window.__tarnwellEmit && window.__tarnwellEmit("transfer-progress", )"
                     R"(["t1","\u62a5\u544a\u2028.pdf",0,0]);)");

  auto single = EventScript("files-dropped", json{{"paths", {"/tmp/a"}}});
  ASSERT_TRUE(single);
  // A value that is not an array is wrapped into one, so the listener receives the object as its
  // single argument.
  EXPECT_NE(single->find(R"("files-dropped", [{"paths":["/tmp/a"]}]))"), std::string::npos)
      << *single;

  // A quote or a closing script tag in an event name stays inside its string.
  auto hostile = EventScript("x\");alert(1);//", json::array());
  ASSERT_TRUE(hostile);
  EXPECT_NE(hostile->find(R"("x\");alert(1);//")"), std::string::npos) << *hostile;

  // The byte 0xFF is not valid UTF-8 and cannot be encoded as JSON; this must come back as an
  // error naming the event.
  auto bad = EventScript("transfer-progress", json::array({"\xff"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("encode event transfer-progress: "));
}

TEST(ScriptedShellPortTest, DialogsTakeQueuedAnswersInOrderPerKind) {
  std::vector<std::pair<std::string, json>> events;
  ScriptedShellPort port(
      [&](const std::string& event, const json& args) { events.emplace_back(event, args); });
  // Each kind has its own queue, so these answers need not follow the order of the calls below,
  // only the order within one kind.
  port.QueueAnswer(DialogKind::kFolder, {"/home/u/sync"});
  port.QueueAnswer(DialogKind::kFolder, {});
  port.QueueAnswer(DialogKind::kFiles, {"/a", "/b"});
  port.QueueAnswer(DialogKind::kSave, {"/tmp/report (版本 3).pdf"});

  EXPECT_EQ(port.ChooseFolder("选择同步文件夹").value(), "/home/u/sync");
  // An empty answer stands for a cancelled dialog and is a success with an empty path, unlike the
  // error for an empty queue below.
  EXPECT_EQ(port.ChooseFolder("选择同步文件夹").value(), "");  // cancelled
  EXPECT_EQ(port.ChooseFiles("选择要上传的文件").value(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(port.SaveFile("保存历史版本", "report (版本 3).pdf").value(),
            "/tmp/report (版本 3).pdf");
  auto unanswered = port.SaveFile("保存下载文件", "a.txt");
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().Text(), "no scripted answer for the save dialog");

  auto requests = port.Requests();
  // Two folder, one files and two save dialogs were asked for. The one without an answer is
  // recorded too, as the last entry.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].kind, DialogKind::kFolder);
  EXPECT_EQ(requests[2].title, "选择要上传的文件");
  EXPECT_EQ(requests[3].default_name, "report (版本 3).pdf");
  EXPECT_EQ(requests[4].default_name, "a.txt");

  port.Emit("transfer-progress", json::array({"t", "a.txt", 1, 2}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "transfer-progress");
  ASSERT_TRUE(port.SetClipboard("https://h/share/tok"));
  EXPECT_EQ(port.Clipboard(), "https://h/share/tok");

  EXPECT_EQ(ParseDialogKind("files"), DialogKind::kFiles);
  EXPECT_EQ(ParseDialogKind("file"), std::nullopt);
}

TEST(CallRunnerTest, CallsRunAtTheSameTimeAndAreAllJoined) {
  CallRunner runner;
  std::promise<void> first_started;
  std::promise<void> second_done;
  std::atomic<int> finished{0};
  // The first call can only end once the second one has run: they must overlap.
  runner.Start([&] {
    first_started.set_value();
    auto done = second_done.get_future();
    // If calls ran one after another, this wait would time out and fail the test after ten seconds
    // instead of hanging.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ++finished;
  });
  // Makes sure the first call is really under way before the second is started.
  first_started.get_future().wait();
  runner.Start([&] {
    second_done.set_value();
    ++finished;
  });
  runner.JoinAll();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(runner.Running(), 0u);

  // JoinAll must also wait for a call that is added while it is joining, or the count could still
  // be 2.
  runner.Start([&] { runner.Start([&] { ++finished; }); });  // a call that starts another
  runner.JoinAll();
  EXPECT_EQ(finished.load(), 3);
}

TEST(PathsFromUrisTest, OnlyLocalFilesWithTextNamesPass) {
  // A file URI may name this very machine as its host, which counts as local. The string must
  // outlive the pointer array that borrows its text.
  std::string host = std::string("file://") + g_get_host_name() + "/srv/b.txt";
  const char* uris[] = {"file:///home/u/a%20b.txt",
                        "file://localhost/tmp/c",
                        host.c_str(),
                        "file://elsewhere.example/etc/passwd",
                        "https://example.com/x",
                        "file:///tmp/bad%FFname",
                        "not a uri",
                        nullptr};
  // Other hosts and schemes are dropped without spoiling the rest. "%20" is decoded to a space,
  // while "%FF" would give a name that is not UTF-8 and is left out. The null pointer ends the
  // list.
  EXPECT_EQ(PathsFromUris(uris),
            (std::vector<std::string>{"/home/u/a b.txt", "/tmp/c", "/srv/b.txt"}));
}

}  // namespace
}  // namespace tarnwell::shell
