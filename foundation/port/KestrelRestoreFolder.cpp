#include "foundation/port/KestrelRestoreFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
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

}  // namespace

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
  int fd = open(rootPath.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && create) {
    CreateDirectoryTree(rootPath.c_str());
    fd = open(rootPath.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Cannot open the folder %s: %s (%d)", rootPath, SystemErrorText(error), error);
  }
  CStr path = rootPath;
  while (path.Length() > 1 && path.EndsWith('/')) path.DeleteRight(1);

  std::string_view rest(relative ? relative : "");
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Every name is checked before anything is made.
  for (std::string_view check = rest; !check.empty();) {
    const size_t slash = check.find('/');
    const std::string_view component = check.substr(0, slash);
    if (!IsPlainFileName(component.data(), component.size())) {
      close(fd);
      KD_THROW(xInvalidPath, "Refusing the folder name \"%s\" in %s", CStr(component), CStr(rest));
    }
    check = slash == std::string_view::npos ? std::string_view() : check.substr(slash + 1);
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const CStr name(component);
    path = JoinPath(path.c_str(), name.c_str());
    int next = openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        close(fd);
        KD_THROW(xFileOpenFailed, "Cannot create the folder %s: %s (%d)", path, SystemErrorText(error), error);
      }
      next = openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (next < 0) {
      const int error = errno;
      close(fd);
      // O_NOFOLLOW answers ELOOP for a link, O_DIRECTORY ENOTDIR for anything not a folder.
      if (error == ELOOP || error == ENOTDIR)
        KD_THROW(xInvalidDirectory, "Not restoring through %s: it is a %s, not a folder", path,
                 error == ELOOP ? "symbolic link" : "file");
      KD_THROW(xFileOpenFailed, "Cannot open the folder %s: %s (%d)", path, SystemErrorText(error), error);
    }
    close(fd);
    fd = next;
  }
  fd_ = fd;
  path_ = path;
}

CStr KRestoreFolder::PathOf(const char* name) const { return JoinPath(path_.c_str(), name); }

KRestoreFolder::Kind KRestoreFolder::KindOf(const char* name) const {
  struct stat st;
  if (fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kNone;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

bool KRestoreFolder::Identity(const char* name, dev_t& device, ino_t& inode) const {
  struct stat st;
  if (fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

int KRestoreFolder::Rename(const char* from, const char* to) {
  if (const int error = InjectedFault(RestoreFolderStep::kRename, path_, to)) return error;
  return renameat(fd_, from, fd_, to) == 0 ? 0 : errno;
}

int KRestoreFolder::Link(const char* existingPath, const char* name) {
  return linkat(AT_FDCWD, existingPath, fd_, name, 0) == 0 ? 0 : errno;
}

int KRestoreFolder::Remove(const char* name, bool folder) {
  return unlinkat(fd_, name, folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int KRestoreFolder::MakeFolder(const char* name) { return mkdirat(fd_, name, 0777) == 0 ? 0 : errno; }

int KRestoreFolder::SetMode(const char* name, mode_t mode) {
  return fchmodat(fd_, name, mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int KRestoreFolder::CreateFile(const char* name, mode_t mode) {
  if (const int error = InjectedFault(RestoreFolderStep::kCreate, path_, name)) {
    errno = error;
    return -1;
  }
  return openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int KRestoreFolder::OpenEntry(const char* name, int flags) { return openat(fd_, name, flags | O_NOFOLLOW | O_CLOEXEC); }

int KRestoreFolder::SetOwner(const char* name, uid_t uid, gid_t gid) {
  return fchownat(fd_, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int KRestoreFolder::SetTimes(const char* name, int64_t time) {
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
  if (flush && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}
