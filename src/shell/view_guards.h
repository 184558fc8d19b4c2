// What keeps the view on the embedded page and what turns dropped files into paths.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "app/shell_port.h"

namespace tarnwell::shell {

// Refuses every navigation and new window that would leave the embedded page.
void ConnectNavigationPolicy(WebKitWebView* view);

// The local paths of a drop's URI list; entries that are not local files are left out.
std::vector<std::string> PathsFromUris(const char* const* uris);

// Announces files dropped on the view to the page as "files-dropped" with {paths: [...]}.
// The port must outlive the view.
void ConnectFileDrop(WebKitWebView* view, app::ShellPort* port);

}  // namespace tarnwell::shell
