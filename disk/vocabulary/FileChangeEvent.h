// FileChangeEvent: the notice an online disk sends its observers (the folder sync, its
// file-system monitors, the publisher of changes for other computers) after a path was
// created, changed, moved or deleted, and that the service builds for a change notice
// from another computer. A value, copied for every observer.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/threads/KObservable.h"

enum FileChangeKind : int {
  kChangeKindDirectory = 1,
  kChangeKindFile = 2,
};

enum FileChangeType : int {
  kChangeChanged = 1,  // written over, attributes set, or copied here
  kChangeDeleted = 2,
  kChangeMoved = 3,
  kChangeCreated = 4,
};

enum FileChangeSource : int {
  kChangeSourceLocal = 1,   // an operation of this disk in this service
  kChangeSourceRemote = 2,  // a change notice about another computer
};

struct FileChangeEvent {
  FileChangeEvent(const char* changedPath, int changeKind, int changeType, int changeSource)
      : path(changedPath ? changedPath : ""), kind(changeKind), change(changeType), source(changeSource) {}

  CStr path;     // for a copy or move, the destination
  int kind;      // FileChangeKind
  int change;    // FileChangeType
  int source;    // FileChangeSource
  CStr oldPath;  // the source of a copy or move; empty otherwise
};

// Observers register with the cookie the service chose (the disk's bucket id).
using FileChangeObserver = IObserver<FileChangeEvent, int>;
using FileChangeObservable = KObservable<FileChangeEvent, int, 0>;
