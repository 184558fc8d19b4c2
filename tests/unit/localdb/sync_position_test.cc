// Sync position and event inbox.
#include <limits>

#include "store_test_support.h"

namespace tarnwell::localdb {
namespace {

using testing_support::StoreTest;

// Feeds pages of events to Receive, applies them with MarkApplied, and compares the returned
// state, the stored state and the inbox rows read over a second connection. Receive takes events
// in unbroken sequence and moves the received and acknowledged positions; MarkApplied then moves
// the applied position one step at a time. SetState puts the position where a test needs it, even
// where the inbox has no matching rows. Refused calls are expected to leave both position and
// inbox unchanged.
Event event(int64_t sequence, std::string id = "", int version = 1,
            std::string payload = R"({"node_id":"n"})") {
  // An identifier derived from the sequence makes event(12) equal on each call, with "e12", which
  // the re-delivery tests depend on.
  if (id.empty()) id = "e" + std::to_string(sequence);
  return Event{sequence, id, "node.updated", version, payload};
}

class InboxTest : public StoreTest {
 protected:
  // Stores events 1..last in one page.
  void ReceiveUpTo(int64_t last) {
    std::vector<Event> events;
    for (int64_t s = 1; s <= last; ++s) events.push_back(event(s));
    // ReceiveUpTo(13) leaves the received and acknowledged positions at 13, the cursor at "c13"
    // and the applied position at 0.
    ASSERT_TRUE(store_->Receive(ctx_, events, "c" + std::to_string(last)).has_value());
  }
  std::string InboxSequences() {
    std::string out;
    for (const auto& row : Raw().Rows("SELECT sequence FROM inbox ORDER BY sequence")) {
      // The comma follows each row, so sequences 1 and 2 give "1,2," and an empty inbox gives an
      // empty string.
      out += row + ",";
    }
    return out;
  }
};

TEST_F(InboxTest, ReceiveStoresPagesAndMovesThePosition) {
  ReceiveUpTo(10);
  std::vector<Event> page = {event(11), event(12), event(13)};
  auto state = store_->Receive(ctx_, page, "c13");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->ReceivedSequence, 13);
  EXPECT_EQ(state->AcknowledgedSequence, 13);
  EXPECT_EQ(state->ChangeCursor, "c13");
  EXPECT_EQ(*store_->State(ctx_), *state);

  // Re-delivered events with their stored identifiers are skipped.
  std::vector<Event> overlap = {event(12), event(13), event(14)};
  ASSERT_TRUE(store_->Receive(ctx_, overlap, "").has_value());
  EXPECT_EQ(InboxSequences(), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,");
  EXPECT_EQ(store_->State(ctx_)->ChangeCursor, "c13");  // empty cursor keeps the stored one
}

TEST_F(InboxTest, EmptyPageOnlyMovesCursorAndAcknowledgement) {
  ReceiveUpTo(3);
  State lowered = *store_->State(ctx_);
  // Receive had left both positions at 3. Lowering the acknowledged one to 1 makes it visible that
  // an empty page raises it to the received position again.
  lowered.AcknowledgedSequence = 1;
  ASSERT_TRUE(store_->SetState(ctx_, lowered).has_value());
  auto state = store_->Receive(ctx_, {}, "next");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->ReceivedSequence, 3);
  EXPECT_EQ(state->AcknowledgedSequence, 3);
  EXPECT_EQ(state->ChangeCursor, "next");
  EXPECT_EQ(store_->Receive(ctx_, {}, "")->ChangeCursor, "next");
}

TEST_F(InboxTest, BadPagesFailWholeAndStoreNothing) {
  ReceiveUpTo(13);
  State before = *store_->State(ctx_);
  struct Case {
    std::vector<Event> page;
    std::string error;
  };
  // The position is 13, so 14 is the next new sequence. In the first case 14 fits, 16 then fails
  // against 15, and 14 must not remain. The version is checked on re-delivered events too, as
  // sequence 13 shows. The event with an empty identifier is built directly because event() would
  // fill one in.
  const std::vector<Case> cases = {
      {{event(14), event(16)}, "event sequence gap: expected 15, got 16"},
      {{event(15)}, "event sequence gap: expected 14, got 15"},
      {{event(12, "other"), event(14)}, "event sequence 12 differs from persisted inbox"},
      {{event(14), event(13, "e13", 2)}, "unsupported sync payload version 2 at sequence 13"},
      {{event(14, "e14", 0)}, "unsupported sync payload version 0 at sequence 14"},
      {{event(14), event(15, "\x01", 1, "")}, "invalid event at sequence 15"},
      {{event(14, "e14", 1, "{\"a\":")}, "invalid event at sequence 14"},
      {{Event{14, "", "t", 1, "{}"}}, "invalid event at sequence 14"},
      // An already received identifier under a new sequence breaks the unique event id.
      {{event(14, "e3")}, "persist event 14: UNIQUE constraint failed: inbox.event_id"},
  };
  for (const Case& c : cases) {
    // A new cursor goes with each bad page, so the state comparison would also notice a cursor
    // that moved despite the failure.
    auto result = store_->Receive(ctx_, c.page, "moved");
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().Text(), c.error);
    EXPECT_EQ(*store_->State(ctx_), before) << c.error;
    // Highest sequence 13 and 13 rows together show that no row was added and none was lost.
    EXPECT_EQ(Raw().One("SELECT MAX(sequence) || '/' || COUNT(*) FROM inbox"), "13/13");
  }
}

