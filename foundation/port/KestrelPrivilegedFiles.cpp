/*
 * Wraps file calls so that they answer 0 or the error number, and walks a folder path to decide
 * whether this process may keep its files there. ChangeOwner, ChangeMode and MakeFolder go through
 * function pointers that SetFileChangeCalls swaps; the other calls go straight to the system.
 * PrepareOwnFolder moves from one open descriptor to the next, so a check and the step after it
 * concern the same folder even when names change meanwhile.
 */
#include "foundation/port/KestrelPrivilegedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// Must directly follow the call it judges, since any other call in between could overwrite errno.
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
    // close may change errno, so the cause is kept first.
    const int error = errno;
    ::close(opened);
    return error;
  }
  Fill(st, status);
  // Opened without blocking (a FIFO would wait for a writer); reads block again.
  ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  // Set only on success; after a failure fd is still -1 and CloseFile ignores it.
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
  // The three stores are separate steps, so a call made meanwhile could meet a mix of old and new
  // functions.
  g_changeOwner.store(calls.changeOwner ? calls.changeOwner : SystemChangeOwner);
  g_changeMode.store(calls.changeMode ? calls.changeMode : SystemChangeMode);
  g_makeFolder.store(calls.makeFolder ? calls.makeFolder : SystemMakeFolder);
}

std::string PrepareOwnFolder(const char* path) {
  const std::string text(path ? path : "");
  if (text.empty()) return "no folder is named";
  const bool absolute = text.front() == '/';
  std::vector<std::string> names;
  // Splits at each '/', dropping empty names and ".": "/var//lib/./x" gives var, lib and x. A find
  // without a hit is clipped to the text's size, which ends the loop after the last name.
  for (size_t at = 0; at <= text.size();) {
    const size_t slash = std::min(text.find('/', at), text.size());
    const std::string name = text.substr(at, slash - at);
    if (name == "..") return "\"..\" is not allowed in " + text;
    if (!name.empty() && name != ".") names.push_back(name);
    at = slash + 1;
  }
  const uid_t self = geteuid();
  int fd = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open ") + (absolute ? "/" : ".") + ": " + std::strerror(errno);
  // Refers to fd instead of copying it, so every return closes the folder open at that moment; the
  // loops close the ones they leave.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  std::string walked = absolute ? "" : ".";
  // Checks the open folder fd, reached as walked; the last one may not be writable by others at all.
  auto problem = [&](bool last) -> std::string {
    struct stat st;
    if (fstat(fd, &st) != 0) return walked + ": " + std::strerror(errno);
    const std::string shown = walked.empty() ? "/" : walked;
    // Root's folders on the way are as safe as the process's own.
    if (st.st_uid != self && (last || st.st_uid != 0))
      return shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " + std::to_string(self);
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A root-owned folder of mode 1777 passes on the way because of its sticky bit, but not as the
    // last one; 0775 fails in both places.
    if (othersWrite && (last || !(st.st_mode & S_ISVTX))) return shown + " may be written by its group or others";
    return "";
  };
  if (names.empty()) return problem(true);
  if (std::string p = problem(false); !p.empty()) return p;
  size_t i = 0;
  for (; i < names.size(); i++) {
    const int next = openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing name leads to creation. i then marks that name and fd its parent, and the
    // second loop goes on from both.
    if (next < 0 && errno == ENOENT) break;
    walked += "/" + names[i];
    if (next < 0) {
      const int error = errno;
      struct stat st;
      // A link may fail with the same ENOTDIR as a plain file, so the name is looked at once more
      // to word the answer.
      if (fstatat(fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return walked + " is a symbolic link";
      return walked + (error == ENOTDIR ? " is not a folder" : std::string(": ") + std::strerror(error));
    }
    close(fd);
    fd = next;
    if (std::string p = problem(i + 1 == names.size()); !p.empty()) return p;
  }
  for (; i < names.size(); i++) {
    walked += "/" + names[i];
    // A name that has appeared since the first loop fails here with EEXIST and is reported, not
    // adopted.
    if (mkdirat(fd, names[i].c_str(), 0700) != 0) return "cannot create " + walked + ": " + std::strerror(errno);
    const int next = openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return "cannot open " + walked + ": " + std::strerror(errno);
    close(fd);
    fd = next;
    // Made 0700 whatever the umask; what another put there meanwhile does not pass.
    if (fchmod(fd, 0700) != 0) return "cannot set the permissions of " + walked + ": " + std::strerror(errno);
    // The strict check applies to every folder made here, not just the last.
    if (std::string p = problem(true); !p.empty()) return p;
  }
  return "";
}
