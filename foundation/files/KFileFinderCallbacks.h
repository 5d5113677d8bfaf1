// KFileFinderCallbacks: what a tree walk of KFileFinder reports to. The walk calls it on
// the walking thread only. Any callback may set stop to end the whole walk.
#pragma once

class CStr;
struct KFoundFile;

class KFileFinderCallbacks {
 public:
  virtual ~KFileFinderCallbacks() = default;

  // An entry of the folder that is not a folder (a plain file, or a link or special
  // file when those were asked for).
  virtual void FileFound(const CStr& folder, const KFoundFile& entry, bool& stop) = 0;
  // A subfolder, reported in the first listing of its folder.
  virtual void DirectoryFound(const CStr& folder, const KFoundFile& entry, bool& stop) = 0;
  // Whether the walk enters the subfolder; asked in the last listing of its folder.
  virtual bool ShouldDescend(const CStr& folder, const KFoundFile& entry, bool& stop) = 0;
};
