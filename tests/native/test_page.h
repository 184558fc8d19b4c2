// A page of the window test's own: it drives the bridge and reports what it saw.
#pragma once

#include "shell/assets.h"

namespace tarnwell::shell::testing {

// index.html, a module script and a style sheet served as the window's page.
AssetSet BridgeTestPage();

// A page that accepts drops and reports the paths of the first "files-dropped" event.
AssetSet DropTestPage();

}  // namespace tarnwell::shell::testing
