/*
 * Decides which names may be synced, builds relative and absolute paths from them, and derives the
 * key under which different spellings count as one place. Join and Absolute both pass components
 * through ValidName, so a name Windows would refuse is turned down whatever the platform. These
 * checks look at text alone; SafeParents asks the file system, and its answer holds only for the
 * moment it looked. Relative paths use '/' without a leading slash, and the empty path stands for
 * the root.
 */
#include "syncengine/paths.h"

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "platform/files.h"

namespace tarnwell::syncengine {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr char kNotNFC[] = "file name is empty, relative, or not NFC-normalized";
constexpr char kTooLongOrTrailing[] =
    "file name exceeds Windows component limit or has a trailing space or period";
constexpr char kReservedCharacter[] = "file name contains a Windows-reserved character";
constexpr char kReservedName[] = "file name is reserved by Windows";

// Empty parts are kept: "a//b" gives "a", "", "b", and "" gives one empty part, so callers may
// rely on at least one element. The parts are views into `path` and must not outlive it.
std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// CON, PRN, AUX, NUL, and COM or LPT followed by one of 1-9, ¹, ², ³ (upper-cased stem).
bool reservedDeviceName(std::string_view name) {
  // The stem ends at the first dot, so "con.tar.gz" is reserved too. A name that cannot be
  // upper-cased gets an empty stem, which matches nothing.
  std::string stem = base::SimpleUpper(name.substr(0, name.find('.'))).value_or("");
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  // The whole rest must match one entry: "COM10" leaves "10" and is allowed, as is plain "COM".
  std::string_view digit = std::string_view(stem).substr(3);
  static constexpr std::array<std::string_view, 12> kDeviceDigits = {
      "1", "2", "3", "4", "5", "6", "7", "8", "9", "\u00b9", "\u00b2", "\u00b3"};
  for (std::string_view d : kDeviceDigits) {
    if (digit == d) return true;
  }
  return false;
}

bool hasReservedCharacter(std::string_view name) {
  for (char c : name) {
    // Without the cast, bytes of non-ASCII UTF-8 characters would be negative where char is signed
    // and be refused as control characters.
    if (static_cast<unsigned char>(c) < 32) return true;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// Whether the entry is a directory, examined without following a link.
Result<bool> isRealDirectory(const std::string& path) {
  auto info = platform::LinkInfo(path);
  if (!info) return Fail(info.error());
  return info->kind == platform::FileInfo::Kind::kDirectory;
}

}  // namespace

Status ValidName(std::string_view name) {
  // A name whose normalization cannot be determined is refused here as well. The empty check must
  // come first, since back() below needs a character.
  if (name.empty() || name == "." || name == ".." || !base::IsNFC(name).value_or(false)) {
    return Fail(kNotNFC);
  }
  size_t units = base::UTF16Length(name).value_or(0);
  if (units > kMaxNameUnits || name.back() == ' ' || name.back() == '.') {
    return Fail(kTooLongOrTrailing);
  }
  if (hasReservedCharacter(name)) return Fail(kReservedCharacter);
  if (reservedDeviceName(name)) return Fail(kReservedName);
  return base::Ok();
}

Result<std::string> Join(std::string_view parent, std::string_view name) {
  TW_TRY(ValidName(name));
  std::string path(parent);
  // An empty parent means the root; adding the slash anyway would make a path that Absolute
  // rejects.
  if (!path.empty()) path += '/';
  path += name;
  // The parent is not checked again.
  if (!withinPathLimit(path)) return Fail("sync path exceeds the conservative Windows path limit");
  return path;
}

bool withinPathLimit(std::string_view relative_path) {
  // A path that is not UTF-8 cannot be measured and counts as too long.
  return base::UTF16Length(relative_path).value_or(kMaxRelativePathUnits + 1) <=
         kMaxRelativePathUnits;
}

// Composing comes before folding, so "É" and "E" with a combining accent share the key "é". A path
// that cannot be composed is its own key, unchanged.
std::string Key(std::string_view path) {
  std::optional<std::string> composed = base::ToNFC(path);
  if (!composed) return std::string(path);
  return base::FoldCase(*composed).value_or(*composed);
}

// Works on the text only, without resolving links: "a/./b//../c" becomes "a/c", "/.." becomes "/",
// and an empty path becomes ".".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : splitSlash(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept cannot be cancelled by another, so "../.." stays whole.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

Result<std::string> Absolute(std::string_view root, std::string_view relative_path) {
  if (relative_path.empty()) return cleanPath(root);
  // Only the already clean spelling is accepted: "a//b", "a/" and "a/../b" all differ from their
  // cleaned form. A lone ".." gets past this test and is refused by ValidName below.
  if (relative_path.front() == '/' || cleanPath(relative_path) != relative_path ||
      relative_path.starts_with("../")) {
    return Fail("invalid relative sync path");
  }
  for (std::string_view component : splitSlash(relative_path)) {
    if (auto valid = ValidName(component); !valid) {
      return Fail(Error::Wrap(valid.error(), "invalid sync path component"));
    }
  }
  if (root.empty()) return std::string(relative_path);
  std::string joined(root);
  joined += '/';
  joined += relative_path;
  return cleanPath(joined);
}

bool IgnoreLocal(std::string_view name) {
  // These prefixes are case-sensitive, unlike the two whole names below.
  if (name.starts_with("~$") || name.starts_with(".tarnwell-")) return true;
  // Only ASCII letters occur in these names, and no other letter lower-cases to one of them.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "thumbs.db" || lower == ".ds_store";
}

Status SafeParents(std::string_view root, std::string_view relative_path) {
  // Cleaning drops a trailing "/", which would make lstat follow a link at the root.
  std::string current = root.empty() ? std::string() : cleanPath(root);
  auto root_is_directory = isRealDirectory(current);
  if (!root_is_directory) return Fail(Error::Wrap(root_is_directory.error(), "stat sync root"));
  if (!*root_is_directory) return Fail("sync root is no longer a real directory");

  std::vector<std::string_view> parts = splitSlash(relative_path);
  parts.pop_back();  // the target itself
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (current != "/") current += '/';
    current += part;
    // Going from the root down means each parent is known to be a real directory before anything
    // beneath it is examined. For "a/b/c" that covers the root, "a" and "a/b"; "c" may be missing
    // or a link.
    auto is_directory = isRealDirectory(current);
    if (!is_directory) return Fail(Error::Wrap(is_directory.error(), "stat sync parent"));
    if (!*is_directory) return Fail("sync parent is not a real directory");
  }
  return base::Ok();
}

// A top-level name gives "", the same empty parent that Join takes as the root.
std::string parentPath(std::string_view relative_path) {
  size_t slash = relative_path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(relative_path.substr(0, slash));
}

std::string_view lastName(std::string_view relative_path) {
  const size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

}  // namespace tarnwell::syncengine
