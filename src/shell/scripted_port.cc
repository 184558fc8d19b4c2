/*
 * Plays the user's part in shell dialogs by pairing each call with an answer prepared beforehand.
 * Answers wait in one first-in, first-out queue per dialog kind, and the three dialog methods
 * share one helper that logs the request and takes the oldest answer. Nothing waits for an answer,
 * so it must be queued before the dialog is asked for. A single mutex covers queues, log and
 * clipboard, and readers get copies.
 */
#include "shell/scripted_port.h"

#include <fmt/format.h>

namespace tarnwell::shell {

std::optional<DialogKind> ParseDialogKind(std::string_view text) {
  if (text == "folder") return DialogKind::kFolder;
  if (text == "files") return DialogKind::kFiles;
  if (text == "save") return DialogKind::kSave;
  return std::nullopt;
}

std::string_view DialogKindName(DialogKind kind) {
  switch (kind) {
    case DialogKind::kFolder:
      return "folder";
    case DialogKind::kFiles:
      return "files";
    case DialogKind::kSave:
      return "save";
  }
  return "unknown";
}

void ScriptedShellPort::QueueAnswer(DialogKind kind, std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  answers_[kind].push_back(std::move(paths));
}

std::vector<DialogRequest> ScriptedShellPort::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ScriptedShellPort::Clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

base::Result<std::vector<std::string>> ScriptedShellPort::answer(DialogRequest request) {
  std::lock_guard lock(mu_);
  DialogKind kind = request.kind;
  // Logged before the queue is looked at, so a dialog that fails for want of an answer still shows
  // up in Requests.
  requests_.push_back(std::move(request));
  auto& queue = answers_[kind];
  if (queue.empty()) {
    return base::Fail(fmt::format("no scripted answer for the {} dialog", DialogKindName(kind)));
  }
  std::vector<std::string> paths = std::move(queue.front());
  queue.pop_front();
  return paths;
}

base::Result<std::string> ScriptedShellPort::ChooseFolder(const std::string& title) {
  auto paths = answer({DialogKind::kFolder, title, ""});
  if (!paths) return std::unexpected(paths.error());
  // Cancelling is a success with an empty string, unlike a missing answer, which is an error. Of
  // two queued paths only the first is returned.
  return paths->empty() ? std::string() : paths->front();
}

base::Result<std::vector<std::string>> ScriptedShellPort::ChooseFiles(const std::string& title) {
  return answer({DialogKind::kFiles, title, ""});
}

base::Result<std::string> ScriptedShellPort::SaveFile(const std::string& title,
                                                      const std::string& default_name) {
  auto paths = answer({DialogKind::kSave, title, default_name});
  if (!paths) return std::unexpected(paths.error());
  return paths->empty() ? std::string() : paths->front();
}

void ScriptedShellPort::Emit(const std::string& event, const nlohmann::json& args) {
  // Called without holding mu_, so the sink may call back into this port.
  if (sink_) sink_(event, args);
}

base::Status ScriptedShellPort::SetClipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return base::Ok();
}

}  // namespace tarnwell::shell
