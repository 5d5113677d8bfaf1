/*
 * A restore's note is written by the constructor and unlinked by the destructor, so one whose
 * process is gone marks a restore that never finished. The sweep lists the notes, skips those of
 * live processes, and hands each remaining destination and owner to KRestoreFolder for cleaning.
 * The process id in the file name links the two halves.
 */
#include "foundation/port/KestrelRestoreNotes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"

namespace {

CStr NotesFolder() { return GetPreferencesFolder() + "restores/"; }

// The process id a note's name begins with; 0 when the name is no note's.
pid_t NoteProcess(const std::string& name) {
  char* end = nullptr;
  const long pid = std::strtol(name.c_str(), &end, 10);
  // "4711-3" gives 4711; "4711", "-5-1" and "x-1" all give 0.
  return end != name.c_str() && *end == '-' && pid > 0 ? pid_t(pid) : 0;
}

}  // namespace

RunningRestoreNote::RunningRestoreNote(const CStr& destination, const RestoreOwner& owner) {
  static std::atomic<unsigned> counter{0};
  const CStr folder = NotesFolder();
  CreateFolderTree(folder.c_str());
  const CStr path = CStr::Format("%s%d-%u", folder, int(getpid()), counter.fetch_add(1));
  const CStr text = (owner.IsSet() ? CStr::Format("%u:%u", unsigned(owner.uid), unsigned(owner.gid)) : CStr()) + "\n" +
                    destination + "\n";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write(fd, text.c_str(), text.Length()) == ssize_t(text.Length());
  if (fd >= 0) written = close(fd) == 0 && written;
  if (!written) {
    KD_LOG(3, "Unable to note the restore into %s in %s: %s", destination, path, SystemErrorText(errno));
    // Logged first, since unlink may change errno. Without a descriptor the file at this path is
    // not ours and stays; path_ stays empty, so the destructor removes nothing.
    if (fd >= 0) unlink(path.c_str());
    return;
  }
  path_ = path;
}

RunningRestoreNote::~RunningRestoreNote() {
  if (!path_.IsEmpty()) unlink(path_.c_str());
}

int RemoveTemporariesOfEndedRestores() {
  const CStr folder = NotesFolder();
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const struct dirent* entry = readdir(dir))
      if (NoteProcess(entry->d_name) != 0) names.emplace_back(entry->d_name);
    closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names) {
    // Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone
    // counts as ended.
    const pid_t pid = NoteProcess(name);
    // A restore that still runs keeps its note and its temporaries.
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    const CStr path = folder + name.c_str();
    std::string text;
    if (ReadWholeFileBytes(path.c_str(), text) == 0) {
      const size_t first = text.find('\n');
      // For "501:20\n/srv/a\n" first is 6 and second is 13, so the destination is the 6 bytes from
      // offset 7.
      const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
      if (second != std::string::npos && second > first + 1) {
        try {
          KRestoreFolder destination;
          destination.SetRestoreOwner(ParseRestoreOwner(CStr(std::string_view(text.data(), first))));
          destination.Open(std::string(text, first + 1, second - first - 1).c_str(), "", false);
          removed += destination.RemoveLeftTemporaries(pid, true);
        } catch (const KDException& e) {
          KD_REPORT(3, kReportWarning, e, "Unable to remove what an ended restore left");
        }
      }
    }
    // Also reached after a malformed note or a caught exception, so a note is tried once.
    unlink(path.c_str());
  }
  return removed;
}
