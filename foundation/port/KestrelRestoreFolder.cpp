#include "foundation/port/KestrelRestoreFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/port/KestrelTrustedWalk.h"
#include "foundation/text/KestrelPathText.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

RestoreFolderFaultHook& FaultHook() {
  static RestoreFolderFaultHook hook;
  return hook;
}

// The error the test hook injects for the step, or 0.
int InjectedFault(RestoreFolderStep step, const CStr& folder, const char* name) {
  const RestoreFolderFaultHook& hook = FaultHook();
  if (!hook) return 0;
  return hook(step, *name ? JoinPath(folder.c_str(), name).c_str() : folder.c_str());
}

// The same for the flush of an open file, named by what its descriptor resolves to.
int InjectedSyncFault(int fd) {
  const RestoreFolderFaultHook& hook = FaultHook();
  if (!hook) return 0;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return hook(RestoreFolderStep::kSync, length > 0 ? std::string(target, size_t(length)).c_str() : link.c_str());
}

// The restore owner's ids for one step on the file system, so the kernel checks,
// creates and follows links as that user would; nothing when no owner is set (the
// thread's own ids). errno survives the way back.
class AsOwner {
 public:
  explicit AsOwner(const RestoreOwner& owner) {
    if (owner.IsSet()) guard_.emplace(FsIdentity{owner.uid, owner.gid, owner.groups});
  }
  ~AsOwner() {
    const int error = errno;
    guard_.reset();
    errno = error;
  }
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;

 private:
  std::optional<ScopedFsIdentity> guard_;
};

// A refusal for want of the owner's rights: what the owner may not do, in words.
[[noreturn]] void ThrowNotPermitted(const RestoreOwner& owner, const char* what, const CStr& path, int error) {
  KD_THROW(xAccessDenied, "Not restoring into %s: user %u, for whom the restore writes, may not %s there (%s)", path,
           unsigned(owner.uid), what, SystemErrorText(error));
}

bool IsPermissionError(int error) { return error == EACCES || error == EPERM; }

// A folder just made at name in parent opened, and given to the owner when one is set;
// EEXIST when what is there now is not the thread's own folder.
int OpenMadeFolder(int parent, const char* name, const RestoreOwner& owner) {
  const int fd = openat(parent, name, kFolderFlags | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != CurrentFsUid()) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  if (owner.IsSet() && (st.st_uid != owner.uid || st.st_gid != owner.gid) && fchown(fd, owner.uid, owner.gid) != 0)
    KD_LOG(3, "Unable to change owner of the new folder %s to uid=%d gid=%d.  errno=%d", name, int(owner.uid),
           int(owner.gid), errno);
  return fd;
}

// Opens the folder name of parent, never through a link; with create a missing one is
// made and given to the owner. -1 with errno set on failure.
int OpenOrMakeFolder(int parent, const char* name, bool create, mode_t mode, const RestoreOwner& owner, bool& made) {
  made = false;
  const int fd = openat(parent, name, kFolderFlags | O_NOFOLLOW);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (mkdirat(parent, name, mode) != 0) {
    if (errno != EEXIST) return -1;
    return openat(parent, name, kFolderFlags | O_NOFOLLOW);  // made by someone else meanwhile
  }
  made = true;
  return OpenMadeFolder(parent, name, owner);
}

[[noreturn]] void ThrowNotAFolder(int parent, const char* name, const CStr& path, int error) {
  // O_NOFOLLOW answers ELOOP for a link, O_DIRECTORY ENOTDIR for anything not a folder.
  struct stat st;
  const bool isLink = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  KD_THROW(xInvalidDirectory, "Not restoring through %s: it is a %s, not a folder", path,
           isLink ? "symbolic link" : "file");
  (void)error;
}

