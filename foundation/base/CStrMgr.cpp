// The string manager's pools. Blocks below 1024 bytes (representations and short
// buffers) are kept in 256 size classes of 4 bytes each. A thread first recycles
// through a small cache of its own, which needs no lock; only when that cache runs
// empty or full does it take or hand back a batch of blocks from the shared pools under
// the manager's mutex. So strings on many threads do not queue on one lock.
//
// Free blocks are held in arrays of pointers, not linked through the blocks, so a pooled
// block is poisoned whole for AddressSanitizer and leak checking still finds it.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/base/CStr.h"
#include "foundation/base/CStrPool.h"
#include "foundation/base/KFastMutex.h"

#if defined(__SANITIZE_ADDRESS__)
#define KD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KD_ASAN 1
#endif
#endif

#if defined(KD_ASAN)
#include <sanitizer/asan_interface.h>
#define KD_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KD_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KD_POISON(p, n) ((void)0)
#define KD_UNPOISON(p, n) ((void)0)
#endif

namespace cstr_pool {

constinit char g_emptyText[4] = {0, 0, 0, 0};
constinit CStrData g_empty{{2}, g_emptyText, 0, 1};

namespace {

constexpr unsigned kPoolLimit = 1024;
constexpr unsigned kClasses = 256;

// Blocks a thread moves to or from the shared pool at once; it keeps up to twice that
// many. Small classes (representations, names) move more blocks per lock.
constexpr unsigned BatchOf(unsigned c) {
  const unsigned size = c * 4;
  const unsigned b = size ? 2048 / size : 32;
  return b < 4 ? 4 : (b > 32 ? 32 : b);
}

struct SharedPool {
  void** items;                 // guarded by the manager mutex
  unsigned capacity;            // guarded by the manager mutex
  std::atomic<unsigned> count;  // written under the mutex; read without it as a hint
};

// Never destroyed: strings in other static objects may be released after exit handlers.
union MutexHolder {
  KFastMutex mutex;
  constexpr MutexHolder() : mutex() {}
  ~MutexHolder() {}
};

constinit MutexHolder g_lock;
constinit SharedPool g_shared[kClasses]{};

inline KFastMutex& Lock() { return g_lock.mutex; }

enum CacheState : uint8_t { kUnused, kLive, kGone };

struct ThreadCache {
  void** items[kClasses];  // per class an array of 2 x BatchOf(c) blocks, made on first use
  uint16_t counts[kClasses];
  CacheState state;
};

constinit thread_local ThreadCache t_cache{};

void FreeToSystem(void* block, unsigned size) {
  KD_UNPOISON(block, size);
  std::free(block);
}

// Adds blocks to the shared pool of class c; the caller holds the lock. Blocks that find
// no room (the pointer array cannot grow) go back to the system.
void SharedPush(unsigned c, void* const* blocks, unsigned n) {
  SharedPool& p = g_shared[c];
  const unsigned count = p.count.load(std::memory_order_relaxed);
  if (count + n > p.capacity) {
    unsigned capacity = p.capacity ? p.capacity * 2 : 64;
    while (capacity < count + n) capacity *= 2;
    void** grown = static_cast<void**>(std::realloc(p.items, capacity * sizeof(void*)));
    if (!grown) {
      for (unsigned i = 0; i < n; i++) FreeToSystem(blocks[i], c * 4);
      return;
    }
    p.items = grown;
    p.capacity = capacity;
  }
  std::memcpy(p.items + count, blocks, n * sizeof(void*));
  p.count.store(count + n, std::memory_order_relaxed);
}

// Moves all but the newest keep blocks of class c to the shared pool.
void FlushClass(ThreadCache& tc, unsigned c, unsigned keep) {
  const unsigned n = tc.counts[c] - keep;
  {
    KScopedLock lock(Lock());
    SharedPush(c, tc.items[c], n);
  }
  std::memmove(tc.items[c], tc.items[c] + n, keep * sizeof(void*));
  tc.counts[c] = uint16_t(keep);
}

// Thread exit: the cache's blocks go to the shared pools; later releases on this thread
// (destructors that run after this one) use the shared pools directly.
void FlushThreadCache(void*) {
  ThreadCache& tc = t_cache;
  tc.state = kGone;
  for (unsigned c = 0; c < kClasses; c++) {
    if (!tc.items[c]) continue;
    if (tc.counts[c]) FlushClass(tc, c, 0);
    std::free(tc.items[c]);
    tc.items[c] = nullptr;
  }
}

struct CacheKey {
  pthread_key_t key;
  bool ok;
  CacheKey() { ok = pthread_key_create(&key, FlushThreadCache) == 0; }
};

// The calling thread's cache, or null once the thread has flushed it on its way out.
ThreadCache* LiveCache() noexcept {
  ThreadCache& tc = t_cache;
  if (tc.state == kLive) return &tc;
  if (tc.state == kGone) return nullptr;
  static const CacheKey cacheKey;
  if (!cacheKey.ok || pthread_setspecific(cacheKey.key, &tc) != 0) {
    tc.state = kGone;  // without a flush at thread exit, no blocks may stay here
    return nullptr;
  }
  tc.state = kLive;
  return &tc;
}

bool HasClassCache(ThreadCache& tc, unsigned c) noexcept {
  if (tc.items[c]) return true;
  tc.items[c] = static_cast<void**>(std::malloc(2 * BatchOf(c) * sizeof(void*)));
  return tc.items[c] != nullptr;
}

// Takes up to one batch of class c from the shared pool into the thread's cache.
void Refill(ThreadCache& tc, unsigned c) {
  SharedPool& p = g_shared[c];
  if (p.count.load(std::memory_order_relaxed) == 0 || !HasClassCache(tc, c)) return;
  KScopedLock lock(Lock());
  const unsigned count = p.count.load(std::memory_order_relaxed);
  const unsigned n = count < BatchOf(c) ? count : BatchOf(c);
  std::memcpy(tc.items[c], p.items + count - n, n * sizeof(void*));
  p.count.store(count - n, std::memory_order_relaxed);
  tc.counts[c] = uint16_t(n);
}

}  // namespace

void* Alloc(unsigned size) {
  if (size < kPoolLimit) {
    const unsigned c = size / 4;
    if (ThreadCache* tc = LiveCache()) {
      if (tc->counts[c] == 0) Refill(*tc, c);
      if (tc->counts[c]) {
        void* block = tc->items[c][--tc->counts[c]];
        KD_UNPOISON(block, size);
        return block;
      }
    } else if (g_shared[c].count.load(std::memory_order_relaxed)) {
      KScopedLock lock(Lock());
      SharedPool& p = g_shared[c];
      if (const unsigned count = p.count.load(std::memory_order_relaxed)) {
        void* block = p.items[count - 1];
        p.count.store(count - 1, std::memory_order_relaxed);
        KD_UNPOISON(block, size);
        return block;
      }
    }
  }
  void* block = std::malloc(size);
  if (!block) throw std::bad_alloc();
  return block;
}

void Free(void* block, unsigned size) noexcept {
  if (size >= kPoolLimit) {
    std::free(block);
    return;
  }
  const unsigned c = size / 4;
  KD_POISON(block, size);
  ThreadCache* tc = LiveCache();
  if (tc && HasClassCache(*tc, c)) {
    const unsigned batch = BatchOf(c);
    if (tc->counts[c] == 2 * batch) FlushClass(*tc, c, batch);
    tc->items[c][tc->counts[c]++] = block;
    return;
  }
  KScopedLock lock(Lock());
  SharedPush(c, &block, 1);
}

}  // namespace cstr_pool

