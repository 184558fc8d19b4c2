// The path rules at the border between server names and the sync root: a path that passes them
// stays lexically inside the root, and building a path and resolving it agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "syncengine/paths.h"

namespace {

namespace sync = tarnwell::syncengine;
namespace base = tarnwell::base;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// What a valid name can never be, restated from the rules.
void checkValidName(std::string_view name) {
  if (!sync::ValidName(name)) return;
  check(!name.empty() && name != "." && name != "..");
  check(base::IsNFC(name).value_or(false));
  check(*base::UTF16Length(name) <= sync::kMaxNameUnits);
  check(name.back() != ' ' && name.back() != '.');
  for (char c : name) {
    check(static_cast<unsigned char>(c) >= 32);
    check(std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos);
  }
}

// A resolved path is the cleaned root followed by the relative path, nothing else.
void checkAbsolute(std::string_view root, std::string_view relative) {
  auto absolute = sync::Absolute(root, relative);
  if (!absolute) return;
  if (relative.empty()) {
    check(*absolute == sync::cleanPath(root));
    return;
  }
  for (std::string_view component : split(relative, '/')) {
    check(component != ".." && sync::ValidName(component).has_value());
  }
  const std::string clean_root = sync::cleanPath(root);
  std::string expected;
  if (root.empty() || clean_root == ".") {
    expected = relative;
  } else if (clean_root == "/") {
    expected = "/" + std::string(relative);
  } else {
    expected = clean_root + "/" + std::string(relative);
  }
  check(*absolute == expected);
}

void checkKey(std::string_view path) {
  const std::string key = sync::Key(path);
  if (!base::ValidUTF8(path)) return;
  check(base::ValidUTF8(key));
  check(sync::Key(*base::ToNFC(path)) == key);
  // Neither normalisation nor case folding makes or removes a separator.
  check(split(key, '/').size() == split(path, '/').size());
}

}  // namespace

// Input: root, parent path and name separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts =
      split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  parts.resize(3);
  const std::string_view root = parts[0], parent = parts[1], name = parts[2];

  checkValidName(name);
  checkValidName(parent);
  checkAbsolute(root, parent);
  checkAbsolute(root, name);
  checkKey(parent);

  auto joined = sync::Join(parent, name);
  if (!joined) return 0;
  check(sync::ValidName(name).has_value());
  check(*joined ==
        (parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name)));
  check(*base::UTF16Length(*joined) <= sync::kMaxRelativePathUnits);
  check(sync::parentPath(*joined) == parent);
  checkAbsolute(root, *joined);
  checkKey(*joined);
  // A well-formed parent joined with a valid name is well-formed too.
  if (sync::Absolute(root, parent)) check(sync::Absolute(root, *joined).has_value());
  return 0;
}
