// CStr against std::string and snprintf on the same inputs. Compare the pairs
// (e.g. BM_CStrCopy / BM_StdStringCopy) for the ratio; scripts/bench.sh prints it.
// kd-bench-pair: BM_CStrCopy BM_StdStringCopy
// kd-bench-pair: BM_CStrAppend BM_StdStringAppend
// kd-bench-pair: BM_CStrFormat BM_Snprintf
// kd-bench-pair: BM_CStrFormatPlain BM_SnprintfPlain
// kd-bench-pair: BM_CStrThreads BM_StdStringThreads
// kd-bench-scaling: BM_CStrThreads BM_StdStringThreads

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "foundation/base/CStr.h"

namespace {

const char* kShort = "BACKUPS/vault/CHUNKS";
const std::string kLong(4000, 'x');

void BM_CStrCopy(benchmark::State& state) {
  CStr src(state.range(0) ? kLong.c_str() : kShort);
  for (auto _ : state) {
    CStr copy(src);
    benchmark::DoNotOptimize(copy.c_str());
  }
}
BENCHMARK(BM_CStrCopy)->Arg(0)->Arg(1);

void BM_StdStringCopy(benchmark::State& state) {
  std::string src(state.range(0) ? kLong : std::string(kShort));
  for (auto _ : state) {
    std::string copy(src);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_StdStringCopy)->Arg(0)->Arg(1);

// Builds a path-like text of 32 pieces, as object names and XML bodies are built.
void BM_CStrAppend(benchmark::State& state) {
  for (auto _ : state) {
    CStr s;
    for (int i = 0; i < 32; i++) {
      s.Append(kShort);
      s.Append('/');
    }
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_CStrAppend);

void BM_StdStringAppend(benchmark::State& state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < 32; i++) {
      s.append(kShort);
      s.push_back('/');
    }
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StdStringAppend);

void BM_CStrFormat(benchmark::State& state) {
  long long n = 0;
  for (auto _ : state) {
    CStr s = CStr::Format("BACKUPS/%s/CHUNKS/%010lld size=%d md5=%s", "vault", n++, 4096,
                          "d41d8cd98f00b204e9800998ecf8427e");
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_CStrFormat);

void BM_Snprintf(benchmark::State& state) {
  long long n = 0;
  char buf[256];
  for (auto _ : state) {
    int len = std::snprintf(buf, sizeof buf, "BACKUPS/%s/CHUNKS/%010lld size=%d md5=%s", "vault", n++, 4096,
                            "d41d8cd98f00b204e9800998ecf8427e");
    std::string s(buf, size_t(len));
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Snprintf);

void BM_CStrFormatPlain(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    CStr s = CStr::Format("<value><i4>%d</i4></value><string>%s</string>", n++, "name");
    benchmark::DoNotOptimize(s.c_str());
  }
}
BENCHMARK(BM_CStrFormatPlain);

void BM_SnprintfPlain(benchmark::State& state) {
  int n = 0;
  char buf[256];
  for (auto _ : state) {
    int len = std::snprintf(buf, sizeof buf, "<value><i4>%d</i4></value><string>%s</string>", n++, "name");
    std::string s(buf, size_t(len));
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_SnprintfPlain);

// Strings on many threads at once, as the service's engines use them: each thread builds
// a name, extends it, copies it and writes to the copy (a copy-on-write duplicate),
// every step taking and returning pool blocks. items_per_second is the total over all
// threads; scripts/bench.sh prints how it grows from 1 to 8 threads.
void BM_CStrThreads(benchmark::State& state) {
  for (auto _ : state) {
    CStr name(kShort);
    name.Append("/0000000042.chunk");
    CStr copy = name;
    copy.Append('x');
    benchmark::DoNotOptimize(copy.c_str());
    benchmark::DoNotOptimize(name.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CStrThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_StdStringThreads(benchmark::State& state) {
  for (auto _ : state) {
    std::string name(kShort);
    name.append("/0000000042.chunk");
    std::string copy = name;
    copy.push_back('x');
    benchmark::DoNotOptimize(copy.data());
    benchmark::DoNotOptimize(name.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdStringThreads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
