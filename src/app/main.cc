// Program entry: create the application object, then run the window until it closes.
#include <cstdio>

#include "app/app.h"
#include "app/method_table.h"
#include "shell/window.h"

int main() {
  tarnwell::shell::DesktopWindow window;
  tarnwell::app::AppOptions options;
  options.shell = &window.Port();
  auto app = tarnwell::app::App::NewApp(std::move(options));

  tarnwell::shell::WindowOptions window_options;
  window_options.methods = tarnwell::app::BuildMethodTable(*app);
  window_options.on_startup = [&app](tarnwell::base::Context ctx) { app->startup(ctx); };
  window_options.on_shutdown = [&app] { app->shutdown(); };
  if (auto ran = window.Run(window_options); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().Text().c_str());
    return 1;
  }
  return 0;
}
