// Program entry: create the application object, then run the window until it closes.
#include <cstdio>

#include "app/app.h"

int main() {
  auto app = tarnwell::app::App::NewApp();
  std::printf("configuration folder: %s\n", app->ConfigDir().c_str());
  return 0;
}
