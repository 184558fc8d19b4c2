// Memory the allocator holds free, handed back to the system after a large job.
#pragma once

namespace tarnwell::platform {

void ReleaseFreeMemory();

}  // namespace tarnwell::platform
