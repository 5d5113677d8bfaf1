#include "foundation/files/KFileFinder.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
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

// Failures that say nothing about the folder but that the walk cannot go on.
bool IsResourceError(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

// An entry of a folder read whole before its subfolders are walked.
struct KFileFinder::Listed {
  explicit Listed(const KFoundFile& f)
      : name(f.fileName),
        attributes(f.fileAttributes),
        size(f.fileSize),
        device(f.deviceID),
        inode(f.deviceFileID),
        modified(f.modifiedTime),
        accessed(f.lastAccessTime),
        links(f.nLinks) {}
  void CopyTo(KFoundFile& f) const {
    std::memcpy(f.fileName, name.c_str(), name.size() + 1);
    f.fileAttributes = attributes;
    f.fileSize = size;
    f.deviceID = device;
    f.deviceFileID = inode;
    f.modifiedTime = f.createTime = modified;
    f.lastAccessTime = accessed;
    f.nLinks = links;
  }

  std::string name;
  int64_t attributes, size, device, inode, modified, accessed;
  int32_t links;
};

KestrelSetting walkMaxOpenFoldersSetting("walkMaxOpenFolders", "32");

int KFileFinder::MaxOpenFolders() {
  const CStr text = walkMaxOpenFoldersSetting.Get();
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  return n > 0 && n <= INT_MAX && end && *end == 0 ? int(n) : 32;
}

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
  readError_ = 0;
}

bool KFileFinder::Open(int atFd, const char* path, bool noFollow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  const int fd = openat(atFd, path, flags);
  if (fd < 0) {
    lastError_ = errno;
    return false;
  }
  dir_ = fdopendir(fd);
  if (!dir_) {
    lastError_ = errno;
    ::close(fd);
    return false;
  }
  return true;
}

KFoundFile* KFileFinder::FindFirst(const char* folder, const char* pattern, bool wantFolders, bool wantLinks,
                                   bool wantOthers) {
  lastError_ = 0;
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
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(dir_);
    if (!entry) {
      // The end, or a folder that cannot be read on: what is left of it is missing.
      if (errno != 0) {
        lastError_ = readError_ = errno;
        KD_LOG(3, "Unable to read folder %s: %s", folder_, std::strerror(readError_));
      }
      break;
    }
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
  lastError_ = 0;
  maxOpenFolders_ = MaxOpenFolders();
  const CStr top(folder ? folder : "");
  return WalkFolder(callbacks, top, AT_FDCWD, top.IsEmpty() ? CStr("/") : top, nullptr, wantFolders, wantLinks,
                    wantOthers, twoPasses, depth, 0);
}

// Opens a folder of a walk: path relative to atFd, without following a link when the
// folder was listed (expected is its entry, which the folder opened must be).
bool KFileFinder::OpenForWalk(int atFd, const char* path, bool noFollow, const KFoundFile* expected,
                              const CStr& folder) {
  if (Open(atFd, path, noFollow)) {
    struct stat st;
    if (!expected || (fstat(dirfd(dir_), &st) == 0 && int64_t(st.st_dev) == expected->deviceID &&
                      int64_t(st.st_ino) == expected->deviceFileID))
      return true;
    Close();
    lastError_ = ESTALE;
    KD_LOG(3, "Skipped folder %s: it changed while it was walked", folder);
    return false;
  }
  const int error = lastError_;
  if (IsResourceError(error)) KD_THROW(xFileOpenFailed, "Unable to open folder %s: %s", folder, std::strerror(error));
  KD_LOG(3, "Skipped folder %s: %s", folder, std::strerror(error));
  return false;
}

