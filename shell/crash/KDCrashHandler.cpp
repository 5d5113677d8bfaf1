/*
 * Writes the crash log in two phases. InstallCrashHandler runs in normal context and fills the
 * static folder and executable buffers; FatalSignalHandler later reads them inside the signal,
 * building its text in stack buffers with Append and AppendNumber instead of allocating.
 * GetCrashLogFolder is shared with the reporter, so writer and scanner agree on the place.
 */
#include "shell/crash/KDCrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "foundation/port/KestrelPaths.h"

namespace {

// Everything the handler needs is prepared before a signal can come: it only formats
// numbers into fixed buffers and writes.
char g_folder[4096];
char g_executable[4096];
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Returns the new length, so calls chain. Text that does not fit is cut, and one byte always stays
// free for the terminator.
size_t Append(char* buffer, size_t used, size_t size, const char* text) {
  while (*text && used + 1 < size) buffer[used++] = *text++;
  buffer[used] = 0;
  return used;
}

size_t AppendNumber(char* buffer, size_t used, size_t size, unsigned long long value, int base) {
  char digits[32];
  int n = 0;
  // The digits come out lowest first and are copied back reversed: 255 in base 16 yields 'f', 'f'.
  // Testing after the first pass makes zero print as "0".
  do {
    const int d = static_cast<int>(value % base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value && n < 32);
  while (n > 0 && used + 1 < size) buffer[used++] = digits[--n];
  buffer[used] = 0;
  return used;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "EXC_BAD_ACCESS (SIGSEGV)";
    case SIGBUS:
      return "EXC_BAD_ACCESS (SIGBUS)";
    case SIGILL:
      return "EXC_BAD_INSTRUCTION (SIGILL)";
    case SIGFPE:
      return "EXC_ARITHMETIC (SIGFPE)";
    case SIGABRT:
      return "EXC_CRASH (SIGABRT)";
    default:
      return "EXC_CRASH";
  }
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void FatalSignalHandler(int signal, siginfo_t* info, void*) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char path[4096 + 256];
  size_t p = Append(path, 0, sizeof path, g_folder);
  p = Append(path, p, sizeof path, kCrashDisplayName);
  p = Append(path, p, sizeof path, "_");
  p = AppendNumber(path, p, sizeof path, static_cast<unsigned long long>(now.tv_sec), 10);
  Append(path, p, sizeof path, ".crash");

  // O_EXCL refuses an existing name, so a second crash within the same second leaves the first log
  // intact; without a file the process still ends below.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    char text[8192];
    size_t t = Append(text, 0, sizeof text, "Process: ");
    t = Append(text, t, sizeof text, kCrashDisplayName);
    t = Append(text, t, sizeof text, " [");
    t = AppendNumber(text, t, sizeof text, static_cast<unsigned long long>(getpid()), 10);
    t = Append(text, t, sizeof text, "]\nPath: ");
    t = Append(text, t, sizeof text, g_executable);
    t = Append(text, t, sizeof text, "\nVersion: ");
    t = Append(text, t, sizeof text, kCrashReportVersion);
    t = Append(text, t, sizeof text, "\nDate/Time: ");
    t = AppendNumber(text, t, sizeof text, static_cast<unsigned long long>(now.tv_sec), 10);
    t = Append(text, t, sizeof text, "\nException Type: ");
    t = Append(text, t, sizeof text, SignalName(signal));
    t = Append(text, t, sizeof text, "\nException Codes: 0x");
    t = AppendNumber(text, t, sizeof text, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
    // ParseCrashLog stops at this line, so the stack frames after it are never taken for fields.
    t = Append(text, t, sizeof text, "\n\nThread 0: Crashed\n");
    // Written before the backtrace, so these facts are already in the file should walking a
    // damaged stack fault.
    WriteAll(fd, text, t);
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    fsync(fd);
    close(fd);
  }
  // Let the signal end the process as it would have.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // The signal is blocked while its handler runs, so the raised one stays pending and takes the
  // default action when the handler returns.
  raise(signal);
}

}  // namespace

CStr GetCrashLogFolder() {
  const CStr caches = GetUserCachesFolder();
  if (caches.IsEmpty()) return CStr();
  const CStr folder = caches + "CrashReporter/";
  CreateFolderTree(folder.c_str());
  return folder;
}

bool InstallCrashHandler() {
  const CStr folder = GetCrashLogFolder();
  // A length of 4096 or more is refused, so the strcpy below has room for the terminator.
  if (folder.IsEmpty() || folder.Length() >= sizeof g_folder) return false;
  std::strcpy(g_folder, folder.c_str());
  // readlink adds no terminator, hence the byte held back; on failure the path becomes empty.
  const ssize_t n = readlink("/proc/self/exe", g_executable, sizeof g_executable - 1);
  g_executable[n > 0 ? n : 0] = 0;
  // backtrace loads its unwinder on first use: not inside the handler.
  void* frame[1];
  backtrace(frame, 1);
  for (int s : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = FatalSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    if (sigaction(s, &action, nullptr) != 0) return false;
  }
  return true;
}
