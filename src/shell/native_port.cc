/*
 * Lets worker threads use GTK by queueing closures for the main thread and, where an answer is
 * needed, blocking until it comes. Dialogs and clipboard writes from workers go through
 * RunAndWait, which lists a PendingCall and waits on its future; Settle fills that future from a
 * dialog's response, the clipboard task or Detach. Emit and CloseWindow queue their work and
 * return, while PresentWindow waits for a limited time. Queued closures hold the shared State, so
 * they can run after the port itself is gone, and they check for a closed window before touching
 * GTK.
 */
#include "shell/native_port.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/main_thread.h"

namespace tarnwell::shell {

using Paths = std::vector<std::string>;

namespace {

// One piece of GTK work a worker waits for. Settled exactly once: by the work itself, or by
// Detach when the window closes first.
struct PendingCall {
  std::promise<base::Result<Paths>> promise;
  bool settled = false;                     // guarded by State::mu
  GtkFileChooserNative* chooser = nullptr;  // main thread only
};

// The default name matters for save dialogs only, and an empty one leaves the name field alone.
struct DialogSpec {
  GtkFileChooserAction action;
  std::string title;
  std::string default_name;
  bool multiple = false;
};

}  // namespace

// Stays alive while queued tasks or waiting calls hold it. The mutex covers what workers read;
// window and view are usable only while open is true.
struct NativeShellPort::State {
  std::mutex mu;
  bool open = false;                                // guarded by mu
  // Tells a window that has gone from one not yet attached, since open is false for both;
  // PresentWindow answers the two differently.
  bool closed = false;                              // guarded by mu
  std::thread::id main_thread;                      // guarded by mu
  GtkWindow* window = nullptr;                      // main thread only
  WebKitWebView* view = nullptr;                    // main thread only
  std::list<std::shared_ptr<PendingCall>> pending;  // guarded by mu

  // Also false before Attach and after Detach, even on the GTK thread.
  bool OnMainThread() {
    std::lock_guard lock(mu);
    return open && main_thread == std::this_thread::get_id();
  }

  // The first result wins and a later one for the same call is dropped, since setting a promise
  // twice throws. The value is set after the lock is released, so the woken worker does not run
  // into a mutex still held here.
  void Settle(const std::shared_ptr<PendingCall>& call, base::Result<Paths> result) {
    {
      std::lock_guard lock(mu);
      if (call->settled) return;
      call->settled = true;
      pending.remove(call);
    }
    call->promise.set_value(std::move(result));
  }

