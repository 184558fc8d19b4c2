// The file-system identity of an entry: which volume and which file on it, stable across renames.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// "<device>:<high 32 bits of the inode>:<low 32 bits of the inode>", all unsigned decimal.
std::string FormatFileIdentity(uint64_t device, uint64_t inode);

// The identity of the entry at the path; directories have one too. A symbolic link is never
// followed: its own identity is returned.
base::Result<std::string> FileIdentity(const std::string& path);

}  // namespace tarnwell::platform
