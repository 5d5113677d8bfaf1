// Cost of outside input: the XML tree and the XML-RPC dispatcher over requests of 1 KiB
// to 32 MiB in the shapes that once cost beyond measure (text between child elements,
// distinct names, floods of empty elements, deep nesting) and in the shapes of ordinary
// calls (a struct of members, one long text). Each run reports, besides its time:
//   ns_per_byte     processor time (user and system, of the running thread) per byte of
//                   input: on a machine shared with other work it is steadier than the
//                   time on the clock
//   peak_per_byte   the most memory held at once during one parse or dispatch, per byte
//                   of input (every allocation of the process counted, less what was held
//                   before)
// Both must stay flat from the smallest size to the largest: linear time and memory.
// The dispatcher runs without a memory limit here, so that what it would need shows.
// The process keeps the memory it has taken from one run to the next (mallopt below):
// otherwise each large run pays the system for fresh pages again, which on a virtual
// machine costs more than the parse itself and varies from run to run (up to some 150 ns
// per byte for floods of elements); that cost is linear in the memory, and so in the input.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"

// ---- every allocation of the process, counted ----

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};

void Held(void* p) {
  if (!p) return;
  const size_t now = g_held.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Gone(void* p) {
  if (p) g_held.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Held(p);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Held(p);
  return p;
}
void* realloc(void* old, size_t n) {
  Gone(old);
  void* p = __libc_realloc(old, n);
  Held(p ? p : old);
  return p;
}
void free(void* p) {
  Gone(p);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  Held(p);
  return p;
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  *out = memalign(align, n);
  return *out ? 0 : ENOMEM;
}
}

namespace {

const bool g_keepMemory = [] {
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc lets the heap serve
  return true;
}();

// ---- inputs ----

std::string Repeat(const std::string& piece, size_t bytes) {
  std::string s;
  s.reserve(bytes + piece.size());
  while (s.size() < bytes) s += piece;
  return s;
}

enum Shape { kMembers, kLongText, kInterleaved, kEmptyElements, kDistinctNames, kDeepNesting };

// The value of one parameter, about `bytes` long.
std::string Value(Shape shape, size_t bytes) {
  switch (shape) {
    case kMembers: {
      std::string s = "<struct>";
      for (int i = 0; s.size() < bytes; i++)
        s += "<member><name>path" + std::to_string(i % 100) + "</name><value><string>/home/user/file " +
             std::to_string(i) +
             ".txt</string></value></member><member><name>size</name><value><string>_i8:" + std::to_string(i * 4099LL) +
             "</string></value></member>";
      return s + "</struct>";
    }
    case kLongText:
      return "<string>" + Repeat("text &amp; more\n", bytes) + "</string>";
    case kInterleaved:
      return "<string>" + Repeat("aaaa<b/>", bytes) + "</string>";
    case kEmptyElements:
      return Repeat("<a/>", bytes);
    case kDistinctNames: {
      std::string s;
      s.reserve(bytes + 16);
      char name[24];
      for (unsigned i = 0; s.size() < bytes; i++) {
        std::snprintf(name, sizeof name, "<n%x/>", i);
        s += name;
      }
      return s;
    }
    case kDeepNesting:
      return Repeat("<e>", bytes / 7 * 3) + Repeat("</e>", bytes / 7 * 4);
  }
  return {};
}

std::string Request(Shape shape, size_t bytes) {
  return "<?xml version=\"1.0\"?><methodCall><methodName>Take</methodName><params><param name=\"v\"><value>" +
         Value(shape, bytes) + "</value></param></params></methodCall>";
}

// Takes the call as it is: the cost measured is the dispatcher's.
class Taker : public KXRCallable {
 public:
  void Invoke(KXRDispatcher&, KXRMethodCall& call, KXRMethodResponse& response) override {
    response.AddParam("return", call.HasParam("v"));
  }
};

int64_t ThreadNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs one parse or dispatch per iteration and reports its costs per byte.
template <class Run>
void Measure(benchmark::State& state, size_t bytes, Run run) {
  size_t peak = 0;
  int64_t nanoseconds = 0;
  for (auto _ : state) {
    const size_t before = g_held.load();
    g_peak = before;
    const int64_t start = ThreadNanoseconds();
    run();
    nanoseconds += ThreadNanoseconds() - start;
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["ns_per_byte"] = double(nanoseconds) / double(state.iterations()) / double(bytes);
  state.counters["peak_per_byte"] = double(peak) / double(bytes);
  state.counters["peak_MiB"] = double(peak) / double(1 << 20);
}

void BM_Tree(benchmark::State& state) {
  SetDebugLevel(0);
  const std::string text = Request(Shape(state.range(0)), size_t(state.range(1)));
  Measure(state, text.size(), [&] {
    KXMLDocument doc;
    if (doc.Parse(text.c_str(), true) != 1) state.SkipWithError(doc.GetErrorString());
    benchmark::DoNotOptimize(doc.Root());
  });
}

void BM_Dispatch(benchmark::State& state) {
  SetDebugLevel(0);
  const CStr request(Request(Shape(state.range(0)), size_t(state.range(1))).c_str());
  Taker target;
  KXRDispatcher dispatcher;
  dispatcher.SetMemoryLimit(0);
  dispatcher.SetRequestLimit(SIZE_MAX);
  Measure(state, request.Length(),
          [&] { benchmark::DoNotOptimize(dispatcher.DispatchText(&target, request).c_str()); });
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "bytes"});
  for (int shape = kMembers; shape <= kDeepNesting; shape++)
    for (int64_t bytes = 1 << 10; bytes <= int64_t(32) << 20; bytes *= 8) b->Args({shape, bytes});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Tree)->Apply(Sizes);
BENCHMARK(BM_Dispatch)->Apply(Sizes);

}  // namespace
