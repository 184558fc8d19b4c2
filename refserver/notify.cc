// The server-sent event stream: "sync" after tree changes, "device" after device changes.
#include <fmt/format.h>

#include <memory>

#include "server.h"

namespace tarnwell::refserver {
namespace {

// Held by shared_ptr because the content provider keeps running after Stream has returned and its
// Call is out of reach.
struct StreamState {
  std::string user_id;
  std::string session_id;
  int64_t position = 0;
  std::vector<Note> first;  // replayed or catch-up events sent before waiting
  bool started = false;
};

std::string Frame(const Note& note) {
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", note.id, note.event, note.data);
}

// The inner join gives a row only if the session exists and neither it nor its device is revoked,
// so a missing row counts as inactive.
bool SessionActive(RefServer& s, const std::string& session_id) {
  Tx tx = s.db().Read();
  auto q = tx.Q(
      "SELECT 1 FROM sessions s JOIN devices d ON d.id=s.device_id WHERE s.id=? AND "
      "s.revoked_at IS NULL AND d.revoked_at IS NULL");
  q.With(session_id);
  return q.Step();
}

void Stream(RefServer& s, Call& call) {
  auto state = std::make_shared<StreamState>();
  state->user_id = call.who.user_id;
  state->session_id = call.who.session_id;
  Hub::Resume resume = s.hub().ResumeAfter(call.who.user_id, call.Header("Last-Event-ID"));
  state->position = resume.position;
  state->first = std::move(resume.replay);
  if (resume.catch_up) {
    // The client missed an unknown amount: one "sync" makes it look at the feed.
    state->first.push_back(Note{s.hub().NextId(), "sync", "{\"catch_up\":true}"});
  }
  // Moves past everything in `first`, so that Wait is not asked for it again: with position 40,
  // replayed ids 41 and 42 and a catch-up id 43, waiting starts after 43.
  for (const Note& note : state->first) state->position = std::max(state->position, note.id);
  call.res.status = 200;
  call.res.set_header("X-Accel-Buffering", "no");
  call.res.set_chunked_content_provider(
      "text/event-stream; charset=utf-8", [&s, state](size_t, httplib::DataSink& sink) {
        // The first call writes without waiting, so the client gets the headers and the backlog at
        // once; later calls block in Wait.
        if (!state->started) {
          state->started = true;
          std::string out = ": connected\nretry: 1000\n\n";
          for (const Note& note : state->first) out += Frame(note);
          return sink.write(out.data(), out.size());
        }
        std::vector<Note> notes =
            s.hub().Wait(state->user_id, state->position, std::chrono::seconds(15));
        if (s.hub().stopping()) return false;
        // Checked after the wait, so a revocation that happened during it is noticed before the
        // next round.
        if (!SessionActive(s, state->session_id)) {
          // A revoked session still hears about it before the stream ends.
          std::string out;
          for (const Note& note : notes) out += Frame(note);
          if (!out.empty()) sink.write(out.data(), out.size());
          // done() closes the chunked body properly, whereas returning false, as on shutdown,
          // drops the connection.
          sink.done();
          return true;
        }
        std::string out;
        for (const Note& note : notes) {
          out += Frame(note);
          state->position = note.id;
        }
        if (out.empty()) out = ": keep-alive\n\n";
        return sink.write(out.data(), out.size());
      });
}

}  // namespace

void RegisterNotificationRoutes(RefServer& s) {
  s.Route("GET", "/api/v1/notifications/stream", Access::kUser, [&s](Call& c) { Stream(s, c); });
}

}  // namespace tarnwell::refserver
