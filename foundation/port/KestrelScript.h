// Running a user's script file for a backup job (pre-backup, post-backup, failure). The
// file itself is executed, never a shell command line, and only when nobody but root or
// this process's user could have put it there: a regular, executable file owned by root
// or by this process's user, writable by no one else, in a folder that no one else can
// change (or one with the sticky bit). It runs with the service's environment, standard
// input from /dev/null, in a process group of its own, and is killed with that group
// when it runs past its time limit.
// Any thread may call these.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

// Seconds a backup script may run ("3600"); 0 or less: no limit.
extern KestrelSetting backupScriptTimeLimitSetting;

// Milliseconds of some clock that only moves forward (the caller's waits' clock).
using ScriptClock = std::function<int64_t()>;

// Runs the file and waits for it; the time limit is measured on clock (empty: the steady
// clock). Answers its exit status, or -1 when it ended by a signal or was killed at the
// limit. A missing file throws xFileNotFound; a file that may not run xAccessDenied
// ("Script %s must be owned by root or by the service's user and writable by no one
// else"); a failed start xFileOpenFailed.
int RunScriptFile(const char* path, int timeLimitSeconds, const ScriptClock& clock = {});
