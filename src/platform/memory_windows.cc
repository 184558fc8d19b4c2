#include <malloc.h>

#include "platform/memory.h"

namespace tarnwell::platform {

// The C runtime's heap gives back what it can.
void ReleaseFreeMemory() { _heapmin(); }

// The C runtime's allocator already takes every thread's memory from one heap.
void UseOneHeapForAllThreads() {}

}  // namespace tarnwell::platform
