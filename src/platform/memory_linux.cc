/*
 * Both functions adjust glibc's malloc, whose settings hold for the whole process.
 */
#include <malloc.h>

#include "platform/memory.h"

namespace tarnwell::platform {

void ReleaseFreeMemory() { ::malloc_trim(0); }

void UseOneHeapForAllThreads() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace tarnwell::platform
