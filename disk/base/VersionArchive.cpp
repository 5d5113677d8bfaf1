/*
 * Gives a file and its "._" companion one archive time and puts archive listings in order. Both
 * halves are filed under the path without "._", which is how ChooseArchiveTime finds the other
 * half among the steps that Remember recorded. The caller asks for the time first and calls
 * Remember afterwards, handing on the paired flag; each call locks on its own.
 */
#include "disk/base/VersionArchive.h"

#include <cstring>

#include "disk/vocabulary/ArchiveNames.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/base/KDException.h"

CStr SplitAppleDoublePath(const char* path, bool& isAppleDouble) {
  CStr result(path ? path : "");
  const unsigned slash = result.ReverseFind('/');
  const unsigned leaf = slash == CStr::npos ? 0 : slash + 1;
  // In "/a/._b" the leaf starts at 3, so two characters go there and "/a/b" is left; without a
  // slash the leaf starts at 0.
  isAppleDouble = result.Length() >= leaf + 2 && result[leaf] == '.' && result[leaf + 1] == '_';
  if (isAppleDouble) result.Delete(leaf, 2);
  return result;
}

int CompareArchiveEntries(const DirectoryEntry* a, const DirectoryEntry* b) {
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? 1 : -1;
  if (a->isDirectory) return std::strcmp(a->path, b->path);
  bool appleDoubleA = false, appleDoubleB = false;
  int64_t timeA = 0, timeB = 0;
  CStr nameA, nameB;
  if (!ParseArchiveFileName(a->LeafName(), appleDoubleA, timeA, &nameA) ||
      !ParseArchiveFileName(b->LeafName(), appleDoubleB, timeB, &nameB))
    KD_THROW(xAssertFailed, "isArchive");
  const int byName = std::strcmp(nameA.c_str(), nameB.c_str());
  if (byName != 0) return byName;
  if (timeA == timeB) return 0;
  return timeA > timeB ? -1 : 1;
}

uint64_t RecentArchiveList::ChooseArchiveTime(const char* path, int64_t versionKey, uint64_t now, bool& paired) {
  bool isAppleDouble = false;
  const CStr name = SplitAppleDoublePath(path, isAppleDouble);
  paired = false;
  std::lock_guard<std::mutex> guard(lock_);
  for (Step& step : steps_) {
    if (step.name != name) continue;
    if (step.isAppleDouble != isAppleDouble) {
      // The other half of the same file: the pair shares one archive time.
      if (!step.paired) {
        // Marked so that a later version of this half gets now instead of the same time again.
        step.paired = true;
        paired = true;
        return step.archiveTime;
      }
      return now;
    }
    if (versionKey != 0 && versionKey == step.versionKey) return 0;  // archived a moment ago
  }
  return now;
}

void RecentArchiveList::Remember(const char* path, int64_t versionKey, uint64_t archiveTime, bool paired) {
  Step step;
  step.name = SplitAppleDoublePath(path, step.isAppleDouble);
  step.versionKey = versionKey;
  step.archiveTime = archiveTime;
  // A step that took over a time starts out paired, so its other half cannot take that time once
  // more.
  step.paired = paired;
  std::lock_guard<std::mutex> guard(lock_);
  steps_.push_front(std::move(step));
  if (steps_.size() > kCapacity) steps_.pop_back();
}