using cstr_pool::g_empty;

CStrData* CStrMgr::EmptyData() noexcept { return &g_empty; }

CStrData* CStrMgr::NewData(unsigned capacity) {
  void* rep = cstr_pool::Alloc(sizeof(CStrData));
  char* buffer;
  try {
    buffer = static_cast<char*>(cstr_pool::Alloc(capacity + 1));
  } catch (...) {
    cstr_pool::Free(rep, sizeof(CStrData));
    throw;
  }
  auto* d = new (rep) CStrData{{1}, buffer, 0, capacity};
  buffer[0] = 0;
  return d;
}

void CStrMgr::ReleaseData(CStrData* d) noexcept {
  if (d == &g_empty) return;
  // acq_rel: every read of the text by other owners happens before the last owner frees it.
  if (d->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  cstr_pool::Free(d->buffer, d->capacity + 1);
  d->~CStrData();
  cstr_pool::Free(d, sizeof(CStrData));
}

void CStrMgr::TrimPools(unsigned keep) {
  using namespace cstr_pool;
  if (ThreadCache* tc = LiveCache()) {
    for (unsigned c = 0; c < kClasses; c++)
      if (tc->counts[c]) FlushClass(*tc, c, 0);
  }
  KScopedLock lock(Lock());
  for (unsigned c = 0; c < kClasses; c++) {
    SharedPool& p = g_shared[c];
    const unsigned count = p.count.load(std::memory_order_relaxed);
    if (count <= keep) continue;
    // The oldest blocks stay; the most recently pooled ones go.
    for (unsigned i = keep; i < count; i++) FreeToSystem(p.items[i], c * 4);
    p.count.store(keep, std::memory_order_relaxed);
  }
}

void CStrMgr::FreePools() { TrimPools(0); }

unsigned CStrMgr::PooledBlocks(unsigned blockSize) {
  using namespace cstr_pool;
  if (blockSize >= kPoolLimit) return 0;
  const unsigned c = blockSize / 4;
  unsigned n = 0;
  if (ThreadCache* tc = LiveCache()) n = tc->counts[c];
  KScopedLock lock(Lock());
  return n + g_shared[c].count.load(std::memory_order_relaxed);
}
