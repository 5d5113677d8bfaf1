#pragma once

// Block pools behind CStr's representations and buffers; internal to foundation/base
// (CStr.cpp and CStrMgr.cpp). Blocks below 1024 bytes are recycled: first through a
// small cache of the calling thread, then through the shared pools under the manager's
// mutex; larger blocks come from and go back to the C allocator.

#include "foundation/base/CStr.h"

namespace cstr_pool {

// A block of size bytes (a multiple of 4). Throws std::bad_alloc.
void* Alloc(unsigned size);
// Returns a block taken with Alloc(size).
void Free(void* block, unsigned size) noexcept;

// The one shared empty representation (count 2, never freed).
extern CStrData g_empty;

}  // namespace cstr_pool
