// A writer killed with SIGKILL at random moments leaves every transaction wholly done or undone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "store_test_support.h"

namespace tarnwell::localdb {
namespace {

using testing_support::RawDB;
using testing_support::TempDir;

// One staging call and one commit both carry this many items, so a checker may find 0 or 40 staged
// records and, after a commit, exactly 40 nodes.
constexpr int kNodesPerSnapshot = 40;
constexpr int kPages = 3;
constexpr int kEventsPerPage = 4;

std::string tag(int64_t generation) { return std::to_string(generation); }

// Runs scope changes, snapshots, pages and applications until killed. Never returns.
[[noreturn]] void writeForever(const std::string& file) {
  base::Context ctx;
  auto store = Store::Open(ctx, file);
  // Codes 10 to 16 tell which call failed, and the parent prints the code. _exit skips the exit
  // handlers and buffers that the forked child inherited from the test process.
  if (!store) _exit(10);
  Store& s = **store;
  // The pid keeps names from different writers apart: pid 4321 starts at generation 4321000. The
  // product can pass 32 bits, hence the cast before multiplying.
  for (int64_t generation = int64_t{::getpid()} * 1000;; ++generation) {
    const std::string g = tag(generation);
    if (!s.ConfigureScope(ctx, "/root/" + g, "remote-" + g, "name-" + g)) _exit(11);
    // Generation 4321002 gets baseline 2 * 100 = 200. A generation uses 3 * 4 = 12 sequences, so
    // it stays well below the next baseline.
    const int64_t baseline = generation % 1000 * 100;
    if (!s.BeginSnapshot(ctx, "snap-" + g, baseline, "feed-" + g)) _exit(12);
    std::vector<std::string> records;
    std::vector<Node> nodes;
    for (int i = 0; i < kNodesPerSnapshot; ++i) {
      std::string id = g + "-" + std::to_string(i);
      records.push_back(R"({"id":")" + id + R"("})");
      Node node;
      node.ID = id;
      node.Path = node.PathKey = g + "/" + std::to_string(i);
      node.Kind = "file";
      nodes.push_back(node);
    }
    if (!s.StageSnapshotPage(ctx, records, "")) _exit(13);
    if (!s.CommitSnapshot(ctx, nodes)) _exit(14);
    int64_t sequence = baseline;
    // Sequences run on across pages without a gap. From baseline 200 the pages hold 201-204,
    // 205-208 and 209-212.
    for (int page = 0; page < kPages; ++page) {
      std::vector<Event> events;
      for (int i = 0; i < kEventsPerPage; ++i) {
        ++sequence;
        events.push_back(Event{sequence, g + "-e" + std::to_string(sequence), "node.updated", 1,
                               R"({"n":)" + std::to_string(sequence) + "}"});
      }
      // The cursor carries the page's last sequence, which lets the checker rebuild the expected
      // cursor from the received position alone.
      if (!s.Receive(ctx, events, "cur-" + std::to_string(sequence))) _exit(15);
      for (const Event& event : events) {
        // Events are marked one call at a time, so a kill may leave part of a page applied
        // although the page was received whole.
        if (!s.MarkApplied(ctx, event.Sequence)) _exit(16);
      }
    }
  }
}

// Checks that the file holds one consistent picture; returns what it saw for the log.
void expectConsistent(const std::string& file) {
  base::Context ctx;
  // The store and the raw handle are locals, closed before the next round forks; an SQLite
  // connection must not be carried into a child.
  auto opened = Store::Open(ctx, file);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Store& store = **opened;
  EXPECT_EQ(RawDB(file).One("PRAGMA integrity_check"), "ok");

  // The root names the generation that was current at the kill, and every other name is checked
  // against it.
  std::string root = *store.Setting(ctx, "sync_root");
  if (root.empty()) {  // killed before the first scope was committed
    EXPECT_EQ(*store.State(ctx), (State{0, 0, 0, "", "", "", 0, "uninitialized"}));
    return;
  }
  const std::string g = root.substr(std::string("/root/").size());
  EXPECT_EQ(*store.Setting(ctx, "sync_remote_root_id"), "remote-" + g);
  EXPECT_EQ(*store.Setting(ctx, "sync_remote_root_name"), "name-" + g);

  State state = *store.State(ctx);
  std::vector<Node> nodes = *store.Nodes(ctx);
  std::vector<std::string> staged = *store.StagedNodes(ctx);
  RawDB raw(file);
  const int64_t inbox_rows = std::stoll(raw.One("SELECT COUNT(*) FROM inbox"));

  // A new scope must have cleared the nodes and inbox of the generation before it. Staged records
  // may be present here, since the kill can fall between staging and commit.
  if (state.Status == "uninitialized" || state.Status == "snapshotting") {
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(inbox_rows, 0);
    EXPECT_EQ(state.ReceivedSequence, 0);
    EXPECT_EQ(state.AppliedSequence, 0);
    EXPECT_EQ(state.SnapshotID, state.Status == "uninitialized" ? "" : "snap-" + g);
    EXPECT_TRUE(staged.empty() || staged.size() == size_t{kNodesPerSnapshot}) << staged.size();
    return;
  }
  ASSERT_EQ(state.Status, "catching_up");
  EXPECT_EQ(state.SnapshotID, "snap-" + g);
  EXPECT_TRUE(staged.empty());
  ASSERT_EQ(nodes.size(), size_t{kNodesPerSnapshot});
  for (const Node& node : nodes) EXPECT_TRUE(node.ID.starts_with(g + "-")) << node.ID;

  // With base 200, received 208 and applied 206, the inbox must hold 8 rows, 6 of them applied.
  const int64_t base = state.SnapshotBaseline;
  EXPECT_EQ(state.AcknowledgedSequence, state.ReceivedSequence);
  EXPECT_EQ((state.ReceivedSequence - base) % kEventsPerPage, 0);
  EXPECT_EQ(state.ChangeCursor, state.ReceivedSequence == base
                                    ? "feed-" + g
                                    : "cur-" + std::to_string(state.ReceivedSequence));
  EXPECT_EQ(inbox_rows, state.ReceivedSequence - base);
  // An empty inbox yields base + 1 and base, for example 201-200, which matches a received
  // position still at the baseline. Together with the row count, the two ends rule out gaps.
  EXPECT_EQ(raw.One("SELECT COALESCE(MIN(sequence)," + std::to_string(base + 1) +
                    ") || '-' || COALESCE(MAX(sequence)," + std::to_string(base) + ") FROM inbox"),
            std::to_string(base + 1) + "-" + std::to_string(state.ReceivedSequence));
  // Applied flags are exactly the prefix up to the applied position.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM inbox WHERE applied=1"),
            std::to_string(state.AppliedSequence - base));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM inbox WHERE applied=1 AND sequence>" +
                    std::to_string(state.AppliedSequence)),
            "0");
}

TEST(CrashSafetyTest, KilledWriterLeavesWholeTransactions) {
  TempDir dir;
  // All rounds share this file, so each writer starts from whatever the killed one before it left.
  const std::string file = (dir.path() / "crash.sqlite").string();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(5, 250);
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writeForever(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure the writer is gone, and its file locks with it, before the file is opened
    // for checking.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << WEXITSTATUS(status);
    SCOPED_TRACE("round " + std::to_string(round));
    expectConsistent(file);
    // A failed ASSERT in expectConsistent returns only from that function, so the loop has to look
    // for failures itself.
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

}  // namespace
}  // namespace tarnwell::localdb
