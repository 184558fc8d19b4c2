#include <malloc.h>

#include "platform/memory.h"

namespace tarnwell::platform {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace tarnwell::platform
