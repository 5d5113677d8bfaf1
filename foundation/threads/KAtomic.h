// 64-bit atomic counters (reference counts, element counts, program-wide numbers).
// Any thread may call these.
#pragma once

#include <atomic>
#include <cstdint>

// Adds 1 and answers the new value.
inline int64_t AtomicIncrement64(std::atomic<int64_t>& value) {
  return value.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// Subtracts 1 and answers the new value.
inline int64_t AtomicDecrement64(std::atomic<int64_t>& value) {
  return value.fetch_sub(1, std::memory_order_acq_rel) - 1;
}
