// Entries some systems have and others do not, for tests that skip where they cannot be made.
#pragma once

#include <string>

namespace tarnwell::testing {

// A named pipe at the path; false where the file system holds none (Windows).
bool MakePipe(const std::string& path);

}  // namespace tarnwell::testing
