// Thread creation for every thread the system starts itself. Any thread may call it.
#pragma once

#include <pthread.h>

#include <cstdint>

// Entry of a thread: one argument, a pointer-sized result.
using KThreadEntry = intptr_t (*)(void*);

// Starts a thread running entry(argument) under the name (kept with the thread's start
// record for its messages). A KDException escaping the entry is logged with "Error" at
// debug level 2 and above, any other exception with a line; the thread then ends with
// result 0. OpenSSL's per-thread state is freed when the thread ends. attributes may be
// null. Answers pthread_create's result (0 on success); the caller joins or detaches.
int CreateNamedThread(const char* name, pthread_t* handle, const pthread_attr_t* attributes, KThreadEntry entry,
                      void* argument);

// The CPUs the calling thread may run on (its affinity mask, which new threads inherit and
// which `taskset` sets for a whole process), at least 1; the machine's count when the mask
// cannot be read. Pools size themselves from it, not from the cores the machine has.
int UsableCpuCount();

// Lowers the calling thread's scheduling priority by steps nice levels (no lower than the
// lowest), for helpers whose bulk work should not take the cores from the thread that
// feeds them. False when the system refused.
bool LowerCurrentThreadPriority(int steps);

// Makes every CreateNamedThread fail with that error number without starting a thread
// (0: normal again). For tests of the failure paths.
void SetThreadCreationFailure(int error);
