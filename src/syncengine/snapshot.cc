// Creating or resuming a server snapshot and paging it into the staging table.
#include "syncengine/snapshot.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/uuid.h"
#include "localdb/store.h"
#include "remote/api_error.h"

namespace tarnwell::syncengine {
namespace {

// Counts passes of the outer loop in Engine::snapshot, a resumed snapshot included: one expiry
// leads to a new snapshot, a second one ends the call with an error.
constexpr int kMaxSnapshotAttempts = 2;

// Unicode white space, as a blank remote name may consist of any of it.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes UTF-8 by hand and stops at the first character that is not white space. Empty text is
// blank; a sequence cut off by the end of the text is not, so such a name is kept as it stands.
bool isBlank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : 4;
    if (i + length > text.size()) return false;
    // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
    // E3 80 80 the length is 3 and the mask 0x0f, giving 3, then 0xc0, then 0x3000, the
    // ideographic space.
    char32_t c = length == 1 ? lead : lead & (0xff >> (length + 1));
    for (int k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (!isSpace(c)) return false;
    i += length;
  }
  return true;
}

base::Status createSnapshot(const Engine& engine, const base::Context& ctx) {
  auto key = engine.Store->Setting(ctx, kSettingSnapshotKey);
  TW_TRY(key);
  if (key->empty()) {
    *key = base::NewUUID();
    // The key is stored before the request, so that a retry after a failure or a crash sends the
    // same key instead of asking for another snapshot. It stays until installSnapshot clears it or
    // an expiry replaces it.
    TW_TRY(engine.Store->SetSetting(ctx, kSettingSnapshotKey, *key));
  }
  auto created = engine.Server->CreateSnapshot(ctx, *key);
  TW_TRY_WRAP(created, "create remote snapshot");
  return engine.Store->BeginSnapshot(ctx, created->ID, created->BaselineSequence,
                                     created->ChangeCursor);
}

// An error that carries no API error is not an expiry, so the caller reports it instead of
// starting over.
bool isSnapshotExpired(const base::Error& err) {
  const remote::APIError* api = remote::FindAPIError(err);
  return api != nullptr && api->Code == "SNAPSHOT_EXPIRED";
}

}  // namespace

std::string remoteRootDisplayName(std::string_view name) {
  if (isBlank(name)) return "根目录";
  return std::string(name);
}

base::Result<std::string> encodeStagedNode(const remote::SyncNode& node) {
  nlohmann::ordered_json record;
  record["id"] = node.ID;
  record["parent_id"] = node.ParentID;
  record["kind"] = node.Kind;
  record["name"] = node.Name;
  record["current_version_id"] = node.CurrentVersionID;
  record["trash_state"] = node.TrashState;
  record["lock_version"] = node.LockVersion;
  record["last_event_sequence"] = node.LastEventSequence;
  record["size_bytes"] = node.SizeBytes;
  record["sha256"] = node.SHA256;
  // dump() throws when a string is not valid UTF-8; the exception becomes an error result here and
  // fails the snapshot.
  try {
    return record.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<remote::SyncNode> decodeStagedNode(const std::string& record) {
  try {
    return nlohmann::json::parse(record).get<remote::SyncNode>();
  } catch (const std::exception& e) {  // the record decoders also throw std::invalid_argument
    return base::Fail(e.what());
  }
}

// Resumes the snapshot named in `state` from its stored cursor, or creates one, then stages page
// after page and hands over to installSnapshot after the last. The inner loop reads pages; the
// outer one runs again only after an expiry.
base::Status Engine::snapshot(const base::Context& ctx, const localdb::State& state) {
  localdb::State record = state;
  for (int attempts = 0;; ++attempts) {
    if (attempts >= kMaxSnapshotAttempts)
      return base::Fail("snapshot expired again while rebuilding");
    if (record.Status != kStatusSnapshotting || record.SnapshotID.empty()) {
      TW_TRY(createSnapshot(*this, ctx));
      // BeginSnapshot changed the stored state, not this copy; the identifier and the cursor used
      // below must be those of the new snapshot.
      auto fresh = Store->State(ctx);
      TW_TRY(fresh);
      record = *fresh;
    }
    std::string cursor = record.SnapshotCursor;
    for (;;) {
      auto page = Server->SnapshotNodes(ctx, record.SnapshotID, cursor);
      if (!page) {
        if (!isSnapshotExpired(page.error())) {
          return base::Fail(base::Error::Wrap(page.error(), "read remote snapshot"));
        }
        // Another snapshot under another key; the stored status stays "snapshotting".
        record.Status = kStatusRebuildRequired;
        // The old key would ask for the expired snapshot again. The break leaves only the paging
        // loop, and the changed status in `record` makes the next pass create a snapshot.
        TW_TRY(Store->SetSetting(ctx, kSettingSnapshotKey, base::NewUUID()));
        break;
      }
      std::vector<std::string> staged;
      staged.reserve(page->Data.size());
      for (const remote::SyncNode& node : page->Data) {
        auto encoded = encodeStagedNode(node);
        TW_TRY_WRAP(encoded, "encode snapshot node");
        staged.push_back(std::move(*encoded));
      }
      // The next cursor is handed over together with its page, so a later run continues after the
      // pages already staged.
      TW_TRY(Store->StageSnapshotPage(ctx, staged, page->NextCursor));
      // Tested before the cursor, as the last page may come without one.
      if (!page->HasMore) return installSnapshot(ctx, record);
      // An empty cursor or the one just used would fetch the same pages endlessly.
      if (page->NextCursor.empty() || page->NextCursor == cursor) {
        return base::Fail("snapshot pagination did not advance");
      }
      cursor = page->NextCursor;
    }
  }
}

// Never returns success: the result is `reason`, or the store's own error if saving the status or
// the warning fails. The suffix is added only to the warning.
base::Status invalidateScope(const Engine& engine, const base::Context& ctx,
                             const std::string& reason) {
  auto state = engine.Store->State(ctx);
  TW_TRY(state);
  state->Status = kStatusScopeSelectionRequired;
  TW_TRY(engine.Store->SetState(ctx, *state));
  TW_TRY(engine.Store->SetSetting(ctx, kSettingWarning, reason + kScopeWarningSuffix));
  return base::Fail(reason);
}

}  // namespace tarnwell::syncengine
