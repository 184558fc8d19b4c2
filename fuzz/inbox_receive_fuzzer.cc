// Storing change-feed pages in a real store: every page is stored whole or not at all, exactly
// as a plain model of the inbox rules says, with the same position and the same refusal.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "localdb/store.h"

namespace {

using tarnwell::localdb::Event;
using tarnwell::localdb::State;
using tarnwell::localdb::Store;

// Each input resets one shared store to a baseline position, then builds one to four pages of up
// to eight events and gives every page to both Model and the store. The model runs first and
// yields either an empty string or the start of the expected refusal text. The store's answer, its
// saved position and its pending events are then compared with the model through check, which
// aborts on a difference. The store outlives single inputs, so the comparisons depend on the
// snapshot step emptying the inbox.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "inbox model mismatch: %s\n", what);
  std::abort();
}

// One store for the whole run, in a temporary folder (memory-backed when there is one).
Store& sharedStore() {
  // Never destroyed, so the exit handler that removes the folder can still read its name.
  static const std::string* dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp replaces the six X characters in place, so the string has to be writable here
    // although dir is later read as const.
    auto* made = new std::string(base + "/tw-inbox-fuzz-XXXXXX");
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    // Registered before the store is constructed. Exit handlers and static destructors run in
    // reverse order, so the store is destroyed before its folder is removed.
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return made;
  }();
  static std::unique_ptr<Store> store = [] {
    auto opened = Store::Open(tarnwell::base::Context::Background(), *dir + "/profile.db");
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return *store;
}

// The inbox rules read straight.
struct Model {
  State state;
  std::map<int64_t, std::string> inbox;  // sequence -> event identifier

  // The refusal of the page, or empty when it is stored.
  std::string Receive(const std::vector<Event>& events, const std::string& cursor) {
    // The loop works on copies, so a refusal at the last event leaves the inbox and the position
    // as they were before the page.
    int64_t received = state.ReceivedSequence;
    std::map<int64_t, std::string> next = inbox;
    for (const Event& e : events) {
      const std::string at = std::to_string(e.Sequence);
      // Checked ahead of the sequence rules, so a replayed event with another version gets this
      // refusal too.
      if (e.PayloadVersion != 1) {
        return "unsupported sync payload version " + std::to_string(e.PayloadVersion) +
               " at sequence " + at;
      }
      // Comparing first and subtracting second avoids computing received + 1 when received is
      // kMax. With received 10, sequence 11 passes and 12 gives "expected 11, got 12".
      if (e.Sequence > received && e.Sequence - received > 1) {
        return "event sequence gap: expected " + std::to_string(received + 1) + ", got " + at;
      }
      if (e.Sequence > received) {
        if (e.EventID.empty() || !nlohmann::json::accept(e.Payload)) {
          return "invalid event at sequence " + at;
        }
        // Identifiers must be unique across the inbox, including events accepted earlier in this
        // same page, because next already holds those.
        for (const auto& [sequence, id] : next) {
          if (id == e.EventID) return "persist event " + at;
        }
        next[e.Sequence] = e.EventID;
        received = e.Sequence;
        continue;
      }
      // A sequence at or below the position counts as a replay and passes if the same identifier
      // is stored there; payload and type are not compared. Right after the reset the inbox is
      // empty, so even the baseline sequence is refused.
      auto stored = next.find(e.Sequence);
      if (stored == next.end() || stored->second != e.EventID) {
        return "event sequence " + at + " differs from persisted inbox";
      }
    }
    inbox = std::move(next);
    // Both positions move together. An empty page also gets here: it leaves them at the received
    // sequence and can still change the cursor.
    state.ReceivedSequence = state.AcknowledgedSequence = received;
    if (!cursor.empty()) state.ChangeCursor = cursor;
    return "";
  }
};

int64_t pickSequence(FuzzedDataProvider& input, int64_t received) {
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return input.ConsumeIntegral<int64_t>();
    case 1:
      return received;
    case 2:
      // The guard keeps the subtraction from overflowing, since the previous pick may have been
      // any 64-bit value.
      return received > std::numeric_limits<int64_t>::min() + 3 ? received - 3 : received;
    default:  // mostly the next one, sometimes one or two beyond
      int64_t step = input.ConsumeIntegralInRange<int64_t>(0, 2);
      // Clamps instead of overflowing: from kMax - 1 a step of 2 yields kMax, while a step of 1 is
      // added normally.
      return received <= kMax - step ? received + step : kMax;
  }
}

