#include "foundation/port/KestrelFileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "foundation/base/CStr.h"

namespace {

FileReplaceFaultHook& FaultHook() {
  static FileReplaceFaultHook hook;
  return hook;
}

// False when the test hook makes this step fail.
bool StepGoesAhead(FileReplaceStep step, const char* path) {
  const FileReplaceFaultHook& hook = FaultHook();
  if (!hook || hook(step, path)) return true;
  errno = EIO;
  return false;
}

bool WriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += w;
    n -= size_t(w);
  }
  return true;
}

// Flushes the folder that holds path, so the rename itself survives a crash.
void SyncParentFolder(const char* path) {
  CStr folder(path);
  const unsigned slash = folder.ReverseFind('/');
  if (slash == CStr::npos)
    folder = ".";
  else
    folder.Truncate(slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void SetFileReplaceFaultHook(FileReplaceFaultHook hook) { FaultHook() = std::move(hook); }

bool ReplaceFileContents(const char* path, std::string_view bytes, int mode) {
  if (!path || !*path) return false;
  static std::atomic<unsigned> counter{0};
  struct stat old;
  const bool existed = ::stat(path, &old) == 0;
  CStr temp;
  int fd = -1;
  // A secret file never exists with wider bits, not even for a moment.
  const mode_t createMode = mode == kKeepFileMode ? 0666 : (mode_t(mode) & 0600);
  if (!StepGoesAhead(FileReplaceStep::kCreate, path)) return false;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    temp = CStr::Format("%s.%d.%u.tmp", path, int(::getpid()), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  if (mode != kKeepFileMode)
    ok = ::fchmod(fd, mode_t(mode) & 07777) == 0;
  else if (existed)
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && StepGoesAhead(FileReplaceStep::kWrite, path) && WriteAll(fd, bytes.data(), bytes.size());
  ok = ok && StepGoesAhead(FileReplaceStep::kSync, path) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  ok = ok && closed && StepGoesAhead(FileReplaceStep::kClose, path);
  if (ok && StepGoesAhead(FileReplaceStep::kRename, path) && ::rename(temp.c_str(), path) == 0) {
    SyncParentFolder(path);
    return true;
  }
  ::unlink(temp.c_str());
  return false;
}