// Lists folder (path relative to atFd) and walks below it. held counts the folders
// the walk holds open above this one: while the budget allows, this folder stays open
// as its subfolders are walked and they are opened from it; otherwise it is read whole
// and closed first, and they are opened by their path from atFd.
bool KFileFinder::WalkFolder(KFileFinderCallbacks& callbacks, const CStr& folder, int atFd, const CStr& path,
                             const KFoundFile* expected, bool wantFolders, bool wantLinks, bool wantOthers,
                             bool twoPasses, int depth, int held) {
  // Whatever way the walk leaves this level, its folders are closed.
  struct CloseOnExit {
    KFileFinder& finder;
    ~CloseOnExit() {
      if (finder.descent_) finder.descent_->Close();
      finder.Close();
    }
  } closeOnExit{*this};
  bool stop = false;
  const int passes = twoPasses ? 2 : 1;
  const bool hold = held + 1 < maxOpenFolders_;  // the deepest listing needs one more
  // The listed entry lives in the parent's enumerator, which the walk here may not touch.
  KFoundFile identity;
  if (expected) {
    identity.deviceID = expected->deviceID;
    identity.deviceFileID = expected->deviceFileID;
  }
  for (int pass = 0; pass < passes && !stop; pass++) {
    const bool first = pass == 0;
    const bool last = pass == passes - 1;
    Begin(folder.c_str(), "*", wantFolders, wantLinks, wantOthers);
    foldersOnly_ = !first;
    if (!OpenForWalk(atFd, path.c_str(), expected != nullptr, expected ? &identity : nullptr, folder)) break;
    if (hold) {
      for (KFoundFile* entry = FindNext(); entry; entry = stop ? nullptr : FindNext()) {
        if (!Visit(callbacks, folder, *entry, first, last, dirfd(dir_), CStr(entry->fileName), wantLinks, wantOthers,
                   twoPasses, depth, held + 1, stop))
          break;
      }
    } else {
      std::vector<Listed> entries;
      for (KFoundFile* entry = FindNext(); entry; entry = FindNext()) entries.emplace_back(*entry);
      Close();
      for (size_t i = 0; i < entries.size() && !stop && readError_ == 0; i++) {
        const Listed& listed = entries[i];
        listed.CopyTo(found_);
        CStr childPath(path);
        if (!childPath.EndsWith('/')) childPath += '/';
        childPath += listed.name.c_str();
        if (!Visit(callbacks, folder, found_, first, last, atFd, childPath, wantLinks, wantOthers, twoPasses, depth,
                   held, stop))
          break;
      }
    }
    // A listing cut short would leave entries out of a walk that answers complete.
    if (readError_ != 0) KD_THROW(xFileReadFailed, "Unable to read folder %s: %s", folder, std::strerror(readError_));
  }
  return !stop;
}

// Reports one entry of folder and, in the last listing, walks the subfolder it may be
// (opened as childPath from childAtFd). False once the walk is to end.
bool KFileFinder::Visit(KFileFinderCallbacks& callbacks, const CStr& folder, KFoundFile& entry, bool first, bool last,
                        int childAtFd, const CStr& childPath, bool wantLinks, bool wantOthers, bool twoPasses,
                        int depth, int held, bool& stop) {
  if (!entry.IsDirectory()) {
    if (first) callbacks.FileFound(folder, entry, stop);
    return !stop;
  }
  if (first) callbacks.DirectoryFound(folder, entry, stop);
  if (!last || stop) return !stop;
  const bool descend = callbacks.ShouldDescend(folder, entry, stop);
  if (!descend || stop) return !stop;

  CStr child(folder, folder.Length() + unsigned(std::strlen(entry.fileName)) + 1);
  if (!child.EndsWith('/')) child += '/';
  child += entry.fileName;
  if (!descent_) descent_ = std::make_unique<KFileFinder>();
  descent_->maxOpenFolders_ = maxOpenFolders_;
  const bool complete = descent_->WalkFolder(callbacks, child, childAtFd, childPath, &entry, true, wantLinks,
                                             wantOthers, twoPasses, depth + 1, held);
  if (descent_->lastError_ != 0) lastError_ = descent_->lastError_;  // a subfolder skipped
  if (!complete) stop = true;
  return !stop;
}
