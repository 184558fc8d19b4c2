/*
 * Runs one GTK main loop around a web view and orders the work on either side of it. Run checks
 * the display and the page, builds the context, view, bridge and window, attaches the port and
 * then blocks until the window's destroy handler quits the loop. After that it joins running calls
 * and drains queued work before the shutdown callback. The port belongs to the DesktopWindow, not
 * to a single Run, so callers may hold on to it before and after the loop.
 */
#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stop_token>
#include <string>

#include "shell/native_port.h"
#include "shell/page_bridge.h"
#include "shell/page_uri.h"
#include "shell/scheme_handler.h"
#include "shell/view_guards.h"

namespace tarnwell::shell {
namespace {

WebKitSettings* MakeSettings(bool console_to_stdout) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout);
  return settings;
}

GdkRGBA ToGdk(const Rgba& colour) {
  // GDK wants channels from 0 to 1: a red of 27 becomes about 0.106. Alpha is already a fraction.
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha};
}

// The widgets of one Run; torn down in reverse order of creation.
struct OpenWindow {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* manager = nullptr;
  // Not released by the destructor: the view starts with a floating reference, which the window's
  // container takes over.
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;

  ~OpenWindow() {
    if (window != nullptr) gtk_widget_destroy(window);
    if (manager != nullptr) g_object_unref(manager);
    if (context != nullptr) g_object_unref(context);
  }
};

void OnWindowDestroy(GtkWidget*, gpointer data) {
  // Dialogs waiting on this window are answered before it goes away.
  static_cast<NativeShellPort*>(data)->Detach();
  gtk_main_quit();
}

// Lets queued main-thread work (late answers, events) run while nothing can use it any more.
void DrainMainContext() {
  // FALSE keeps each iteration from blocking, so the loop ends once nothing is ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

DesktopWindow::DesktopWindow() : port_(std::make_unique<NativeShellPort>()) {}

DesktopWindow::~DesktopWindow() = default;

app::ShellPort& DesktopWindow::Port() { return *port_; }

void DesktopWindow::Close() { port_->CloseWindow(); }

bool DesktopWindow::Present(const std::string& startup_id) {
  return port_->PresentWindow(startup_id);
}

base::Status DesktopWindow::Run(const WindowOptions& options) {
  // Set before GTK starts, which takes the window class from it; a name the process already has
  // wins.
  if (g_get_prgname() == nullptr) g_set_prgname(options.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Fail("open window: cannot open the display");
  }
  if (options.assets.Find("/index.html") == nullptr) {
    return base::Fail("open window: the page has no index.html");
  }

  OpenWindow open;
  open.context = webkit_web_context_new_ephemeral();
  // The assets, like the methods below, are passed by address, so `options` must stay alive until
  // Run returns.
  RegisterPageScheme(open.context, &options.assets);
  open.manager = webkit_user_content_manager_new();

  WebKitSettings* settings = MakeSettings(options.console_to_stdout);
  open.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", open.context,
                                           "user-content-manager", open.manager, "settings",
                                           settings, nullptr));
  g_object_unref(settings);
  GdkRGBA background = ToGdk(options.background);
  webkit_web_view_set_background_color(open.view, &background);
  ConnectNavigationPolicy(open.view);
  ConnectFileDrop(open.view, port_.get());

  auto bridge = std::make_unique<PageBridge>(open.view, &options.methods);
  bridge->Install(open.manager);

  open.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(open.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(open.window), options.width, options.height);
  gtk_window_set_icon_name(GTK_WINDOW(open.window), options.icon_name.c_str());
  gtk_container_add(GTK_CONTAINER(open.window), GTK_WIDGET(open.view));
  g_signal_connect(open.window, "destroy", G_CALLBACK(OnWindowDestroy), port_.get());

  port_->Attach(GTK_WINDOW(open.window), open.view);
  std::string page(kPageUri);
  webkit_web_view_load_uri(open.view, page.c_str());
  gtk_widget_show_all(open.window);

  std::stop_source stop;
  // Runs before the main loop does, so a slow callback delays the window's first drawing.
  if (options.on_startup) options.on_startup(base::Context(stop.get_token()));
  gtk_main();
  // The window is gone (its destroy handler detached the port).
  open.window = nullptr;

  // Cancelling first lets work under the startup context wind down. Draining follows the join to
  // catch what the last calls queued, and the bridge goes last because that work may still need
  // it.
  stop.request_stop();
  bridge->JoinCalls();
  DrainMainContext();
  if (options.on_shutdown) options.on_shutdown();
  bridge.reset();
  return base::Ok();
}

}  // namespace tarnwell::shell
