#include "foundation/port/KestrelPrivilegedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int SystemChangeOwner(const char* path, uid_t uid, gid_t gid) { return ::lchown(path, uid, gid); }

int SystemChangeMode(const char* path, unsigned mode) {
  return ::fchmodat(AT_FDCWD, path, mode_t(mode) & 07777, AT_SYMLINK_NOFOLLOW);
}

int SystemMakeFolder(const char* path, unsigned mode) { return ::mkdir(path, mode_t(mode) & 07777); }

std::atomic<int (*)(const char*, uid_t, gid_t)> g_changeOwner{SystemChangeOwner};
std::atomic<int (*)(const char*, unsigned)> g_changeMode{SystemChangeMode};
std::atomic<int (*)(const char*, unsigned)> g_makeFolder{SystemMakeFolder};

void Fill(const struct stat& st, LinkStatus& status) {
  status.isFolder = S_ISDIR(st.st_mode);
  status.isRegular = S_ISREG(st.st_mode);
  status.isLink = S_ISLNK(st.st_mode);
  status.uid = st.st_uid;
  status.gid = st.st_gid;
  status.mode = unsigned(st.st_mode & 07777);
  status.size = int64_t(st.st_size);
  status.device = uint64_t(st.st_dev);
  status.inode = uint64_t(st.st_ino);
}

int Result(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

int GetLinkStatus(const char* path, LinkStatus& status) {
  status = LinkStatus();
  if (!path) return EINVAL;
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  Fill(st, status);
  return 0;
}

int OpenForReadingNoFollow(const char* path, int& fd, LinkStatus& status) {
  fd = -1;
  status = LinkStatus();
  if (!path) return EINVAL;
  const int opened = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (opened < 0) return errno;
  struct stat st;
  if (::fstat(opened, &st) != 0) {
    const int error = errno;
    ::close(opened);
    return error;
  }
  Fill(st, status);
  // Opened without blocking (a FIFO would wait for a writer); reads block again.
  ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  fd = opened;
  return 0;
}

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid) { return Result(g_changeOwner.load()(path, uid, gid)); }

int ChangeMode(const char* path, unsigned mode) { return Result(g_changeMode.load()(path, mode)); }

int MakeFolder(const char* path, unsigned mode) { return Result(g_makeFolder.load()(path, mode)); }

int RemoveFile(const char* path) { return Result(::unlink(path)); }

void SetFileChangeCalls(const FileChangeCalls& calls) {
  g_changeOwner.store(calls.changeOwner ? calls.changeOwner : SystemChangeOwner);
  g_changeMode.store(calls.changeMode ? calls.changeMode : SystemChangeMode);
  g_makeFolder.store(calls.makeFolder ? calls.makeFolder : SystemMakeFolder);
}
