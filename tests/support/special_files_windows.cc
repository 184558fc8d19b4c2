#include "support/special_files.h"

namespace tarnwell::testing {

// Windows pipes live in their own namespace (\\.\pipe\), never in a folder.
bool MakePipe(const std::string&) { return false; }

}  // namespace tarnwell::testing
