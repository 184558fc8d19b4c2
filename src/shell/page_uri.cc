/*
 * Decides by plain prefix comparison whether a URI belongs to the embedded page, and cuts the path
 * out of it.
 */
#include "shell/page_uri.h"

namespace tarnwell::shell {

bool IsEmbeddedPageUri(std::string_view uri) {
  return uri.starts_with(kPageUri) || uri == kPageUri.substr(0, kPageUri.size() - 1);
}

std::optional<std::string> EmbeddedPagePath(std::string_view uri) {
  if (!IsEmbeddedPageUri(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kPageUri.size() - 1);  // keeps the leading "/"
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("/");
  return std::string(rest);
}

}  // namespace tarnwell::shell
