// Serves the page's files from memory under app://main/.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/assets.h"

namespace tarnwell::shell {

// `assets` must outlive the context's last request.
void RegisterPageScheme(WebKitWebContext* context, const AssetSet* assets);

}  // namespace tarnwell::shell
