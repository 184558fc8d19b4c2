// The desktop window: one GTK window showing the embedded page, with the application's methods
// bound by name. Typical use in the program's entry:
//
//   shell::DesktopWindow window;              // declared before the App, so it outlives it
//   auto app = ...;                           // gets &window.Port() for dialogs and events
//   shell::WindowOptions options;             // title, size and colour default to the product's
//   options.methods = <the App's method table>;
//   options.on_startup = [&](base::Context ctx) { app->startup(ctx); };
//   options.on_shutdown = [&] { app->shutdown(); };
//   if (auto status = window.Run(options); !status) { print "Error: " + text; return 1; }
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/method_table.h"
#include "app/shell_port.h"
#include "base/context.h"
#include "base/error.h"
#include "shell/assets.h"

namespace tarnwell::shell {

struct Rgba {
  int red = 0;
  int green = 0;
  int blue = 0;
  double alpha = 1.0;
};

struct WindowOptions {
  std::string title = "tarnwell-desktop";
  // The program's class for the window manager (WM_CLASS, the Wayland application id): the
  // launcher entry names it, so the window is grouped under the entry's icon.
  std::string program_name = "tarnwell-desktop";
  // The window's icon from the icon theme (the installed package puts it there).
  std::string icon_name = "org.tarnwell.Desktop";
  int width = 1024;
  int height = 768;
  Rgba background{27, 38, 54, 1.0};
  // The page's files; tests hand in their own.
  AssetSet assets = AssetSet::Embedded();
  app::MethodTable methods;
  // Called on the main thread once the window is up; the context is cancelled when it closes.
  std::function<void(base::Context)> on_startup;
  // Called on the main thread after the window closed and every running call has returned.
  std::function<void()> on_shutdown;
  // Copies the page's console messages to standard output (test and debug builds).
  bool console_to_stdout = false;
};

class NativeShellPort;

class DesktopWindow {
 public:
  DesktopWindow();
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Dialogs, events and clipboard of this window, usable from any thread for the object's
  // whole life. While the window is not open, dialogs fail and events are dropped.
  app::ShellPort& Port();

  // Opens the window and returns when it has been closed. Fails when no display can be opened
  // or the page has no index.html.
  base::Status Run(const WindowOptions& options);

  // Closes the window as if the user had; safe from any thread.
  void Close();

  // Shows and raises the window because the program was started again; any thread but the
  // main one. `startup_id` is the later start's launcher identifier, or empty. False once the
  // window has closed.
  bool Present(const std::string& startup_id);

 private:
  std::unique_ptr<NativeShellPort> port_;
};

}  // namespace tarnwell::shell
