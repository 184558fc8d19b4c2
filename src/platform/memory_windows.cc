#include <malloc.h>

#include "platform/memory.h"

namespace tarnwell::platform {

// The C runtime's heap gives back what it can.
void ReleaseFreeMemory() { _heapmin(); }

}  // namespace tarnwell::platform
