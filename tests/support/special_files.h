// Entries some systems have and others do not, for tests that skip where they cannot be made,
// and the means to make entries exactly as named on every system.
#pragma once

#include <string>

namespace tarnwell::testing {

// A named pipe at the path; false where the file system holds none (Windows).
bool MakePipe(const std::string& path);

// The path in the form that reaches the file system's names unchanged: on Windows "\\?\" and
// backslashes, so that names its path rules would alter or refuse (CON.txt, notes., a:b) are
// made, read and removed as named. An absolute path is expected.
std::string ExactPath(const std::string& path);

// Sets the entry's modification time `seconds_ago` into the past to the system's own precision
// (std::filesystem's setter keeps whole seconds on Windows); empty, or the error's text.
std::string SetModifiedAgo(const std::string& path, int seconds_ago);

}  // namespace tarnwell::testing
