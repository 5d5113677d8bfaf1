// SetAsideReplace: replaces what stands at a path whole (a folder by a file, a file by a
// folder, a folder by a folder, never merged) without ever leaving the path empty of
// both: the new entry is made beside the old one under a hidden name, the old entry
// removed, the new one moved in. On a disk that queues changes each step is awaited, and
// what does not go through is undone (a moved source goes back, a copy goes).
//
// The replace is noted on the disk before it begins (KestrelDiskAPI::NoteSetAside) and
// the note ended once every step is carried out or queued with its own undo: a process
// that ends in the middle leaves the note, and the disk's next start finishes the
// replace or puts the new entry back (ResolveSetAside), so no entry stays hidden under
// its aside name. The notes' stored form: docs/write-back-queue.md.
//
// Threads: any; the disk's own rules apply.
#pragma once

#include <functional>

#include "disk/base/KestrelDiskAPI.h"
#include "foundation/base/CStr.h"

// The leaf of an entry set aside is this prefix and 16 hex digits.
constexpr const char* kSetAsidePrefix = ".kd-replacing-";

// How a replace ended.
enum class SetAsideEnd {
  kDone,     // the new entry stands at the path, the old one is gone
  kPending,  // the old entry's removal and the move-in are queued: they run later
  kBusy,     // the queue did not make the new entry in time: undone, nothing changed
  kFailed,   // a step failed: the old entry stands, the new one was undone
};

// The places a crash test stops a replace at (after each step), with the aside path.
enum class SetAsideStep {
  kNoted,        // the note is stored, nothing made
  kMade,         // the new entry is made aside (or queued)
  kSettled,      // ... and carried out
  kDeleteAsked,  // the old entry's removal is made (or queued)
  kDeleted,      // ... and carried out (or still queued: the move-in goes behind it)
  kMoveInAsked,  // the move-in is made (or queued with its undo)
  kEnded,        // the note is gone
};
using SetAsideHook = std::function<void(SetAsideStep step, const char* aside)>;

// Replaces the entry at destination (which exists) by what make makes at the path it is
// given: the copy or the moved source (origin: where a moved source goes back; null for
// a copy, which is deleted to undo it). waitMs: how long each queued step is awaited.
SetAsideEnd ReplaceSetAside(KestrelDiskAPI& disk, const CStr& destination,
                            const std::function<void(const char* at)>& make, const char* origin, int waitMs,
                            const SetAsideHook& hook = {});

// A note as stored in the cache database's keyvalues: the key names the aside path, the
// value where the entry goes and where it came from ("move <destination> <origin>" or
// "copy <destination>", each path URL-encoded).
struct SetAsideNote {
  CStr aside;
  CStr destination;
  CStr origin;
  bool hasOrigin = false;
};
constexpr const char* kSetAsideKeyPrefix = "setAside:";
CStr SetAsideKey(const char* aside);
CStr SetAsideValue(const char* destination, const char* origin);
// False for a key or value that is not a note's.
bool ParseSetAsideNote(const CStr& key, const CStr& value, SetAsideNote& note);

// What a disk's start does with a note an ended process left, on the disk as its
// changes show (a queue's view): an entry still aside moves in when nothing stands at
// its destination (the old entry went), else goes back to its origin (a copy is
// deleted). Answers what it did, for the log.
const char* ResolveSetAside(KestrelDiskAPI& disk, const SetAsideNote& note);
