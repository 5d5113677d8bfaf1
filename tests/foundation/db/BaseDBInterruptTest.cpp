// kd-test-labels: threads
// Interrupt racing Close. SQLite's own memory goes through an allocator that keeps
// freed blocks filled with a pattern for a while: an interrupt that reaches a closed
// connection writes into such a block and is caught when the block is checked.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/db/BaseDB.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/TempDir.h"

namespace {

constexpr unsigned char kFreed = 0xA5;
constexpr size_t kHeader = 16;
constexpr size_t kKept = 4096;  // freed blocks kept before they really go

struct Quarantine {
  std::mutex mutex;
  std::deque<std::pair<unsigned char*, size_t>> blocks;
  std::atomic<int> written{0};  // freed blocks found changed

  static void Check(unsigned char* bytes, size_t n, std::atomic<int>& written) {
    for (size_t i = 0; i < n; i++)
      if (bytes[i] != kFreed) {
        written++;
        return;
      }
  }
  void Drain(size_t keep) {
    std::lock_guard<std::mutex> lock(mutex);
    while (blocks.size() > keep) {
      auto [bytes, n] = blocks.front();
      blocks.pop_front();
      Check(bytes, n, written);
      std::free(bytes - kHeader);
    }
  }
};

Quarantine& Kept() {
  static Quarantine* q = new Quarantine;  // outlives every connection
  return *q;
}

size_t SizeOf(void* p) {
  size_t n;
  std::memcpy(&n, static_cast<char*>(p) - kHeader, sizeof n);
  return n;
}

void* Malloc(int n) {
  auto* p = static_cast<char*>(std::malloc(size_t(n) + kHeader));
  if (!p) return nullptr;
  const size_t size = size_t(n);
  std::memcpy(p, &size, sizeof size);
  return p + kHeader;
}

void Free(void* p) {
  if (!p) return;
  const size_t n = SizeOf(p);
  std::memset(p, kFreed, n);
  {
    std::lock_guard<std::mutex> lock(Kept().mutex);
    Kept().blocks.emplace_back(static_cast<unsigned char*>(p), n);
  }
  Kept().Drain(kKept);
}

void* Realloc(void* p, int n) {
  void* q = Malloc(n);
  if (q && p) {
    std::memcpy(q, p, std::min(SizeOf(p), size_t(n)));
    Free(p);
  }
  return q;
}

int Size(void* p) { return int(SizeOf(p)); }
int Roundup(int n) { return (n + 7) & ~7; }
int Init(void*) { return SQLITE_OK; }
void Shutdown(void*) {}

// Before SQLite starts: the allocator can only be set then.
const int g_configured = [] {
  static const sqlite3_mem_methods methods = {Malloc, Free, Realloc, Size, Roundup, Init, Shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}();

class EmptyDB : public BaseDB {
 protected:
  void RegisterStatements() override {}
  void ApplyPragmas() override {}
  void CreateOrUpgradeSchema() override {}
};

TEST(BaseDBInterrupt, InterruptRacingCloseNeverReachesAClosedConnection) {
  ASSERT_EQ(g_configured, SQLITE_OK);
  TempDir dir;
  const std::string file = dir.File("race.db");
  EmptyDB db;
  std::atomic<bool> stop{false};
  std::vector<GuardedThread> interrupters;
  // More threads than cores: some are put aside between reading the connection and
  // interrupting it, for as long as a close takes.
  for (int i = 0; i < 6; i++)
    interrupters.emplace_back([&] {
      while (!stop) db.Interrupt();
    });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int cycles = 0;
  while (std::chrono::steady_clock::now() < end && Kept().written == 0) {
    try {
      db.Open(file.c_str());
    } catch (const KDException&) {
      continue;  // an interrupt may stop the opening's own statements: that is fine
    }
    db.Close();
    cycles++;
  }
  stop = true;
  for (GuardedThread& t : interrupters) t.join();
  Kept().Drain(0);
  EXPECT_GT(cycles, 0);
  EXPECT_EQ(Kept().written.load(), 0) << "an interrupt wrote into a closed connection";
}

}  // namespace
