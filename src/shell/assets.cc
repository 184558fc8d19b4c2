/*
 * Serves a page's files from memory by URL path, with a content type chosen from the extension.
 * The constructor copies the paths into a sorted map but keeps only views of the bytes, so the
 * memory behind the given files must outlive the set.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

namespace tarnwell::shell {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".txt", "text/plain; charset=utf-8"},
}};

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only after the last slash: "/v1.2/readme" has no extension, while "/app.min.js"
  // gives ".js". The comparison is case-sensitive.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view extension = path.substr(dot);
    for (const auto& [known, type] : kContentTypes) {
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

AssetSet::AssetSet(std::span<const EmbeddedFile> files) {
  for (const EmbeddedFile& file : files) {
    // If a path occurs twice, the later file replaces the earlier one.
    files_[std::string(file.path)] = Asset{
        ContentTypeFor(file.path),
        std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size())};
  }
}

AssetSet AssetSet::Embedded() { return AssetSet(EmbeddedFiles()); }

const Asset* AssetSet::Find(std::string_view url_path) const {
  if (url_path.empty() || url_path == "/") url_path = "/index.html";
  auto it = files_.find(url_path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace tarnwell::shell
