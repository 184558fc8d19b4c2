// The window's ShellPort: native file dialogs, events evaluated in the page and the system
// clipboard. Callable from any thread; GTK work is done on the main thread while a calling
// worker waits.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "app/shell_port.h"

namespace tarnwell::shell {

class NativeShellPort : public app::ShellPort {
 public:
  NativeShellPort();
  ~NativeShellPort() override;
  NativeShellPort(const NativeShellPort&) = delete;
  NativeShellPort& operator=(const NativeShellPort&) = delete;

  // Main thread: the window opened. Until then, and after Detach, dialogs and the clipboard
  // fail and events are dropped.
  void Attach(GtkWindow* window, WebKitWebView* view);
  // Main thread: the window is closing. Dialogs still open are closed and their callers get
  // an error.
  void Detach();
  // Closes the window as if the user had; any thread.
  void CloseWindow();
  // Shows and raises the window for a later start of the program; any thread but the main
  // one. True when the window was presented, or is still opening and will show itself; false
  // once it has closed or when the main thread did not get to it in time.
  bool PresentWindow(const std::string& startup_id);

  base::Result<std::string> ChooseFolder(const std::string& title) override;
  base::Result<std::vector<std::string>> ChooseFiles(const std::string& title) override;
  base::Result<std::string> SaveFile(const std::string& title,
                                     const std::string& default_name) override;
  void Emit(const std::string& event, const nlohmann::json& args) override;
  base::Status SetClipboard(const std::string& text) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Main thread only.
void SetClipboardText(const std::string& text);

}  // namespace tarnwell::shell
