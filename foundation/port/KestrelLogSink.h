// KestrelLogSink: where the debug log shows its lines and exception reports to people:
// the disk manager's events sink in the service (it queues them for the monitor) and the
// user-interface application in the monitor; the service's KestrelDiskManagerEvents
// extends it. The debug log calls it from any thread that logs, once
// that thread has let go of LogMutex; calls from several threads may overlap, so an
// implementation guards its own state. It may log (what it logs is delivered after it
// returns) and take its own locks.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

class KestrelLogSink {
 public:
  virtual ~KestrelLogSink() = default;

  // One finished debug line (with its line break).
  virtual void OnDebugPrint(const CStr& line) = 0;
  // An exception report: type 0 information, 1 warning, 2 error, and the caller's message.
  virtual void OnException(int type, const KDException& e, const CStr& message) = 0;
  // Withdraws the error messages posted with that exceptionActivityID.
  virtual void OnClearException(int activityId) = 0;
};
