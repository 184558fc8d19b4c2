// What App needs from the window it runs in: native dialogs, events to the page and the clipboard.
// The GTK window implements it; tests and the test host script it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwell::app {

class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Each dialog blocks the calling (worker) thread until the user answers; an empty answer
  // means the user cancelled.
  virtual base::Result<std::string> ChooseFolder(const std::string& title) = 0;
  virtual base::Result<std::vector<std::string>> ChooseFiles(const std::string& title) = 0;
  virtual base::Result<std::string> SaveFile(const std::string& title,
                                             const std::string& default_name) = 0;
  // Sends an event to the page; `args` is the JSON array of the event's values. Never blocks.
  virtual void Emit(const std::string& event, const nlohmann::json& args) = 0;
  virtual base::Status SetClipboard(const std::string& text) = 0;
};

}  // namespace tarnwell::app
