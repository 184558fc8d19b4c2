// Receive of 200-event pages and MarkApplied (events per second), and Nodes and CommitSnapshot
// at 100,000 mappings, on a real database file with the production connection settings.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "localdb/store.h"

namespace tarnwell::localdb {
namespace {

constexpr int kPageEvents = 200;
constexpr int kMappings = 100000;

class BenchStore {
 public:
  BenchStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "localdb-bench-XXXXXX").string();
    // mkdtemp fills in the six X characters within the string's own buffer and creates the
    // directory, so the pattern must be writable. Each BenchStore thereby gets a database file of
    // its own.
    dir_ = ::mkdtemp(pattern.data());
    auto opened = Store::Open(ctx_, (dir_ / "bench.sqlite").string());
    if (!opened) std::abort();
    store_ = std::move(*opened);
  }
  // Close comes before the removal because members are destroyed only after this body has run;
  // without it the store would still be open while its directory is deleted.
  ~BenchStore() {
    (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  Store& store() { return *store_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

// Sequence numbers run from first without a gap: page(201) gives 201 to 400, with IDs event-201 to
// event-400.
std::vector<Event> page(int64_t first) {
  std::vector<Event> events;
  for (int64_t s = first; s < first + kPageEvents; ++s) {
    events.push_back(Event{s, "event-" + std::to_string(s), "node.updated", 1,
                           R"({"node":{"id":"n)" + std::to_string(s) +
                               R"(","name":"report.xlsx","size_bytes":12345}})"});
  }
  return events;
}

std::vector<Node> mappings() {
  std::vector<Node> nodes;
  nodes.reserve(kMappings);
  for (int i = 0; i < kMappings; ++i) {
    Node node;
    // Adding i to a twelve-digit number keeps the last group at twelve digits for every i below
    // kMappings, so all IDs have the same length.
    node.ID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    // Integer division puts 100 files under each parent: i = 250 gives parent-2 and
    // dir2/file250.txt, and 100,000 nodes spread over 1,000 parents.
    node.ParentID = "parent-" + std::to_string(i / 100);
    node.Path = "dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
    node.PathKey = node.Path;
    node.Kind = "file";
    node.SizeBytes = i;
    node.SHA256 = std::string(64, 'a');
    node.FileIdentity = "2049:0:" + std::to_string(i);
    node.VersionID = "v" + std::to_string(i);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void BM_ReceivePage(benchmark::State& state) {
  BenchStore db;
  int64_t next = 1;
  for (auto _ : state) {
    // Building the events is kept out of the measured time, which then covers Receive alone.
    state.PauseTiming();
    std::vector<Event> events = page(next);
    state.ResumeTiming();
    if (!db.store().Receive(db.ctx(), events, "cursor")) state.SkipWithError("receive failed");
    next += kPageEvents;
  }
  state.SetItemsProcessed(state.iterations() * kPageEvents);
}
// Rates are taken from wall-clock time, so waiting for the disk counts as well as processor time.
BENCHMARK(BM_ReceivePage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarkApplied(benchmark::State& state) {
  BenchStore db;
  int64_t received = 0;
  int64_t applied = 0;
  for (auto _ : state) {
    // A new page is fetched, untimed, once all received events are applied. Round 1 receives 1 to
    // 200 and applies 1; round 201 finds both counters at 200 and receives 201 to 400.
    if (applied == received) {
      state.PauseTiming();
      if (!db.store().Receive(db.ctx(), page(received + 1), "c")) state.SkipWithError("receive");
      received += kPageEvents;
      state.ResumeTiming();
    }
    if (!db.store().MarkApplied(db.ctx(), ++applied)) state.SkipWithError("mark applied failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkApplied)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Nodes(benchmark::State& state) {
  BenchStore db;
  if (!db.store().BeginSnapshot(db.ctx(), "s", 0, "c") ||
      !db.store().CommitSnapshot(db.ctx(), mappings())) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto nodes = db.store().Nodes(db.ctx());
    if (!nodes || nodes->size() != kMappings) state.SkipWithError("nodes failed");
    benchmark::DoNotOptimize(nodes);
  }
  state.SetItemsProcessed(state.iterations() * kMappings);
}
BENCHMARK(BM_Nodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitSnapshot(benchmark::State& state) {
  BenchStore db;
  const std::vector<Node> nodes = mappings();
  for (auto _ : state) {
    state.PauseTiming();
    // Every commit is preceded by its own BeginSnapshot, left out of the timing. From the second
    // round on, the commit meets a store that already holds these mappings.
    if (!db.store().BeginSnapshot(db.ctx(), "s", 0, "c")) state.SkipWithError("begin failed");
    state.ResumeTiming();
    if (!db.store().CommitSnapshot(db.ctx(), nodes)) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kMappings);
}
BENCHMARK(BM_CommitSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnwell::localdb

BENCHMARK_MAIN();
