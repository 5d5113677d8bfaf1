// KFileAccess answers found-file records with the file finder's own status reading; the
// record lives in this library, above the port layer.
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KFileAccess.h"

bool KFileAccess::GetFileInfo(const char* path, KFoundFile& found) { return ::GetFileInfo(path, found); }
