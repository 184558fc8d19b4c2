// Fast creation of accounts and trees, for test controls and demo mode.
#pragma once

#include <string>

#include "server.h"
#include "tree.h"

namespace tarnwell::refserver {

// Creates every missing directory of `path` (separated by "/") under `parent_id`, and a file
// with `content` at the last element unless `directory` is set. Returns the last node's id.
std::string SeedPath(RefServer& server, Tree& tree, const std::string& user,
                     const std::string& parent_id, const std::string& path, bool directory,
                     const std::string& content);

}  // namespace tarnwell::refserver
