#include "foundation/files/KFileFinder.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "foundation/files/KFileFinderCallbacks.h"
#include "foundation/port/KestrelLog.h"

namespace {

void FillFromStatus(const struct stat& st, KFoundFile& found) {
  found.fileAttributes = int64_t(st.st_mode);
  found.nLinks = st.st_nlink > nlink_t(INT32_MAX) ? INT32_MAX : int32_t(st.st_nlink);
  found.deviceID = int64_t(st.st_dev);
  found.deviceFileID = int64_t(st.st_ino);
  found.fileSize = int64_t(st.st_size);
  found.modifiedTime = int64_t(st.st_mtime);
  found.createTime = found.modifiedTime;
  found.lastAccessTime = int64_t(st.st_atime);
}

bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

}  // namespace

bool GetFileInfo(const char* path, KFoundFile& found) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return false;
  FillFromStatus(st, found);
  return true;
}

KFileFinder::KFileFinder() = default;

KFileFinder::~KFileFinder() { Close(); }

void KFileFinder::Reset() {
  Close();
  wantFolders_ = wantLinks_ = wantOthers_ = false;
  foldersOnly_ = false;
  found_.Clear();
}

void KFileFinder::Close() {
  if (dir_) {
    closedir(dir_);
    dir_ = nullptr;
  }
}

void KFileFinder::Begin(const char* folder, const char* pattern, bool wantFolders, bool wantLinks, bool wantOthers) {
  folder_ = folder ? folder : "";
  if (!folder_.EndsWith('/')) folder_ += '/';
  pattern_ = pattern ? pattern : "";
  matchAll_ = pattern_ == "*";
  Close();
  wantFolders_ = wantFolders;
  wantLinks_ = wantLinks;
  wantOthers_ = wantOthers;
  foldersOnly_ = false;
}

bool KFileFinder::Open(int atFd, const char* path, bool noFollow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  const int fd = openat(atFd, path, flags);
  if (fd < 0) return false;
  dir_ = fdopendir(fd);
  if (!dir_) {
    ::close(fd);
    return false;
  }
  return true;
}

KFoundFile* KFileFinder::FindFirst(const char* folder, const char* pattern, bool wantFolders, bool wantLinks,
                                   bool wantOthers) {
  Begin(folder, pattern, wantFolders, wantLinks, wantOthers);
  if (!Open(AT_FDCWD, folder && *folder ? folder : "/", false)) return nullptr;
  return FindNext();
}

// True when the directory entry's own type already tells that it is not wanted, so its
// status need not be read.
bool KFileFinder::SkippedByType(unsigned char type) const {
  switch (type) {
    case DT_UNKNOWN:
      return false;
    case DT_DIR:
      return !wantFolders_;
    case DT_REG:
      return foldersOnly_;
    case DT_LNK:
      return !wantLinks_ || foldersOnly_;
    default:
      return !wantOthers_ || foldersOnly_;
  }
}

KFoundFile* KFileFinder::FindNext() {
  if (!dir_) return nullptr;
  const int fd = dirfd(dir_);
  while (const struct dirent* entry = readdir(dir_)) {
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    const size_t length = std::strlen(name);
    if (length > KFoundFile::kMaxNameLength) continue;
    if (!matchAll_ && fnmatch(pattern_.c_str(), name, FNM_PATHNAME) != 0) continue;
    if (SkippedByType(entry->d_type)) continue;

    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      KD_LOG(3, "Unable to acquire attributes from file: %s", folder_ + name);
      continue;
    }
    const mode_t type = st.st_mode & S_IFMT;
    if (type == S_IFDIR ? !wantFolders_ : type == S_IFLNK ? !wantLinks_ : type != S_IFREG && !wantOthers_) continue;
    std::memcpy(found_.fileName, name, length + 1);
    FillFromStatus(st, found_);
    return &found_;
  }
  Close();
  return nullptr;
}

bool KFileFinder::Walk(KFileFinderCallbacks& callbacks, const char* folder, bool wantFolders, bool wantLinks,
                       bool wantOthers, bool twoPasses, int depth) {
  return WalkFolder(callbacks, CStr(folder ? folder : ""), AT_FDCWD, nullptr, wantFolders, wantLinks, wantOthers,
                    twoPasses, depth);
}

// Lists folder, which is opened as given when leaf is null and otherwise as the entry
// leaf of the folder open at parentFd, never through a symbolic link.
bool KFileFinder::WalkFolder(KFileFinderCallbacks& callbacks, const CStr& folder, int parentFd, const char* leaf,
                             bool wantFolders, bool wantLinks, bool wantOthers, bool twoPasses, int depth) {
  bool stop = false;
  const int passes = twoPasses ? 2 : 1;
  for (int pass = 0; pass < passes && !stop; pass++) {
    const bool first = pass == 0;
    const bool last = pass == passes - 1;
    Begin(folder.c_str(), "*", wantFolders, wantLinks, wantOthers);
    foldersOnly_ = !first;
    const bool opened =
        leaf ? Open(parentFd, leaf, true) : Open(AT_FDCWD, folder.IsEmpty() ? "/" : folder.c_str(), false);
    if (!opened) continue;

    for (KFoundFile* entry = FindNext(); entry; entry = stop ? nullptr : FindNext()) {
      if (!entry->IsDirectory()) {
        if (first) callbacks.FileFound(folder, *entry, stop);
        continue;
      }
      if (first) callbacks.DirectoryFound(folder, *entry, stop);
      if (!last || stop) continue;
      const bool descend = callbacks.ShouldDescend(folder, *entry, stop);
      if (!descend || stop) continue;

      CStr child(folder, folder.Length() + unsigned(std::strlen(entry->fileName)) + 1);
      if (!child.EndsWith('/')) child += '/';
      child += entry->fileName;
      if (!descent_) descent_ = std::make_unique<KFileFinder>();
      if (!descent_->WalkFolder(callbacks, child, dirfd(dir_), entry->fileName, true, wantLinks, wantOthers, twoPasses,
                                depth + 1))
        stop = true;
    }
  }
  if (descent_) descent_->Close();
  Close();
  return !stop;
}
