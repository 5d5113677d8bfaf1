// Number and size texts, the clock in seconds and the process-wide id counters.
// Reentrant; any thread may call these (the counters are atomic).
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

// "1,234,567"; "0" for zero; an empty text for a negative number.
CStr FormatWithThousands(int64_t number);

// The word for a count: one for exactly 1, else many ("1 issue", "0 issues", "2 issues").
inline const char* CountWord(int64_t count, const char* one, const char* many) { return count == 1 ? one : many; }

// "1.50 TB", "2.00 GB", "3 MB", "4 KB" or "5 bytes": each unit once the size is strictly
// above one of it (1024 bytes is "1024 bytes"). Size 0 with emptyForZero gives "".
CStr FormatByteSize(int64_t size, bool emptyForZero);

// The system clock in seconds since 1970.
int64_t GetCurrentTime();

// Current time minus the given time.
int64_t SecondsSince(int64_t time);

// When the reference falls in daylight saving time and the time does not (local time),
// adds 3600 to the time and answers true.
bool AdjustForDaylightSaving(int64_t reference, int64_t& time);

// Process-wide ids: the first is 1, none repeats within the process.
// NewUniqueId: operation attempts (exceptionActivityID), jobs, tasks and log entries.
int64_t NewUniqueId();
// AllocateOperationID: operations in operation reports and the service's long tasks.
int64_t AllocateOperationID();
