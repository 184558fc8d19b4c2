// The page's files compiled into the program at build time.
#pragma once

#include <span>
#include <string_view>

namespace tarnwell::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js", ...
  std::span<const unsigned char> bytes;
};

// Every file of the page's build; empty when the page was not built.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace tarnwell::shell