TEST_F(InboxTest, RedeliveryOfAnEventNoLongerInTheInboxIsNotFound) {
  State state;
  // With 5 already received and an empty inbox, event 5 counts as a re-delivery, but there is no
  // stored row to compare it with. The error therefore carries ErrNotFound as well as the text
  // about a difference.
  state.ReceivedSequence = 5;
  state.Status = "catching_up";
  ASSERT_TRUE(store_->SetState(ctx_, state).has_value());
  std::vector<Event> page = {event(5)};
  auto result = store_->Receive(ctx_, page, "");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrNotFound));
  EXPECT_EQ(result.error().Text(),
            "event sequence 5 differs from persisted inbox: no rows in result set");
}

TEST_F(InboxTest, PayloadsComeBackByteForByte) {
  // Spacing, a line break, key order, 2.50 and a written-out escape are details that parsing and
  // writing the JSON again could change.
  const std::string payload = "{ \"z\" : 1,\n  \"a\":[1, 2.50, \"\\u00e9\"] }";
  std::vector<Event> page = {event(1, "id-1", 1, payload)};
  ASSERT_TRUE(store_->Receive(ctx_, page, "c").has_value());
  auto pending = store_->PendingEvents(ctx_, 10);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front(), page.front());
  EXPECT_EQ(Raw().One("SELECT typeof(payload_json) FROM inbox"), "blob");
}

TEST_F(InboxTest, PendingEventsHonoursLimitsAndSkipsApplied) {
  // Two events are applied next, which leaves 248 pending, more than the largest page of 200, so
  // the limit decides the size.
  ReceiveUpTo(250);
  ASSERT_TRUE(store_->MarkApplied(ctx_, 1).has_value());
  ASSERT_TRUE(store_->MarkApplied(ctx_, 2).has_value());
  // Limits from 1 to 200 are used as given and others fall back to 50, so 201 gives 50 and not
  // 200. With limit 7 the page runs from sequence 3 to 2 + 7 = 9.
  for (auto [limit, expected] : std::vector<std::pair<int, size_t>>{
           {0, 50}, {-1, 50}, {201, 50}, {500, 50}, {1, 1}, {7, 7}, {200, 200}}) {
    auto events = store_->PendingEvents(ctx_, limit);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), expected) << "limit " << limit;
    EXPECT_EQ(events->front().Sequence, 3);
    EXPECT_EQ(events->back().Sequence, static_cast<int64_t>(2 + expected));
  }
}

TEST_F(InboxTest, MarkAppliedMovesOneStepAtATime) {
  ReceiveUpTo(3);
  ASSERT_TRUE(store_->MarkApplied(ctx_, 1).has_value());
  // After 1 only 2 is accepted: 3 would skip an event and 1 would apply one twice.
  EXPECT_FAILS_WITH(store_->MarkApplied(ctx_, 3), "cannot apply sequence 3 after 1");
  EXPECT_FAILS_WITH(store_->MarkApplied(ctx_, 1), "cannot apply sequence 1 after 1");
  EXPECT_EQ(store_->State(ctx_)->AppliedSequence, 1);
  EXPECT_EQ(Raw().One("SELECT group_concat(applied) FROM inbox"), "1,0,0");

  // A sequence without an inbox row still advances the position.
  State state = *store_->State(ctx_);
  state.ReceivedSequence = 10;
  // The inbox still ends at 3, so sequence 9 has no row to mark, yet it is the step after 8.
  state.AppliedSequence = 8;
  ASSERT_TRUE(store_->SetState(ctx_, state).has_value());
  ASSERT_TRUE(store_->MarkApplied(ctx_, 9).has_value());
  EXPECT_EQ(store_->State(ctx_)->AppliedSequence, 9);
}

