// Replacing a file's whole contents so that the old contents stay until the new ones are
// safely on disk: a new file beside the old one, written, flushed, renamed over it, and
// the folder flushed. The new file is created without following links; a link standing
// at the path is replaced, never written through. Any thread may call this; writers of
// the same path race as renames do (the last rename wins, nobody sees a partial file).
#pragma once

#include <functional>
#include <string_view>

// Keeps the permission bits of the file being replaced.
constexpr int kKeepFileMode = -1;

// Writes bytes as the new contents of path. mode gives the new file's permission bits
// (0600 for files holding secrets); kKeepFileMode keeps those of an existing file and
// gives a new one 0666 less the umask. False on any failure, with errno saying why; the
// old file is then untouched and no temporary file is left behind.
bool ReplaceFileContents(const char* path, std::string_view bytes, int mode = kKeepFileMode);

// The same with everything that can still be read from an open file as the new
// contents and mode's permission bits (no wider bits than the owner's before the copy is
// complete). 0, or the system's error number.
int CopyIntoPlace(int sourceFd, const char* destination, int mode);

// The steps of a replacement, in their order.
enum class FileReplaceStep { kCreate, kWrite, kSync, kClose, kRename };

// Tests: asked before each step of every replacement with the path being replaced;
// false makes that step fail as its system call would (the replacement cleans up and
// answers false). Empty: none. Set only while no replacement runs.
using FileReplaceFaultHook = std::function<bool(FileReplaceStep step, const char* path)>;
void SetFileReplaceFaultHook(FileReplaceFaultHook hook);
