#include "foundation/port/KestrelFileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include "foundation/base/CStr.h"

namespace {

FileReplaceFaultHook& FaultHook() {
  static FileReplaceFaultHook hook;
  return hook;
}

// False, with errno EIO, when the test hook makes this step fail.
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

// A new file beside path (never through a link), created with createMode, then given
// mode (kKeepFileMode: left as created), filled by write, flushed and renamed over
// path. 0 or the first error number; on failure no temporary file is left behind.
int ReplaceWith(const char* path, mode_t createMode, int mode, const std::function<bool(int fd)>& write) {
  static std::atomic<unsigned> counter{0};
  CStr temp;
  int fd = -1;
  if (!StepGoesAhead(FileReplaceStep::kCreate, path)) return errno;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    temp = CStr::Format("%s.%d.%u.tmp", path, int(::getpid()), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int error = 0;
  errno = 0;
  if ((mode != kKeepFileMode && ::fchmod(fd, mode_t(mode) & 07777) != 0) ||
      !StepGoesAhead(FileReplaceStep::kWrite, path) || !write(fd) || !StepGoesAhead(FileReplaceStep::kSync, path) ||
      ::fsync(fd) != 0)
    error = errno ? errno : EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && !StepGoesAhead(FileReplaceStep::kClose, path)) error = errno;
  if (error == 0 && StepGoesAhead(FileReplaceStep::kRename, path) && ::rename(temp.c_str(), path) == 0) {
    SyncParentFolder(path);
    return 0;
  }
  if (error == 0) error = errno;
  ::unlink(temp.c_str());
  return error;
}

}  // namespace

void SetFileReplaceFaultHook(FileReplaceFaultHook hook) { FaultHook() = std::move(hook); }

bool ReplaceFileContents(const char* path, std::string_view bytes, int mode) {
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  struct stat old;
  const bool existed = ::stat(path, &old) == 0;
  // A secret file never exists with wider bits, not even for a moment.
  const mode_t createMode = mode == kKeepFileMode ? 0666 : (mode_t(mode) & 0600);
  const int finalMode = mode != kKeepFileMode ? mode : existed ? int(old.st_mode & 07777) : kKeepFileMode;
  const int error =
      ReplaceWith(path, createMode, finalMode, [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); });
  if (error != 0) errno = error;
  return error == 0;
}

int CopyIntoPlace(int sourceFd, const char* destination, int mode) {
  if (sourceFd < 0 || !destination || !*destination) return EINVAL;
  return ReplaceWith(destination, mode_t(mode) & 0700, mode & 07777, [sourceFd](int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(sourceFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!WriteAll(fd, buffer, size_t(n))) return false;
    }
  });
}
