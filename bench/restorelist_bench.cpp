// The restore file list's link form at 100k and 1M entries in 1,000 folders (files of one
// folder follow one another, as the restore dialogs and the sync job add them): writing
// the XML, and reading it back (parse and Deserialize) beside parsing the same text alone
// with KXMLDocument::Parse. items_per_second counts entries; time per entry should stay
// the same from 100k to 1M.
//
// Every size reuses the memory of the iteration before: glibc would otherwise hand the
// blocks above 32 MiB (those of the 1M lists) fresh from the kernel in each iteration, and
// their first-touch page faults would be measured at 1M only. KD_BENCH_FRESH_MEMORY=1
// leaves the allocator as it is.
// kd-bench-pair: BM_RestoreListReadBack BM_RestoreListParseOnly

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "backup/engine/RestoreFileList.h"
#include "foundation/base/CStr.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

constexpr int kFolders = 1000;

const bool kHeapKept = [] {
  const char* fresh = std::getenv("KD_BENCH_FRESH_MEMORY");
  if (fresh && *fresh == '1') return false;
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// A list of n files, n / kFolders per folder, restored to a folder of their own.
std::unique_ptr<RestoreFileList> MakeList(int n) {
  auto list = std::make_unique<RestoreFileList>();
  list->defaultOwner = "501:20";
  const int perFolder = n / kFolders;
  for (int i = 0; i < n; i++) {
    const std::string folder = "/Users/anna/Documents/project " + std::to_string(i / perFolder) + "/";
    const std::string name = "report " + std::to_string(i % perFolder) + ".txt";
    list->AddFile((folder + name).c_str(), ("/tmp/restored" + folder + name).c_str(), false, false, 1700000000 + i,
                  true, 1000 + i);
  }
  return list;
}

// The link value holding the list's XML, made once per size.
const std::string& LinkValue(int n) {
  static std::map<int, std::string> values;
  auto it = values.find(n);
  if (it == values.end()) {
    CStr xml;
    MakeList(n)->Serialize(xml);
    it = values.emplace(n, "<value>" + std::string(xml.View()) + "</value>").first;
  }
  return it->second;
}

void BM_RestoreListSerialize(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::unique_ptr<RestoreFileList> list = MakeList(n);
  for (auto _ : state) {
    CStr xml;
    list->Serialize(xml);
    benchmark::DoNotOptimize(xml.c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(kHeapKept ? "heap kept" : "fresh memory");
}

void BM_RestoreListReadBack(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::string& value = LinkValue(n);
  for (auto _ : state) {
    KXMLDocument doc;
    if (doc.Parse(value.c_str(), false) != 1) state.SkipWithError("parse failed");
    RestoreFileList list;
    list.Deserialize(*doc.Root());
    if (list.Count() != n) state.SkipWithError("entries lost");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * int64_t(value.size()));
}

void BM_RestoreListParseOnly(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::string& value = LinkValue(n);
  for (auto _ : state) {
    KXMLDocument doc;
    if (doc.Parse(value.c_str(), false) != 1) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.Root());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * int64_t(value.size()));
}

BENCHMARK(BM_RestoreListSerialize)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreListReadBack)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreListParseOnly)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
