// The parts of the version archive that do not need a disk (docs/format-2.0.md, "Archived
// versions"): the list of the most recent archive steps, which gives a file's "._"
// companion the archive time of the file itself and keeps one version from being
// archived twice, and the order of archive listings. KestrelDiskBase's archive
// operations (disk/base/KestrelDiskArchive.cpp) use them.
//
// RecentArchiveList: any thread; its own lock. The functions are pure.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "foundation/base/CStr.h"

struct DirectoryEntry;

// The path without the "._" in front of its last component, and whether it had one.
CStr SplitAppleDoublePath(const char* path, bool& isAppleDouble);

// Files before directories; directories by path; files by the name they archive ("._"
// kept), then the newest archive time first. A file whose leaf is no archive name throws
// "xAssertFailed" "isArchive".
int CompareArchiveEntries(const DirectoryEntry* a, const DirectoryEntry* b);

class RecentArchiveList {
 public:
  static constexpr size_t kCapacity = 11;

  // The archive time for the current version of path (its "._" taken off) archived now:
  // the time of its other half when that was archived recently and is not paired yet
  // (paired is then set), 0 when this very version (a non-zero versionKey) was archived
  // recently, else now.
  uint64_t ChooseArchiveTime(const char* path, int64_t versionKey, uint64_t now, bool& paired);
  // Records a finished archive step, newest first; the oldest goes beyond kCapacity.
  void Remember(const char* path, int64_t versionKey, uint64_t archiveTime, bool paired);

 private:
  struct Step {
    CStr name;  // the path without "._"
    bool isAppleDouble = false;
    uint64_t archiveTime = 0;
    int64_t versionKey = 0;  // modification time of the archived version; 0: unknown
    bool paired = false;     // the other half has taken over its archive time
  };

  std::mutex lock_;
  std::deque<Step> steps_;  // newest first; guarded by lock_
};