// The destination's folder opened by the trusted walk from "/" (or the working folder for a
// relative path), where the restore's owner's links count as trusted; missing folders are
// made with create.
int WalkToDestination(const CStr& root, bool create, const RestoreOwner& owner) {
  using Kind = TrustedWalkFailure::Kind;
  TrustedWalkFailure failure;
  const int fd = OpenFolderByTrustedWalk(root, owner.IsSet() ? owner.uid : uid_t(-1), failure,
                                         [create, &owner](int at, const char* name) {
                                           bool made = false;
                                           return OpenOrMakeFolder(at, name, create, 0777, owner, made);
                                         });
  if (fd >= 0) return fd;
  const CStr& walked = failure.walked;
  const int error = failure.error;
  switch (failure.kind) {
    case Kind::kForeignLink:
      KD_THROW(xInvalidDirectory,
               "Not restoring through %s: it is a symbolic link that a user other than the restore's owner "
               "could have placed",
               walked);
    case Kind::kUnfollowableLink:
      KD_THROW(xInvalidDirectory, "Not restoring through %s: its link cannot be followed", walked);
    case Kind::kNotAFolder:
      KD_THROW(xInvalidDirectory, "Not restoring through %s: it is a file, not a folder", walked);
    default:
      break;
  }
  if (walked.Equals("/") || walked.Equals("."))
    KD_THROW(xFileOpenFailed, "Cannot open the folder %s: %s (%d)", root, SystemErrorText(error), error);
  if (owner.IsSet() && IsPermissionError(error)) ThrowNotPermitted(owner, "open or create folders", walked, error);
  KD_THROW(xFileOpenFailed, "Cannot %s the folder %s: %s (%d)", error == ENOENT ? "open" : "open or create", walked,
           SystemErrorText(error), error);
}

// Folders opened by a restore of this process, by device, inode and birth time (a folder
// made anew under a number used before is another): a restore that ended without
// removing its temporaries ended with its process, so one look per folder and process
// finds what it left. Forgotten in whole past a bound.
bool FirstOpenInProcess(int fd) {
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) return true;
  const bool born = (sx.stx_mask & STATX_BTIME) != 0;
  const std::tuple<uint64_t, uint64_t, int64_t, uint32_t> key{(uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor,
                                                              sx.stx_ino, born ? sx.stx_btime.tv_sec : 0,
                                                              born ? sx.stx_btime.tv_nsec : 0};
  static std::mutex lock;
  static std::set<std::tuple<uint64_t, uint64_t, int64_t, uint32_t>> opened;  // guarded by lock
  std::lock_guard<std::mutex> guard(lock);
  if (opened.size() >= 65536) opened.clear();
  return opened.insert(key).second;
}

constexpr int kMaxSweepDepth = 256;

// Removes every entry of the folder open at fd (never through a link) with the thread's
// ids, then closes fd; false when something stayed.
bool EmptyFolder(int fd, int depth) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  bool emptied = true;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = depth > 0 ? openat(dirfd(dir), name.c_str(), kFolderFlags | O_NOFOLLOW) : -1;
      emptied =
          sub >= 0 && EmptyFolder(sub, depth - 1) && unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    } else {
      emptied = unlinkat(dirfd(dir), name.c_str(), 0) == 0 && emptied;
    }
  }
  closedir(dir);
  return emptied;
}

// Removes a temporary that a restore left in folder: a file, link or other entry with the
// owner's ids; a folder only when it is a restore's private folder (this thread's user's
// alone), emptied with the thread's ids first. True when it went.
bool RemoveLeftEntry(int folder, const char* name, const RestoreOwner& owner) {
  struct stat st, in;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || fstat(folder, &in) != 0) return false;
  // In a folder where only owners may remove entries, only what the restore's user made
  // (the kernel says the same for an owner; root would be let through).
  if ((in.st_mode & S_ISVTX) && st.st_uid != (owner.IsSet() ? owner.uid : CurrentFsUid())) return false;
  if (S_ISDIR(st.st_mode)) {
    if (st.st_uid != CurrentFsUid() || (st.st_mode & 077) != 0) return false;
    const int fd = openat(folder, name, kFolderFlags | O_NOFOLLOW);
    if (fd < 0 || !EmptyFolder(fd, kMaxSweepDepth)) return false;
    const AsOwner asOwner(owner);
    return unlinkat(folder, name, AT_REMOVEDIR) == 0;
  }
  const AsOwner asOwner(owner);
  return unlinkat(folder, name, 0) == 0;
}

