#include <sys/stat.h>

#include "support/special_files.h"

namespace tarnwell::testing {

bool MakePipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace tarnwell::testing
