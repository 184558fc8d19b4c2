// Local checks on passwords, device names, identifiers and download names.
#include <fmt/format.h>

#include "app/app.h"
#include "base/unicode.h"
#include "base/uuid.h"

namespace tarnwell::app {

// Bytes and characters are limited separately: 128 characters of four bytes each are exactly 512
// bytes and pass, while 12 ASCII characters are the shortest accepted.
bool validDesktopAccountPassword(const std::string& password) {
  if (password.size() > 512) return false;
  auto count = base::CodePointCount(password);
  if (!count || *count < 12 || *count > 128) return false;
  return !base::HasControlCharacter(password);
}

// The trimmed name is returned even when the flag is false, so callers must test the flag.
std::pair<std::string, bool> normalizeDesktopDeviceName(const std::string& name) {
  std::string trimmed = base::TrimSpace(name);
  bool ok = !trimmed.empty() && trimmed.size() <= 255 && base::ValidUTF8(trimmed) &&
            !base::HasControlCharacter(trimmed);
  return {std::move(trimmed), ok};
}

std::optional<std::string> validIdentifier(const std::string& text) {
  auto parsed = base::ParseUUID(text);
  if (!parsed || *parsed == "00000000-0000-0000-0000-000000000000") return std::nullopt;
  return parsed;
}

std::string versionDownloadFilename(const std::string& name, int64_t number) {
  std::string stem = name;
  std::string extension;
  size_t dot = name.rfind('.');
  // A dot before a path separator belongs to a directory and starts no extension. "report.tar.gz"
  // with number 3 splits at the last dot and gives "report.tar (版本 3).gz".
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return fmt::format("{} (版本 {}){}", stem, number, extension);
}

}  // namespace tarnwell::app
