// CrossDiskCopy: a file or a folder tree of one online disk made at a path of another
// (a COPY or MOVE of the volume from one mapped disk to another). Folders are created
// with their times and attributes; each file is written through the destination's
// WriteFile (so through its write-back queue, when it has one) with its times and
// attributes, its bytes streamed from the source's ReadFile through a small bounded
// buffer: a reader thread per file pushes the blocks the source reads, the write pulls
// them. No file is ever held whole in memory.
//
// With a settle time, every change the destination may have queued is awaited
// (AwaitLastChange) before the next is asked, so that once Make returns, the whole copy
// stands on the destination's storage; a change still queued after that time ends the
// copy with a failure and sets NotInTime.
//
// Threads: one thread calls an object; each file's reader thread is joined before Make
// returns or throws.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/CStr.h"

class KestrelDiskAPI;
struct DirectoryEntry;

class CrossDiskCopy {
 public:
  // At most this many bytes of a file wait between its read and its write (one block of
  // the source more when a single block is larger).
  static constexpr int64_t kBufferedBytes = 4 << 20;

  // from, to: not owned, used from this object's thread and its reader threads.
  // settleMs: below 0, the destination's queued changes are not awaited.
  CrossDiskCopy(KestrelDiskAPI& from, KestrelDiskAPI& to, int settleMs);
  CrossDiskCopy(const CrossDiskCopy&) = delete;
  CrossDiskCopy& operator=(const CrossDiskCopy&) = delete;

  // Makes destination on the destination disk as entry (of the source disk): a file with
  // its bytes, a folder with its whole tree (members) or alone. The destination's parent
  // must exist and the destination must not. Throws the first failure: of the source's
  // read or listing, of the destination's change, of a queued change given up, a source
  // file whose size changed while it was read. What was made stays; the caller removes it.
  void Make(const DirectoryEntry& entry, const char* destination, bool members);

  // A change was still queued after the settle time (Make threw).
  bool NotInTime() const { return notInTime_; }

  // Asked before each folder and file and for each block written: true ends the copy
  // ("xOperationAborted"), as when a disk of it is being removed. Called on the object's
  // thread only.
  void SetStop(std::function<bool()> stop) { stop_ = std::move(stop); }

  // The times and attributes a copy keeps ("mtime", "ctime", "btime", "wattr", "mattr");
  // "mtime" from the entry's storage time when it has none. A checksum is the
  // destination's own to make.
  static CStr CarriedAttributes(const DirectoryEntry& entry);

 private:
  void MakeFile(const DirectoryEntry& entry, const char* destination);
  void MakeFolder(const DirectoryEntry& entry, const char* destination, bool members);
  // Waits for the destination's last change when settling.
  void Settle(const char* destination);
  // Throws when the stop asks for it.
  void StopIfAsked() const;

  KestrelDiskAPI& from_;
  KestrelDiskAPI& to_;
  const int settleMs_;
  bool notInTime_ = false;
  std::function<bool()> stop_;
};
