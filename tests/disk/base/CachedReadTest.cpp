// A read served from the file cache allocates a buffer the size of the file (at most the
// read piece), so a small cached file costs no piece-sized buffer; files longer than a
// piece still arrive whole. The allocations are seen through the sanitizers' allocation
// hooks: without a sanitizer the size check is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "disk/base/KestrelDiskBase.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/support/CatchKD.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*)) __attribute__((weak));

namespace {

thread_local bool t_recording = false;
std::atomic<size_t> g_largest{0};

void OnMalloc(const volatile void*, size_t size) {
  if (!t_recording) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
void OnFree(const volatile void*) {}

// Installs the hooks once for the program; false without a sanitizer.
bool HooksInstalled() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks && __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

class CachedReadTest : public DiskTest {};

TEST_P(CachedReadTest, ASmallCachedReadTakesNoPieceSizedBuffer) {
  StartDisk();
  const std::string small(1024, 's');
  Write("/small.bin", small);
  ASSERT_EQ(Read("/small.bin"), small);  // now in the file cache
  if (!HooksInstalled()) GTEST_SKIP() << "no sanitizer allocation hooks in this build";
  g_largest = 0;
  t_recording = true;
  const std::string again = Read("/small.bin");
  t_recording = false;
  EXPECT_EQ(again, small);
  EXPECT_LT(g_largest.load(), KestrelDiskBase::kCachedReadPiece / 16);
}

TEST_P(CachedReadTest, ALongCachedFileArrivesWhole) {
  StartDisk();
  std::string data(KestrelDiskBase::kCachedReadPiece * 2 + 12345, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 % 251);
  Write("/long.bin", data);
  ASSERT_EQ(Read("/long.bin"), data);
  EXPECT_EQ(Read("/long.bin"), data);  // from the cache
  Write("/empty.bin", "");
  Read("/empty.bin");
  EXPECT_EQ(Read("/empty.bin"), "");
}

// The cached copy's descriptor stays open between reads: a file rewritten, moved over or
// deleted through the disk after it was read is never read from the old copy.
TEST_P(CachedReadTest, AFileChangedAfterItWasReadIsReadNew) {
  StartDisk();
  Write("/f.bin", std::string(1024, '1'));
  ASSERT_EQ(Read("/f.bin"), std::string(1024, '1'));
  ASSERT_EQ(Read("/f.bin"), std::string(1024, '1'));  // from the cache
  Write("/f.bin", std::string(1024, '2'));            // the same size
  EXPECT_EQ(Read("/f.bin"), std::string(1024, '2'));
  Write("/g.bin", std::string(1024, '3'));
  Read("/g.bin");
  Disk().CopyMovePath("/g.bin", "/f.bin", true, true, false, 0);
  EXPECT_EQ(Read("/f.bin"), std::string(1024, '3'));
  Disk().DeletePath("/f.bin", 0, nullptr);
  EXPECT_NE(CatchKD([&] { Read("/f.bin"); }).code, 0);
  Write("/f.bin", "short");
  EXPECT_EQ(Read("/f.bin"), "short");
}

INSTANTIATE_TEST_SUITE_P(Backends, CachedReadTest, ::testing::Values(Backend::kMemory), BackendName);

}  // namespace