// Removes the temporaries that ended restores (or the process pid) left in the folder open
// at fd and, with below, in the folders under it, reached with the owner's ids and never
// through a link. Answers how many went.
int SweepFolder(int fd, pid_t pid, bool below, const RestoreOwner& owner, int depth) {
  const int listed = openat(fd, ".", kFolderFlags);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (!dir) {
    if (listed >= 0) close(listed);
    return 0;
  }
  std::vector<std::string> left, folders;
  while (const struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (IsLeftRestoreTemporary(name, pid))
      left.emplace_back(name);
    else if (below && depth > 0 && entry->d_type == DT_DIR && std::strcmp(name, ".") != 0 &&
             std::strcmp(name, "..") != 0)
      folders.emplace_back(name);
    else if (below && depth > 0 && entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        folders.emplace_back(name);
    }
  }
  closedir(dir);
  int removed = 0;
  for (const std::string& name : left) removed += RemoveLeftEntry(fd, name.c_str(), owner) ? 1 : 0;
  for (const std::string& name : folders) {
    int sub = -1;
    {
      const AsOwner asOwner(owner);
      sub = openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (sub < 0) continue;
    removed += SweepFolder(sub, pid, true, owner, depth - 1);
    close(sub);
  }
  return removed;
}

}  // namespace

bool RestoreOwner::MayRead(uid_t ownerUid, gid_t ownerGid, mode_t mode) const {
  if (!IsSet() || uid == 0) return true;
  if (uid == ownerUid) return (mode & S_IRUSR) != 0;
  if (gid == ownerGid || std::find(groups.begin(), groups.end(), ownerGid) != groups.end())
    return (mode & S_IRGRP) != 0;
  return (mode & S_IROTH) != 0;
}

RestoreOwner ParseRestoreOwner(const CStr& text) {
  RestoreOwner owner;
  if (text.IsEmpty()) return owner;
  const std::string_view view = text.View();
  const size_t colon = view.find(':');
  auto number = [](std::string_view part, unsigned long& value) {
    if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    value = std::strtoul(std::string(part).c_str(), nullptr, 10);
    return value < 0xFFFFFFFFul;
  };
  unsigned long uid = 0, gid = 0;
  if (colon == std::string_view::npos || !number(view.substr(0, colon), uid) || !number(view.substr(colon + 1), gid))
    KD_THROW(xAssertFailed, "ownerStrings->Count() == 2");
  owner.uid = uid_t(uid);
  owner.gid = gid_t(gid);
  owner.groups = UserGroups(owner.uid, owner.gid);
  return owner;
}

void SetRestoreFolderFaultHook(RestoreFolderFaultHook hook) { FaultHook() = std::move(hook); }

bool IsPlainFileName(const char* name, size_t length) {
  if (!name || length == 0) return false;
  const std::string_view text(name, length);
  if (text == "." || text == "..") return false;
  return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

void KRestoreFolder::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_ = CStr();
}

