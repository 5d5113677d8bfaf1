// Port layer: notes of the restores that run, so that the service at its next start
// removes what a restore cut short (its process killed, the power lost) left below its
// destination. A note is the file "restores/<pid>-<n>" in the per-machine preferences
// folder, 0600, of two lines: the restore's owner ("uid:gid", or empty for nobody in
// particular) and its destination folder. Any thread.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/port/KestrelRestoreFolder.h"

// Notes the restore for its lifetime; a note that cannot be written is logged and the
// restore goes on without one.
class RunningRestoreNote {
 public:
  RunningRestoreNote(const CStr& destination, const RestoreOwner& owner);
  ~RunningRestoreNote();
  RunningRestoreNote(const RunningRestoreNote&) = delete;
  RunningRestoreNote& operator=(const RunningRestoreNote&) = delete;

 private:
  CStr path_;
};

// For each note of a process that has ended: removes the temporaries of that process
// below its destination, with its owner's ids and never through a link
// (KRestoreFolder::RemoveLeftTemporaries), then the note. The service calls it at its
// start, holding its instance lock. Answers how many temporaries went.
int RemoveTemporariesOfEndedRestores();
