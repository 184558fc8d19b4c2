// A window shell whose dialogs answer from queues and whose events are kept for inspection.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/shell_port.h"

namespace tarnwell::testing {

// Answers the dialogs from queues and keeps every call and event.
class ScriptedShell : public app::ShellPort {
 public:
  // One record per dialog opened; default_name is filled only for "save".
  struct Dialog {
    std::string kind;  // "folder", "files" or "save"
    std::string title;
    std::string default_name;
  };

  // An answer is a value or, when `failure` is non-empty, a failed dialog.
  void AnswerFiles(std::vector<std::string> files, std::string failure = "") {
    std::lock_guard lock(mu_);
    files_.push_back({std::move(files), std::move(failure)});
  }
  void AnswerSave(std::string path, std::string failure = "") {
    std::lock_guard lock(mu_);
    saves_.push_back({std::move(path), std::move(failure)});
  }
  // Returns a copy, so the caller can inspect it while other threads go on opening dialogs.
  std::vector<Dialog> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // Gives the arguments of the events with this name, in the order they were emitted.
  std::vector<nlohmann::json> Events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [event, args] : events_) {
      if (event == name) out.push_back(args);
    }
    return out;
  }

  // An empty path is a cancelled dialog.
  void AnswerFolder(std::string path, std::string failure = "") {
    std::lock_guard lock(mu_);
    folders_.push_back({std::move(path), std::move(failure)});
  }
  base::Result<std::string> ChooseFolder(const std::string& title) override {
    std::lock_guard lock(mu_);
    // Recorded before the queue is checked, so even a dialog the test did not expect shows up in
    // Dialogs().
    dialogs_.push_back({"folder", title, ""});
    // An empty queue fails at once instead of waiting, so the answer must be queued before the
    // call that opens the dialog.
    if (folders_.empty()) return base::Fail("unexpected folder dialog");
    Answer<std::string> answer = std::move(folders_.front());
    folders_.pop_front();
    // A failure wins over the value, and the answer is used up either way, so the next dialog gets
    // the next one.
    if (!answer.failure.empty()) return base::Fail(answer.failure);
    // A member of a local is not moved implicitly; without std::move the value would be copied.
    return std::move(answer.value);
  }
  base::Result<std::vector<std::string>> ChooseFiles(const std::string& title) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back({"files", title, ""});
    // Each kind has its own queue, so a folder answer is never spent on a files dialog.
    if (files_.empty()) return base::Fail("unexpected files dialog");
    Answer<std::vector<std::string>> answer = std::move(files_.front());
    files_.pop_front();
    if (!answer.failure.empty()) return base::Fail(answer.failure);
    return std::move(answer.value);
  }
  base::Result<std::string> SaveFile(const std::string& title,
                                     const std::string& default_name) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back({"save", title, default_name});
    if (saves_.empty()) return base::Fail("unexpected save dialog");
    Answer<std::string> answer = std::move(saves_.front());
    saves_.pop_front();
    if (!answer.failure.empty()) return base::Fail(answer.failure);
    return std::move(answer.value);
  }
  // Copies the hook under the lock and calls it after release, so the hook may itself call
  // Events(), Emit() or OnEmit() without deadlocking. It also means a hook just replaced through
  // OnEmit() can still be running on another thread.
  void Emit(const std::string& event, const nlohmann::json& args) override {
    std::function<void(const std::string&, const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.emplace_back(event, args);
      hook = on_emit_;
    }
    if (hook) hook(event, args);
  }
  // Runs after each event is recorded, on the emitting thread.
  void OnEmit(std::function<void(const std::string&, const nlohmann::json&)> hook) {
    std::lock_guard lock(mu_);
    on_emit_ = std::move(hook);
  }
  // Reports success and drops the text, so clipboard contents cannot be checked through this
  // shell.
  base::Status SetClipboard(const std::string&) override { return base::Ok(); }

 private:
  template <typename T>
  struct Answer {
    T value;
    std::string failure;
  };
  // Guards all the queues, records and the hook below, since calls can come from several threads.
  std::mutex mu_;
  std::deque<Answer<std::vector<std::string>>> files_;
  std::deque<Answer<std::string>> saves_;
  std::deque<Answer<std::string>> folders_;
  std::vector<Dialog> dialogs_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::function<void(const std::string&, const nlohmann::json&)> on_emit_;
};

}  // namespace tarnwell::testing
