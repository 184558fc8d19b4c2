// The files of the page as served to the view and the test host, looked up by URL path.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_files.h"

namespace tarnwell::shell {

// Every response of the page carries this policy: only the page's own files may load.
inline constexpr std::string_view kContentSecurityPolicy = "default-src 'self'";

struct Asset {
  std::string_view content_type;
  std::string_view bytes;
};

// The content type served for a file, from its extension; unknown ones are opaque bytes.
std::string_view ContentTypeFor(std::string_view path);

class AssetSet {
 public:
  AssetSet() = default;
  explicit AssetSet(std::span<const EmbeddedFile> files);
  // The files compiled into the program.
  static AssetSet Embedded();

  // The file for a URL path (query and fragment already removed); "/" is "/index.html".
  const Asset* Find(std::string_view url_path) const;
  bool Empty() const { return files_.empty(); }

 private:
  std::map<std::string, Asset, std::less<>> files_;
};

}  // namespace tarnwell::shell