Event pickEvent(FuzzedDataProvider& input, int64_t sequence) {
  Event event;
  event.Sequence = sequence;
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      event.EventID = "";
      break;
    case 1:
      event.EventID = input.ConsumeRandomLengthString(12);
      break;
    case 2: {  // the identifier of a neighbouring event
      int64_t other = 0;
      // An offset of -1 at sequence 5 gives "e4", the usual identifier of event 4, which leads to
      // the duplicate rule. On overflow the builtin leaves a wrapped value in other, hence the
      // reset to sequence.
      if (__builtin_add_overflow(sequence, input.ConsumeIntegralInRange(-1, 1), &other)) {
        other = sequence;
      }
      event.EventID = "e" + std::to_string(other);
      break;
    }
    default:
      event.EventID = "e" + std::to_string(sequence);
  }
  event.EventType = input.ConsumeBool() ? "node.created" : input.ConsumeRandomLengthString(16);
  event.PayloadVersion = input.ConsumeIntegralInRange(0, 7) == 0 ? input.ConsumeIntegral<int>() : 1;
  event.Payload = input.ConsumeIntegralInRange(0, 3) == 0
                      ? input.ConsumeRandomLengthString(24)
                      : R"({"id":"n)" + std::to_string(sequence) + R"(","trash_state":"active"})";
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto ctx = tarnwell::base::Context::Background();
  Store& store = sharedStore();

  // A fresh position at a baseline, with an empty inbox.
  const int64_t baselines[] = {0, 1, 10, kMax - 2, kMax};
  // The fixed baselines near kMax leave room for two, or no, further sequences, so the end of the
  // range is reached often.
  int64_t baseline = input.ConsumeBool() ? input.ConsumeIntegralInRange<int64_t>(0, kMax)
                                         : input.PickValueInArray(baselines);
  check(store.BeginSnapshot(ctx, "snap", baseline, "c0").has_value(), "begin snapshot");
  check(store.CommitSnapshot(ctx, {}).has_value(), "commit snapshot");
  auto start = store.State(ctx);
  check(start.has_value(), "read start");
  Model model{*start, {}};

  for (int page = input.ConsumeIntegralInRange(1, 4); page > 0; --page) {
    std::vector<Event> events;
    int64_t last = model.state.ReceivedSequence;
    for (int n = input.ConsumeIntegralInRange(0, 8); n > 0; --n) {
      events.push_back(pickEvent(input, pickSequence(input, last)));
      // Follows the generated sequence rather than the accepted one, so later picks continue from
      // a gap or a random jump.
      last = events.back().Sequence;
    }
    const std::string cursor = input.ConsumeBool() ? "" : "c" + std::to_string(last);

    const std::string refusal = model.Receive(events, cursor);
    auto received = store.Receive(ctx, events, cursor);
    if (refusal.empty()) {
      // The message argument is evaluated even when the check passes, so error() may be called
      // only if there is no value.
      check(received.has_value(), received ? "" : received.error().Text().c_str());
      check(*received == model.state, "returned position");
    } else {
      check(!received.has_value(), ("stored a page the model refuses: " + refusal).c_str());
      // Only the beginning has to match, which lets the store add detail after the model's text.
      check(received.error().Text().starts_with(refusal), received.error().Text().c_str());
    }
    // Read back after refusals as well, which is what shows that a refused page left nothing
    // behind.
    auto state = store.State(ctx);
    check(state.has_value() && *state == model.state, "stored position");
    auto pending = store.PendingEvents(ctx, 200);
    check(pending.has_value() && pending->size() == model.inbox.size(), "inbox size");
    // The map iterates in ascending sequence, so the store must return its events in that order.
    // The size check above keeps the iterator from running past the end.
    auto it = model.inbox.begin();
    for (const Event& stored : *pending) {
      check(stored.Sequence == it->first && stored.EventID == it->second, "inbox content");
      ++it;
    }
  }
  return 0;
}
