/*
 * Starts named pthreads and contains what their entries throw. CreateNamedThread passes a heap
 * record to ThreadTrampoline, which names the thread, runs the entry and turns an escaping
 * exception into a report and result 0. Two helpers count the usable CPUs and raise the calling
 * thread's nice value.
 */
#include "foundation/threads/KestrelThread.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {

std::atomic<int> g_creationFailure{0};

// Made by the starting thread, freed by the new one.
struct ThreadStartRecord {
  KThreadEntry entry;
  void* argument;
  CStr name;
};

void* ThreadTrampoline(void* p) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(p);
  // The kernel's name (top -H, perf, /proc/self/task) holds 15 bytes.
  char shortName[16] = {};
  // Copies at most 15 bytes into the zeroed array, so the name stays terminated;
  // pthread_setname_np refuses a longer one.
  std::strncpy(shortName, record->name.c_str(), sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
  intptr_t result = 0;
  try {
    result = record->entry(record->argument);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(2, kReportError, e, "Error");
    result = 0;
  } catch (const std::exception& e) {
    KD_LOG(2, "Thread %s ended by an unexpected exception: %s", record->name, e.what());
    result = 0;
  } catch (...) {
    KD_LOG(2, "Thread %s ended by an unexpected exception", record->name);
    result = 0;
  }
  OPENSSL_thread_stop();
  // Freed only now because the handlers above still read the name.
  delete record;
  return reinterpret_cast<void*>(result);
}

}  // namespace

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  // hardware_concurrency may answer 0 when the count is unknown, hence the floor of 1.
  return std::max(int(std::thread::hardware_concurrency()), 1);
}

bool LowerCurrentThreadPriority(int steps) {
  // On Linux the nice value belongs to the thread, named by its id.
  const id_t thread = id_t(syscall(SYS_gettid));
  // A nice value of -1 is valid, so only errno, cleared first, tells a failure apart.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return false;
  // From nice 15, 10 steps give 19, not 25; negative steps count as 0.
  return setpriority(PRIO_PROCESS, thread, std::min(current + std::max(steps, 0), 19)) == 0;
}

int CreateNamedThread(const char* name, pthread_t* handle, const pthread_attr_t* attributes, KThreadEntry entry,
                      void* argument) {
  if (const int failure = g_creationFailure.load(std::memory_order_relaxed)) return failure;
  ThreadStartRecord* record = new ThreadStartRecord{entry, argument, CStr(name)};
  const int rc = pthread_create(handle, attributes, ThreadTrampoline, record);
  // No thread started to free the record, so it is still owned here.
  if (rc != 0) delete record;
  return rc;
}

void SetThreadCreationFailure(int error) { g_creationFailure.store(error, std::memory_order_relaxed); }