  // Runs `work` on the main thread and waits for it to settle the call.
  base::Result<Paths> RunAndWait(
      std::function<void(std::shared_ptr<State>, std::shared_ptr<PendingCall>)> work,
      std::shared_ptr<State> self) {
    auto call = std::make_shared<PendingCall>();
    auto answer = call->promise.get_future();
    {
      std::lock_guard lock(mu);
      if (!open) return base::Fail("the window is not open");
      // Waiting here would block the loop that has to run the posted work, so the future would
      // never be filled.
      if (main_thread == std::this_thread::get_id()) {
        return base::Fail("the window's own thread cannot wait for a dialog");
      }
      // Listed under the same lock that checked open, so Detach either finds this call in the list
      // or has already made that check fail.
      pending.push_back(call);
    }
    PostToMainThread([work = std::move(work), self = std::move(self), call] {
      {
        std::lock_guard lock(self->mu);
        if (call->settled) return;  // the window closed before the work ran
      }
      work(self, call);
    });
    return answer.get();
  }
};

namespace {

// Does nothing when no chooser was created or it has already been released, so both Detach and the
// response handler may call it. The pointer is cleared before the dialog is destroyed, so a nested
// call finds nothing to release.
void ReleaseChooser(PendingCall& call) {
  if (call.chooser == nullptr) return;
  GtkFileChooserNative* chooser = std::exchange(call.chooser, nullptr);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
  g_object_unref(chooser);
}

Paths ChosenPaths(GtkFileChooser* chooser) {
  Paths paths;
  // GTK hands over the list and its strings, so both are freed once the paths are copied.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

struct DialogContext {
  std::shared_ptr<NativeShellPort::State> state;
  std::shared_ptr<PendingCall> call;
};

void OnDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Copies first: releasing the chooser frees `data`.
  DialogContext context = *static_cast<DialogContext*>(data);
  // Stays empty for any response but accept, so a cancelled dialog is a success without paths, not
  // an error.
  Paths paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = ChosenPaths(GTK_FILE_CHOOSER(dialog));
  context.state->Settle(context.call, std::move(paths));
  ReleaseChooser(*context.call);
}

// Returns as soon as the dialog is shown; OnDialogResponse settles the call later. The call keeps
// the chooser's reference until ReleaseChooser drops it.
void ShowDialog(const std::shared_ptr<NativeShellPort::State>& state,
                const std::shared_ptr<PendingCall>& call, const DialogSpec& spec) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(spec.title.c_str(), state->window, spec.action, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  if (spec.multiple) gtk_file_chooser_set_select_multiple(as_chooser, TRUE);
  if (spec.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    if (!spec.default_name.empty()) {
      gtk_file_chooser_set_current_name(as_chooser, spec.default_name.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Recorded before the dialog is shown, so that Detach can find and close it.
  call->chooser = chooser;
  // The signal connection owns the context and deletes it when the handler goes away with the
  // chooser.
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(OnDialogResponse), new DialogContext{state, call},
      [](gpointer data, GClosure*) { delete static_cast<DialogContext*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

base::Result<Paths> RunDialog(const std::shared_ptr<NativeShellPort::State>& state,
                              DialogSpec spec) {
  return state->RunAndWait(
      [spec = std::move(spec)](std::shared_ptr<NativeShellPort::State> self,
                               std::shared_ptr<PendingCall> call) { ShowDialog(self, call, spec); },
      state);
}

// ChooseFolder and SaveFile report a cancelled dialog as an empty string through this.
std::string FirstOrEmpty(Paths paths) { return paths.empty() ? std::string() : paths.front(); }

// The time of the user's action that a launcher's startup identifier ends with ("..._TIME<n>"),
// so that the window manager lets the raised window take the focus.
guint32 StartupTime(const std::string& startup_id) {
  auto at = startup_id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  const char* digits = startup_id.c_str() + at + 5;
  char* end = nullptr;
  guint64 time = g_ascii_strtoull(digits, &end, 10);
  // Refuses a missing number, trailing text and values past 32 bits: "a_TIME1234" gives 1234, but
  // "a_TIME", "a_TIME12x" and "a_TIME4294967296" give GDK_CURRENT_TIME.
  if (end == digits || *end != '\0' || time > G_MAXUINT32) return GDK_CURRENT_TIME;
  return static_cast<guint32>(time);
}

// Answers a worker waiting on the main thread, or lets it stop waiting.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> value;  // guarded by mu

  void Set(bool result) {
    std::lock_guard lock(mu);
    value = result;
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // False on a timeout as well as for a false answer. The predicate covers an answer set before
    // the wait began and spurious wakeups.
    return cv.wait_for(lock, limit, [this] { return value.has_value(); }) && *value;
  }
};

}  // namespace

void SetClipboardText(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
}

NativeShellPort::NativeShellPort() : state_(std::make_shared<State>()) {}

NativeShellPort::~NativeShellPort() = default;

void NativeShellPort::Attach(GtkWindow* window, WebKitWebView* view) {
  std::lock_guard lock(state_->mu);
  state_->window = window;
  state_->view = view;
  // The calling thread counts as the main thread from here on, so it must be the one that runs the
  // GTK loop.
  state_->main_thread = std::this_thread::get_id();
  state_->open = true;
  state_->closed = false;
}

void NativeShellPort::Detach() {
  std::list<std::shared_ptr<PendingCall>> pending;
  {
    std::lock_guard lock(state_->mu);
    state_->open = false;
    state_->closed = true;
    // Copied because Settle takes the same lock and removes calls from the original list. With
    // open already false, no further call can join it.
    pending = state_->pending;
  }
  for (const auto& call : pending) {
    // Settled before the chooser is released, so a response arriving during the release cannot
    // replace this error.
    state_->Settle(call, base::Fail("the window was closed"));
    ReleaseChooser(*call);
  }
  state_->window = nullptr;
  state_->view = nullptr;
}

void NativeShellPort::CloseWindow() {
  PostToMainThread([state = state_] {
    {
      std::lock_guard lock(state->mu);
      if (!state->open) return;
    }
    gtk_window_close(state->window);
  });
}

bool NativeShellPort::PresentWindow(const std::string& startup_id) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    if (!state_->open) return true;
  }
  // Shared with the task because the wait may time out first, leaving the task to set an answer
  // nobody reads.
  auto answer = std::make_shared<Answer>();
  PostToMainThread([state = state_, answer, startup_id] {
    {
      std::lock_guard lock(state->mu);
      if (!state->open) {
        answer->Set(false);
        return;
      }
    }
    // Completes the launcher's startup notification and passes on its activation token.
    if (!startup_id.empty()) gtk_window_set_startup_id(state->window, startup_id.c_str());
    gtk_window_present_with_time(state->window, StartupTime(startup_id));
    answer->Set(true);
  });
  return answer->WaitFor(std::chrono::seconds(2));
}

base::Result<std::string> NativeShellPort::ChooseFolder(const std::string& title) {
  auto paths = RunDialog(state_, {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", false});
  if (!paths) return std::unexpected(paths.error());
  return FirstOrEmpty(std::move(*paths));
}

base::Result<std::vector<std::string>> NativeShellPort::ChooseFiles(const std::string& title) {
  return RunDialog(state_, {GTK_FILE_CHOOSER_ACTION_OPEN, title, "", true});
}

base::Result<std::string> NativeShellPort::SaveFile(const std::string& title,
                                                    const std::string& default_name) {
  auto paths = RunDialog(state_, {GTK_FILE_CHOOSER_ACTION_SAVE, title, default_name, false});
  if (!paths) return std::unexpected(paths.error());
  return FirstOrEmpty(std::move(*paths));
}

void NativeShellPort::Emit(const std::string& event, const nlohmann::json& args) {
  // Built on the calling thread, so only finished text crosses to the main thread and args is not
  // needed after the return.
  auto script = EventScript(event, args);
  if (!script) {
    std::fprintf(stderr, "tarnwell-desktop: event dropped: %s\n", script.error().Text().c_str());
    return;
  }
  PostToMainThread([state = state_, script = std::move(*script)] {
    {
      std::lock_guard lock(state->mu);
      if (!state->open) return;
    }
    webkit_web_view_evaluate_javascript(state->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

base::Status NativeShellPort::SetClipboard(const std::string& text) {
  // The main thread writes directly, because RunAndWait refuses to wait there.
  if (state_->OnMainThread()) {
    SetClipboardText(text);
    return base::Ok();
  }
  auto done = state_->RunAndWait(
      [text](std::shared_ptr<State> self, std::shared_ptr<PendingCall> call) {
        SetClipboardText(text);
        // The empty list only signals that the write is done.
        self->Settle(call, Paths{});
      },
      state_);
  if (!done) return std::unexpected(done.error());
  return base::Ok();
}

}  // namespace tarnwell::shell