void KRestoreFolder::Open(const char* root, const char* relative, bool create) {
  Close();
  const CStr rootPath(root ? root : "");
  if (rootPath.IsEmpty()) KD_THROW(xInvalidPath, "No folder to restore into");
  CStr path = rootPath;
  while (path.Length() > 1 && path.EndsWith('/')) path.DeleteRight(1);

  std::string_view rest(relative ? relative : "");
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Every name is checked before anything is made.
  for (std::string_view check = rest; !check.empty();) {
    const size_t slash = check.find('/');
    const std::string_view component = check.substr(0, slash);
    if (!IsPlainFileName(component.data(), component.size()))
      KD_THROW(xInvalidPath, "Refusing the folder name \"%s\" in %s", CStr(component), CStr(rest));
    check = slash == std::string_view::npos ? std::string_view() : check.substr(slash + 1);
  }
  std::optional<AsOwner> asOwner(std::in_place, owner_);
  int fd = WalkToDestination(rootPath, create, owner_);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const CStr name(component);
    path = JoinPath(path.c_str(), name.c_str());
    bool made = false;
    const int next = OpenOrMakeFolder(fd, name.c_str(), create, 0777, owner_, made);
    if (next < 0) {
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR) {
        const int parent = fd;
        struct Closer {
          int fd;
          ~Closer() { close(fd); }
        } closer{parent};
        ThrowNotAFolder(parent, name.c_str(), path, error);
      }
      close(fd);
      if (owner_.IsSet() && IsPermissionError(error)) ThrowNotPermitted(owner_, "open or create folders", path, error);
      KD_THROW(xFileOpenFailed, "Cannot %s the folder %s: %s (%d)", create ? "create" : "open", path,
               SystemErrorText(error), error);
    }
    close(fd);
    fd = next;
  }
  fd_ = fd;
  path_ = path;
  asOwner.reset();
  // What a restore that ended left here goes before this one writes, once per folder
  // and process.
  if (FirstOpenInProcess(fd_)) RemoveLeftTemporaries(0, false);
}

int KRestoreFolder::RemoveLeftTemporaries(pid_t pid, bool below) {
  const int removed = SweepFolder(fd_, pid, below, owner_, kMaxSweepDepth);
  if (removed > 0) KD_LOG(3, "Removed %d temporaries that an ended restore left in %s", removed, path_);
  return removed;
}

CStr KRestoreFolder::PathOf(const char* name) const { return JoinPath(path_.c_str(), name); }

