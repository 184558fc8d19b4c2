// A ShellPort whose dialogs are answered from queues filled by a test, whose clipboard is a
// string and whose events go to a callback. Used by the test host and the tests.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_port.h"
#include "base/error.h"

namespace tarnwell::shell {

enum class DialogKind { kFolder, kFiles, kSave };

// "folder", "files" or "save"; nullopt for anything else.
std::optional<DialogKind> ParseDialogKind(std::string_view text);
std::string_view DialogKindName(DialogKind kind);

// One dialog the application asked for, as the test sees it.
struct DialogRequest {
  DialogKind kind;
  std::string title;
  std::string default_name;  // save dialogs only
};

class ScriptedShellPort : public app::ShellPort {
 public:
  using EventSink = std::function<void(const std::string& event, const nlohmann::json& args)>;
  explicit ScriptedShellPort(EventSink sink) : sink_(std::move(sink)) {}

  // Queues the answer of the next dialog of this kind; no paths means the user cancelled.
  void QueueAnswer(DialogKind kind, std::vector<std::string> paths);
  std::vector<DialogRequest> Requests() const;
  std::string Clipboard() const;

  base::Result<std::string> ChooseFolder(const std::string& title) override;
  base::Result<std::vector<std::string>> ChooseFiles(const std::string& title) override;
  base::Result<std::string> SaveFile(const std::string& title,
                                     const std::string& default_name) override;
  void Emit(const std::string& event, const nlohmann::json& args) override;
  base::Status SetClipboard(const std::string& text) override;

 private:
  base::Result<std::vector<std::string>> answer(DialogRequest request);

  EventSink sink_;
  mutable std::mutex mu_;
  std::map<DialogKind, std::deque<std::vector<std::string>>> answers_;  // guarded by mu_
  std::vector<DialogRequest> requests_;                                 // guarded by mu_
  std::string clipboard_;                                               // guarded by mu_
};

}  // namespace tarnwell::shell
