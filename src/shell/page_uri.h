// The one origin the window may show: the embedded page under app://main/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::shell {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageUri = "app://main/";

// True for app://main/ and anything below it; false for every other origin, including look-alike
// hosts such as app://main.example/ or app://main@example/.
bool IsEmbeddedPageUri(std::string_view uri);

// The path of an embedded-page URI without query and fragment ("/" for app://main/?x#y), or
// nullopt when the URI is not the embedded page's.
std::optional<std::string> EmbeddedPagePath(std::string_view uri);

}  // namespace tarnwell::shell
