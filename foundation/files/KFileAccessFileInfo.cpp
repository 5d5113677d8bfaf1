// KFileAccess answers found-file records with the file finder's own status reading; the
// record lives in this library, above the port layer.
#include <cerrno>

#include "foundation/files/KFileFinder.h"
#include "foundation/port/KFileAccess.h"

bool KFileAccess::GetFileInfo(const char* path, KFoundFile& found) { return ::GetFileInfo(path, found); }

bool KFileAccess::StatEntryAt(const KBackupFolder& folder, const char* name, KFoundFile& found) {
  if (!folder.IsOpen()) {
    errno = EBADF;
    return false;
  }
  return ::GetFileInfoAt(folder.Descriptor(), name, found);
}