// The event's mapping is written in the applying transaction: a refused step writes neither.
TEST_F(InboxTest, MarkAppliedWithAMappingWritesBothOrNeither) {
  ReceiveUpTo(3);
  // The mapping's own last event sequence is 2 although it is written while applying event 1; the
  // store keeps the value it is given.
  Node mapping{"n1", "root", "a.txt", "a.txt", "file", 4, 0, "digest", "", "v1", 1, 2, false};
  EXPECT_FAILS_WITH(store_->MarkApplied(ctx_, 2, mapping), "cannot apply sequence 2 after 0");
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM nodes"), "0");
  EXPECT_EQ(store_->State(ctx_)->AppliedSequence, 0);

  ASSERT_TRUE(store_->MarkApplied(ctx_, 1, mapping).has_value());
  EXPECT_EQ(Raw().One("SELECT path || '|' || last_event_sequence FROM nodes"), "a.txt|2");
  EXPECT_EQ(store_->State(ctx_)->AppliedSequence, 1);
  EXPECT_EQ(Raw().One("SELECT group_concat(applied) FROM inbox"), "1,0,0");

  // Sequence 2 is the right next step here, so the kind alone causes the refusal, and the position
  // stays at 1.
  mapping.Kind = "link";
  EXPECT_FAILS_WITH(store_->MarkApplied(ctx_, 2, mapping), "invalid node mapping");
  EXPECT_EQ(store_->State(ctx_)->AppliedSequence, 1);
}

// Found by fuzzing: at the largest sequence, "received + 1" overflowed.
TEST_F(InboxTest, TheLargestSequenceIsHandledWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(store_->BeginSnapshot(ctx_, "s", kMax - 1, "c").has_value());
  // An empty commit puts the received and applied positions at kMax - 1 with nothing in the inbox,
  // which spares the test from receiving that many events.
  ASSERT_TRUE(store_->CommitSnapshot(ctx_, {}).has_value());
  auto before = store_->Receive(ctx_, std::vector<Event>{event(kMax - 1)}, "");
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().Is(ErrNotFound)) << before.error().Text();
  auto state = store_->Receive(ctx_, std::vector<Event>{event(kMax)}, "");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->ReceivedSequence, kMax);
  // Only a faithful re-delivery can follow.
  ASSERT_TRUE(store_->Receive(ctx_, std::vector<Event>{event(kMax)}, "").has_value());
  EXPECT_FAILS_WITH(store_->Receive(ctx_, std::vector<Event>{event(kMax, "other")}, ""),
                    "event sequence 9223372036854775807 differs from persisted inbox");
  ASSERT_TRUE(store_->MarkApplied(ctx_, kMax).has_value());
  // There is no sequence after kMax, so the check has to refuse without computing applied + 1.
  EXPECT_FAILS_WITH(store_->MarkApplied(ctx_, kMax),
                    "cannot apply sequence 9223372036854775807 after 9223372036854775807");
  // Subtraction has the same trap: the minimum minus 1 overflows and could wrap to kMax, which is
  // the applied position, and so pass as the next step.
  EXPECT_FAILS_WITH(store_->MarkApplied(ctx_, std::numeric_limits<int64_t>::min()),
                    "cannot apply sequence -9223372036854775808 after 9223372036854775807");
}

TEST_F(InboxTest, SetStateChecksTheSequenceInvariants) {
  struct Case {
    int64_t received, acknowledged, applied;
    bool valid;
  };
  // Received is the upper limit for the other two, and neither may be negative. The row 9, 9, 3
  // shows that applied may lag behind acknowledged. The status word is not checked.
  for (const Case& c : std::vector<Case>{{4, 5, 0, false},
                                         {4, 0, 5, false},
                                         {4, -1, 0, false},
                                         {4, 0, -1, false},
                                         {0, 0, 0, true},
                                         {9, 9, 3, true}}) {
    State state{c.received, c.acknowledged, c.applied, "cur", "snap", "scur", 7, "any word"};
    auto result = store_->SetState(ctx_, state);
    if (c.valid) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(*store_->State(ctx_), state);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), "invalid sync sequence positions");
    }
  }
}

TEST_F(InboxTest, StateWithoutItsRowFails) {
  // The row is removed through the second connection, behind the store's back, while the store
  // stays open.
  Raw().Exec("DELETE FROM sync_state");
  auto state = store_->State(ctx_);
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().Is(ErrNotFound));
  EXPECT_EQ(state.error().Text(), "read local sync state: no rows in result set");
}

}  // namespace
}  // namespace tarnwell::localdb
