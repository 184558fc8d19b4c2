// Reading the change feed page by page into the inbox, applying it and acknowledging it.
#include "syncengine/changes.h"

#include <fmt/format.h>

#include <vector>

#include "localdb/store.h"
#include "remote/api_error.h"
#include "syncengine/materialize.h"
#include "syncengine/snapshot.h"

namespace tarnwell::syncengine {
namespace {

// Limits one call of changes. If the hundredth page is the last, the call succeeds; if it
// announces more, the call fails, but the pages already applied stay applied.
constexpr int kPageBudget = 100;
constexpr int kPendingBatch = 100;
constexpr int kPayloadVersion = 1;

// Refuses a page this client cannot interpret; nothing of it is stored.
base::Status checkPage(const Engine& engine, const base::Context& ctx, localdb::State state,
                       const std::vector<remote::SyncEvent>& events) {
  for (const remote::SyncEvent& event : events) {
    std::string refusal;
    if (event.PayloadVersion != kPayloadVersion) {
      refusal = fmt::format("unsupported payload version {} at sequence {}", event.PayloadVersion,
                            event.Sequence);
    } else if (!acceptedEventType(event.EventType)) {
      refusal =
          fmt::format("unsupported event type {} at sequence {}", event.EventType, event.Sequence);
    } else {
      continue;
    }
    // The refused page never reaches the inbox, and this stop status makes later cycles return
    // early instead of fetching it again. A failure to store the status is ignored so that the
    // refusal is what gets reported.
    state.Status = kStatusClientUpgradeRequired;
    (void)engine.Store->SetState(ctx, state);
    return base::Fail(refusal);
  }
  return base::Ok();
}

// Payloads are stored undecoded; applyEvent parses them later.
std::vector<localdb::Event> inboxEvents(const std::vector<remote::SyncEvent>& events) {
  std::vector<localdb::Event> stored;
  stored.reserve(events.size());
  for (const remote::SyncEvent& event : events) {
    stored.push_back(localdb::Event{event.Sequence, event.EventID, event.EventType,
                                    event.PayloadVersion, event.Payload});
  }
  return stored;
}

}  // namespace

// The match is exact. An unlisted type makes checkPage refuse its whole page and stop syncing, so
// a type belongs here only if applyEvent can handle it.
bool acceptedEventType(const std::string& type) {
  static constexpr const char* kAccepted[] = {
      "node.created",    "node.updated",   "node.trashed",     "node.restored",    "node.purged",
      "version.created", "device.revoked", "conflict.created", "conflict.resolved"};
  for (const char* accepted : kAccepted) {
    if (type == accepted) return true;
  }
  return false;
}

// Asks the store for a new batch until none is left, relying on MarkApplied to take finished
// events out of the pending set: 250 events go as 100, 100 and 50. The first failure ends the run
// with that event still unmarked, so it is tried again next time.
base::Status Engine::applyPending(const base::Context& ctx) {
  for (;;) {
    auto events = Store->PendingEvents(ctx, kPendingBatch);
    TW_TRY(events);
    if (events->empty()) return base::Ok();
    downloadNotes notes;
    for (const localdb::Event& event : *events) {
      std::optional<localdb::Node> kept;
      auto applied = applyEvent(*this, ctx, event, notes, kept);
      if (!applied) {
        return base::Fail(base::Error::Wrap(
            applied.error(),
            fmt::format("apply sync event {} ({})", event.Sequence, event.EventID)));
      }
      // A mapping in `kept` has not been written yet and is stored together with the mark, so an
      // interruption cannot separate them.
      TW_TRY(kept ? Store->MarkApplied(ctx, event.Sequence, *kept)
                  : Store->MarkApplied(ctx, event.Sequence));
    }
  }
}

// Each page is stored with its next cursor before it is applied, and acknowledged only after that.
// An interruption in between loses nothing, because RunOnce applies pending events before it reads
// the feed again.
base::Status Engine::changes(const base::Context& ctx) {
  for (int pages = 0;; ++pages) {
    if (pages >= kPageBudget) return base::Fail("change page budget exhausted; retry next cycle");
    auto state = Store->State(ctx);
    TW_TRY(state);
    const std::string cursor = state->ChangeCursor;
    auto page = Server->Changes(ctx, cursor);
    if (!page) {
      const remote::APIError* api = remote::FindAPIError(page.error());
      if (api == nullptr || api->Code != "CURSOR_EXPIRED") {
        return base::Fail(base::Error::Wrap(page.error(), "read remote changes"));
      }
      // Stored before the snapshot starts, so that if the rebuild breaks off, the next cycle takes
      // it up again rather than retrying the expired cursor.
      state->Status = kStatusRebuildRequired;
      TW_TRY(Store->SetState(ctx, *state));
      return snapshot(ctx, *state);
    }
    TW_TRY(checkPage(*this, ctx, *state, page->Data));
    TW_TRY_WRAP(Store->Receive(ctx, inboxEvents(page->Data), page->NextCursor),
                "persist remote change page");
    TW_TRY(applyPending(ctx));
    // Read again because `state` dates from before this page was received and applied.
    auto received = Store->State(ctx);
    TW_TRY(received);
    TW_TRY_WRAP(Server->Acknowledge(ctx, received->AcknowledgedSequence, ""),
                "acknowledge remote changes");
    if (!page->HasMore) return base::Ok();
    // Without this check, a server that announces more but repeats the cursor would have the same
    // page read until the budget ran out.
    if (page->NextCursor.empty() || page->NextCursor == cursor) {
      return base::Fail("change pagination did not advance");
    }
  }
}

// Success lets the calling event be marked as applied. Events already pending are still processed;
// the cycle ends when prepareScopeWork next sees the status. Writing the status before the warning
// means a failure between the two still stops syncing.
base::Status invalidateScopeEvent(const Engine& engine, const base::Context& ctx,
                                  const std::string& reason) {
  auto state = engine.Store->State(ctx);
  TW_TRY(state);
  state->Status = kStatusScopeSelectionRequired;
  TW_TRY(engine.Store->SetState(ctx, *state));
  return engine.Store->SetSetting(ctx, kSettingWarning, reason + kScopeWarningSuffix);
}

}  // namespace tarnwell::syncengine
