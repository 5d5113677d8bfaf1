/*
 * Runs the volume enumeration test and then the path check, and logs an outcome after each. Both
 * run even when the first one fails, because each result is stored before the two are combined. A
 * KDException thrown on the way ends the run, is reported and counts as a failure.
 */
#include "foundation/port/KestrelTestSuite.h"

#include <cstdlib>

#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelVolumes.h"

namespace {

// The sample paths: a home folder, a second volume, then fixed paths (some of them exist
// only on other systems, which the check must cope with).
KestrelStringArray SamplePaths() {
  KestrelStringArray paths;
  const char* home = std::getenv("HOME");
  // HOME counts only when it begins with "/"; an unset, empty or relative value falls back to
  // "/home/" plus the user name.
  paths.Add(home && home[0] == '/' ? CStr(home) : CStr("/home/") + GetCurrentUserName());
  paths.Add("/mnt/backup");
  for (const char* path : {"/Users/NoName", "/Volumes/test/BRONZESTICK", "/Volumes/test/BRONZESTICK/SyncTest", "/",
                           "/Users", "/tmp", "/DirX"})
    paths.Add(path);
  return paths;
}

void LogOutcome(bool ok, const char* test) {
  if (DebugLevel() > 0) {
    KScopedLock lock(LogMutex());
    LogMessage(ok ? "%s - Success\n\n" : "%s - Failed\n\n", test);
  }
}

}  // namespace

bool RunVolumeEnumerationTest() {
  KestrelStringArray volumes;
  if (!EnumerateMountedVolumes(volumes)) {
    LogMessage("[RunVolumeEnumerationTest] Error from EnumerateMountedVolumes()");
    return false;
  }
  for (int i = 0; i < volumes.Count(); i++) LogMessage("[RunVolumeEnumerationTest] Volume[%d]: %s", i, volumes.Get(i));
  return true;
}

bool RunPathChecker() {
  const KestrelStringArray paths = SamplePaths();
  for (int i = 0; i < paths.Count() && !paths.Get(i).IsEmpty(); i++) {
    // IsVolumeAvailable shortens its argument while walking up, so it gets a copy and the log line
    // below still shows the full sample path.
    CStr copy = paths.Get(i);
    const bool mounted = IsVolumeAvailable(copy);
    LogMessage("[RunPathChecker] Volume[%d]: %s -- Parent Volume is %s", i, paths.Get(i),
               mounted ? "MOUNTED" : "NOT MOUNTED");
  }
  // Whether a sample is mounted is only logged, so a missing volume does not fail the suite.
  return true;
}

bool RunTestSuite() {
  try {
    LogMessage("[RunTestSuite] Starting Test Suite\n\n");
    LogMessage("[RunTestSuite] TEST: RunVolumeEnumerationTest ...");
    const bool volumesOk = RunVolumeEnumerationTest();
    LogOutcome(volumesOk, "RunVolumeEnumerationTest");
    LogMessage("[RunTestSuite] TEST: RunPathChecker ...");
    const bool pathsOk = RunPathChecker();
    LogOutcome(pathsOk, "RunPathChecker");
    return volumesOk && pathsOk;
  } catch (KDException& e) {
    KD_REPORT(2, kReportError, e, "Exception during test");
    return false;
  }
}
