/*
 * Three separate atomic counters feed the number functions, so a disk and a job may both hold
 * number 1.
 */
#include "config/ConfigNumbers.h"

#include <atomic>
#include <cstdint>

#include "foundation/threads/KAtomic.h"

namespace {

std::atomic<int64_t> g_bucketNumbers{0};
std::atomic<int64_t> g_jobNumbers{0};
std::atomic<int64_t> g_directoryNumbers{0};

}  // namespace

int NextBucketNumber() { return static_cast<int>(AtomicIncrement64(g_bucketNumbers)); }
int NextBackupJobNumber() { return static_cast<int>(AtomicIncrement64(g_jobNumbers)); }
int NextBackupDirectoryNumber() { return static_cast<int>(AtomicIncrement64(g_directoryNumbers)); }

// Trees built before a reset keep their numbers, so numbers taken afterwards can repeat them.
void ResetConfigNumbersForTesting() {
  g_bucketNumbers.store(0);
  g_jobNumbers.store(0);
  g_directoryNumbers.store(0);
}
