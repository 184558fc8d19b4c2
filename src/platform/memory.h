// Memory the allocator holds free, handed back to the system after a large job.
#pragma once

namespace tarnwell::platform {

void ReleaseFreeMemory();
// One heap for every thread of the process, so that memory one thread frees serves all.
void UseOneHeapForAllThreads();

}  // namespace tarnwell::platform
