// Files that a restore in this process is writing right now under names of its own beside
// their targets. They are half-written: a backup or sync that walks the same folders asks
// here and leaves them alone. Each writer registers its name before the file appears and
// unregisters it once the file is renamed into place or removed. Any thread may call these.
//
// Paths are compared as text after repeated and trailing '/' are dropped; a writer and a
// reader that name one file by different texts (relative, through a link) do not meet.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "foundation/base/CStr.h"

// A short name for a new entry that a restore writes beside its target: ".kdrestore-",
// the process id, '-' and a number counted up within the process (at most 29 bytes), so
// the entry can be created beside a target whose own name is as long as names may be.
// Not checked against the folder: the caller creates it exclusively or looks first.
CStr NewRestoreTemporaryName();
// The process id in the name of a restore temporary (".kdrestore-<pid>-<n>"), or 0 when
// the name is not one.
pid_t RestoreTemporaryProcess(const char* name);
// Whether name is a temporary of a restore whose process has ended (its process id names
// no running process), or, with pid, of that process whatever it is doing now: what such
// a restore left is half-written and nobody will finish it.
bool IsLeftRestoreTemporary(const char* name, pid_t pid = 0);

// Tests: told, just before a restore renames a finished entry from its temporary path to
// the name it keeps, of both paths; the entry can be examined then. Null removes it. Any
// thread; the observer runs on the restoring thread.
using RestorePlacementObserver = std::function<void(const char* temporary, const char* target)>;
void SetRestorePlacementObserver(RestorePlacementObserver observer);
void NotifyRestorePlacement(const char* temporary, const char* target);

// A path may be registered more than once (nested writers); it stays registered until it
// has been unregistered as often.
void RegisterRestoreTemporary(const char* path);
void UnregisterRestoreTemporary(const char* path);
bool IsRestoreTemporary(const char* path);
// The same for folder + '/' + name, without building the path while nothing is registered.
bool IsRestoreTemporary(const char* folder, const char* name);
// Paths registered now (tests).
int RestoreTemporaryCount();

// Registers a path for the guard's lifetime. Set replaces the registered path.
class ScopedRestoreTemporary {
 public:
  ScopedRestoreTemporary() = default;
  explicit ScopedRestoreTemporary(const char* path) { Set(path); }
  ~ScopedRestoreTemporary() { Clear(); }
  ScopedRestoreTemporary(const ScopedRestoreTemporary&) = delete;
  ScopedRestoreTemporary& operator=(const ScopedRestoreTemporary&) = delete;

  void Set(const char* path);
  void Clear();

 private:
  CStr path_;
  bool registered_ = false;
};
