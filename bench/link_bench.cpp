// The service link, one section per concern.
//
// Events: the service's event queue at its cap of 10 MiB. "GetEvents" takes one reply
// of records (just under 128 KiB of 1 KiB records) from a full queue and writes the
// reply's events parameter; the taken records are put back untimed, so every take
// starts at 10 MiB. Notifications are queued into the full queue, each pushing the
// oldest out: debug lines (formatted as the service's proxy does), and drive mappings
// that are already waiting, which the de-duplication finds in its set. Reported as
// bytes and records per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/events/KDEventRecords.h"
#include "link/events/SimpleEventQueue.h"

namespace {

// ---- events

constexpr size_t kCap = 10485760;  // the service proxy's queue cap
constexpr size_t kTakeLimit = 131072;

// A debugPrint payload that makes a record of exactly 1 KiB.
std::string KiBPayload(int i) {
  const size_t frame = std::string("<event type=\"debugPrint\"></event>").size();
  std::string text = "12:00:00: line " + std::to_string(i) + " ";
  text.resize(1024 - frame, 'x');
  return text;
}

void FillToCap(SimpleEventQueue& queue) {
  for (int i = 0; queue.QueuedBytes() + 1024 <= kCap; i++) queue.AddEvent("debugPrint", KiBPayload(i).c_str(), false);
}

void BM_GetEventsTakeAt10MiB(benchmark::State& state) {
  SimpleEventQueue queue(kCap);
  FillToCap(queue);
  const std::string payload = KiBPayload(0);
  size_t bytes = 0;
  size_t records = 0;
  for (auto _ : state) {
    KXRMethodResponse response;
    const CStr taken = queue.TakeEvents(kTakeLimit);
    response.AddParamXML("events", taken.c_str());
    response.EndParams();
    benchmark::DoNotOptimize(response.Text().c_str());
    bytes += taken.Length();
    const size_t n = taken.Length() / 1024;
    records += n;
    state.PauseTiming();
    for (size_t i = 0; i < n; i++) queue.AddEvent("debugPrint", payload.c_str(), false);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(records));
  state.counters["queued_MiB"] = double(queue.QueuedBytes()) / 1048576.0;
}
BENCHMARK(BM_GetEventsTakeAt10MiB);

void BM_AddEventAtCap_DebugPrint(benchmark::State& state) {
  SimpleEventQueue queue(kCap);
  FillToCap(queue);
  const CStr line("12:00:01: Uploading /home/user/Documents/report & notes.txt (24576 bytes)\n");
  for (auto _ : state) queue.AddEvent(KDEventRecords::kDebugPrint, KDEventRecords::DebugPrint(line), false);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["queued_MiB"] = double(queue.QueuedBytes()) / 1048576.0;
}
BENCHMARK(BM_AddEventAtCap_DebugPrint);

void BM_AddEventAtCap_MapDriveDeduplicated(benchmark::State& state) {
  SimpleEventQueue queue(kCap);
  FillToCap(queue);
  // 32 mappings sent over and over: after the first round each is found waiting.
  std::vector<CStr> mappings;
  for (int i = 0; i < 32; i++)
    mappings.push_back(KDEventRecords::MapDrive(CStr(("/disk" + std::to_string(i)).c_str()), 8080 + i, "/mnt/d", true));
  size_t i = 0;
  for (auto _ : state) queue.AddEvent(KDEventRecords::kMapDrive, mappings[i++ % mappings.size()], true);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AddEventAtCap_MapDriveDeduplicated);

}  // namespace
