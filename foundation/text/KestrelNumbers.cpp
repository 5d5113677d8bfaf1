/*
 * Renders counts and sizes as text, reads the system clock and hands out ids. The two id counters
 * are independent, so NewUniqueId and AllocateOperationID can answer the same number.
 */
#include "foundation/text/KestrelNumbers.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<int64_t> g_uniqueId{0};
std::atomic<int64_t> g_operationId{0};

bool InDaylightSaving(int64_t time) {
  const time_t t = time_t(time);
  struct tm tm {};
  return localtime_r(&t, &tm) && tm.tm_isdst > 0;
}

}  // namespace

CStr FormatWithThousands(int64_t number) {
  CStr result;
  if (number < 0) return result;
  char digits[32];
  int n = 0;
  uint64_t v = uint64_t(number);
  // The test comes last so that zero still yields one digit.
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  // Room for the most commas possible: 7 digits reserve 9 characters and use 2 commas, 6 digits
  // reserve 8 and use 7.
  char* out = result.GetBuffer(unsigned(n + n / 3));
  int written = 0;
  for (int i = n - 1; i >= 0; i--) {
    out[written++] = digits[i];
    if (i > 0 && i % 3 == 0) out[written++] = ',';
  }
  result.ReleaseBuffer(written);
  return result;
}

CStr FormatByteSize(int64_t size, bool emptyForZero) {
  constexpr int64_t kKB = 1024;
  constexpr int64_t kMB = kKB * 1024;
  constexpr int64_t kGB = kMB * 1024;
  constexpr int64_t kTB = kGB * 1024;
  if (size == 0 && emptyForZero) return CStr();
  if (size > kTB) return CStr::Format("%.2f TB", double(size) / double(kTB));
  if (size > kGB) return CStr::Format("%.2f GB", double(size) / double(kGB));
  // Integer division drops the fraction here and for KB: 2047 bytes give "1 KB".
  if (size > kMB) return CStr::Format("%lld MB", size / kMB);
  if (size > kKB) return CStr::Format("%lld KB", size / kKB);
  return CStr::Format("%lld bytes", size);
}

int64_t GetCurrentTime() { return int64_t(std::time(nullptr)); }

int64_t SecondsSince(int64_t time) { return GetCurrentTime() - time; }

bool AdjustForDaylightSaving(int64_t reference, int64_t& time) {
  if (InDaylightSaving(reference) && !InDaylightSaving(time)) {
    time += 3600;
    return true;
  }
  return false;
}

// fetch_add answers the old value, hence the + 1. Relaxed order is enough, as the counter guards
// no other data.
int64_t NewUniqueId() { return g_uniqueId.fetch_add(1, std::memory_order_relaxed) + 1; }

int64_t AllocateOperationID() { return g_operationId.fetch_add(1, std::memory_order_relaxed) + 1; }
