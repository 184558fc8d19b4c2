// File-system services the layers above share: folders made for this user only, and paths made
// absolute. Paths are UTF-8.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// Makes the folder and every missing folder above it, each new one for this user only (mode
// 0700; on Windows an access list of the user alone); existing ones are left as they are.
// Fails with "mkdir <folder>: <cause>" naming the first folder that could not be made, and with
// ENOTDIR when something other than a folder is in the way.
base::Status MakePrivateDirectories(const std::string& directory);

// The path made absolute against the working folder and lexically normal, without a trailing
// separator.
base::Result<std::string> AbsolutePath(const std::string& path);

}  // namespace tarnwell::platform