KRestoreFolder::Kind KRestoreFolder::KindOf(const char* name) const {
  const AsOwner asOwner(owner_);
  struct stat st;
  if (fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kNone;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

bool KRestoreFolder::Identity(const char* name, dev_t& device, ino_t& inode) const {
  const AsOwner asOwner(owner_);
  struct stat st;
  if (fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

int KRestoreFolder::Rename(const char* from, const char* to) {
  if (const int error = InjectedFault(RestoreFolderStep::kRename, path_, to)) return error;
  const AsOwner asOwner(owner_);
  return renameat(fd_, from, fd_, to) == 0 ? 0 : errno;
}

int KRestoreFolder::RenameNoReplace(const char* from, const char* to) {
  if (const int error = InjectedFault(RestoreFolderStep::kRename, path_, to)) return error;
  const AsOwner asOwner(owner_);
  if (renameat2(fd_, from, fd_, to, RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // A file system without the flag: a second link never replaces anything.
  if (linkat(fd_, from, fd_, to, 0) != 0) return errno;
  unlinkat(fd_, from, 0);
  return 0;
}

int KRestoreFolder::Link(const char* existingPath, const char* name) {
  const AsOwner asOwner(owner_);
  return linkat(AT_FDCWD, existingPath, fd_, name, 0) == 0 ? 0 : errno;
}

int KRestoreFolder::LinkIdentical(const char* existingPath, dev_t device, ino_t inode, const char* name) {
  int source = -1;
  {
    const AsOwner asOwner(owner_);
    source = open(existingPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (source < 0) return errno;
  struct stat st;
  int error = 0;
  if (fstat(source, &st) != 0) {
    error = errno;
  } else if (st.st_dev != device || st.st_ino != inode || !S_ISREG(st.st_mode)) {
    error = ESTALE;
  } else {
    // The descriptor's entry in /proc names exactly the file checked.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", source);
    {
      const AsOwner asOwner(owner_);
      if (linkat(AT_FDCWD, self, fd_, name, AT_SYMLINK_FOLLOW) != 0) error = errno;
    }
    // The kernel lets a user link only files the user owns or may write (protected
    // hardlinks): a file restored with another owner than the user it is restored for
    // (its stored owner, say root) came back as a second file. The file is the very one
    // this restore wrote, so the link is made with this thread's own ids, where the user
    // may make entries (the check PlaceFrom makes).
    if (error == EPERM && owner_.IsSet() && OwnerMayWrite(name) == 0)
      error = linkat(AT_FDCWD, self, fd_, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  close(source);
  return error;
}

int KRestoreFolder::Remove(const char* name, bool folder) {
  const AsOwner asOwner(owner_);
  return unlinkat(fd_, name, folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int KRestoreFolder::MakeFolder(const char* name) {
  const AsOwner asOwner(owner_);
  return mkdirat(fd_, name, 0777) == 0 ? 0 : errno;
}

int KRestoreFolder::OpenFolder(const char* name, bool create, mode_t mode, bool& made) {
  const AsOwner asOwner(owner_);
  return OpenOrMakeFolder(fd_, name, create, mode, owner_, made);
}

int KRestoreFolder::MakePrivateFolder(CStr& name) {
  // Made with this thread's rights, so only where the restore's owner may make entries.
  if (const int error = OwnerMayWrite(nullptr)) {
    errno = error;
    return -1;
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    name = NewRestoreTemporaryName();
    if (mkdirat(fd_, name.c_str(), 0700) == 0) {
      const int fd = OpenMadeFolder(fd_, name.c_str(), RestoreOwner());
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 077) == 0) return fd;
      const int error = fd >= 0 ? EACCES : errno;
      if (fd >= 0) close(fd);
      errno = error;
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int KRestoreFolder::OwnerMayWrite(const char* name) const {
  if (!owner_.IsSet()) return 0;
  const AsOwner asOwner(owner_);
  // The kernel's check with the filesystem ids (AT_EACCESS), ACLs included; without the
  // call nothing is allowed.
  if (syscall(SYS_faccessat2, fd_, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno == ENOSYS ? EACCES : errno;
  struct stat folder, there;
  if (fstat(fd_, &folder) != 0) return errno;
  if (name && (folder.st_mode & S_ISVTX) && folder.st_uid != owner_.uid &&
      fstatat(fd_, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_uid != owner_.uid)
    return EPERM;
  return 0;
}

int KRestoreFolder::PlaceFrom(int fromFolder, const char* fromName, const char* name) {
  if (const int error = InjectedFault(RestoreFolderStep::kRename, path_, name)) return error;
  if (const int error = OwnerMayWrite(name)) return error;
  return renameat(fromFolder, fromName, fd_, name) == 0 ? 0 : errno;
}

int KRestoreFolder::SetMode(const char* name, mode_t mode) {
  const AsOwner asOwner(owner_);
  return fchmodat(fd_, name, mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int KRestoreFolder::CreateFile(const char* name, mode_t mode) {
  if (const int error = InjectedFault(RestoreFolderStep::kCreate, path_, name)) {
    errno = error;
    return -1;
  }
  const AsOwner asOwner(owner_);
  return openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int KRestoreFolder::OpenEntry(const char* name, int flags) {
  const AsOwner asOwner(owner_);
  return openat(fd_, name, flags | O_NOFOLLOW | O_CLOEXEC);
}

int KRestoreFolder::SetOwner(const char* name, uid_t uid, gid_t gid) {
  const AsOwner asOwner(owner_);
  return fchownat(fd_, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int KRestoreFolder::SetTimes(const char* name, int64_t time) {
  const AsOwner asOwner(owner_);
  struct timespec times[2];
  times[0].tv_sec = time_t(time);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return utimensat(fd_, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

size_t KRestoreFolder::Write(int fd, const void* data, size_t size) {
  if (const int error = InjectedFault(RestoreFolderStep::kWrite, path_, "")) {
    errno = error;
    return 0;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  return written;
}

int KRestoreFolder::CloseFile(int fd, bool flush) {
  int error = 0;
  if (flush) error = InjectedSyncFault(fd);
  if (flush && error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}
