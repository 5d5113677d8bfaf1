// Port layer: a folder below a restore's destination, held open. Names that come from
// outside (a backup vault's database) are walked one component at a time from the
// destination with openat and O_NOFOLLOW, so a link, whether restored, planted or already
// there, is never followed out of the destination; the entries of the folder are then
// placed, linked and removed relative to the open folder (renameat, linkat, unlinkat).
//
// One object belongs to one thread; it holds one descriptor while open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/base/CStr.h"

// True for a name that stands for exactly one entry of a folder: not empty, not "." or
// "..", without '/' and without a zero byte among its length bytes.
bool IsPlainFileName(const char* name, size_t length);
inline bool IsPlainFileName(const CStr& name) { return IsPlainFileName(name.c_str(), name.Length()); }

class KRestoreFolder {
 public:
  // What stands at a name, without following a link.
  enum class Kind { kNone, kFile, kFolder, kLink, kOther };

  KRestoreFolder() = default;
  ~KRestoreFolder() { Close(); }
  KRestoreFolder(const KRestoreFolder&) = delete;
  KRestoreFolder& operator=(const KRestoreFolder&) = delete;

  // Opens root (links in it are the user's own choice and followed; with create it is made
  // with its missing parents), then each component of relative ('/'-separated; separators
  // at its ends are ignored) without following links, making missing ones with create. A component that is not a plain
  // name throws xInvalidPath; a link or something other than a folder where a folder is needed, xInvalidDirectory; a
  // folder that cannot be opened or made, xFileOpenFailed. The object is closed on failure.
  void Open(const char* root, const char* relative, bool create);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The folder as text: root, then the components ("root/a/b").
  const CStr& Path() const { return path_; }
  CStr PathOf(const char* name) const;

  Kind KindOf(const char* name) const;
  // The entry's device and inode; false when it cannot be read (errno set).
  bool Identity(const char* name, dev_t& device, ino_t& inode) const;
  // These answer 0 or the system's error number.
  // renameat of from over to, both in this folder.
  int Rename(const char* from, const char* to);
  // A new name in this folder for the file at existingPath (linkat, not following it).
  int Link(const char* existingPath, const char* name);
  // unlinkat (an empty folder with folder set).
  int Remove(const char* name, bool folder = false);
  // mkdirat with all permission bits less the umask.
  int MakeFolder(const char* name);
  // fchmodat of a file (never through a link).
  int SetMode(const char* name, mode_t mode);
  // A new empty file of this folder, opened for writing: created exclusively, never
  // through a link, with mode less the umask. The descriptor belongs to the caller; -1
  // with errno set on failure.
  int CreateFile(const char* name, mode_t mode);
  // An existing entry of this folder opened with flags, never through a link (a link
  // answers ELOOP). The descriptor belongs to the caller; -1 with errno set on failure.
  int OpenEntry(const char* name, int flags);
  // fchownat of the entry itself (a link's own owner, never its target's).
  int SetOwner(const char* name, uid_t uid, gid_t gid);
  // Access and modification time (seconds since 1970) of the entry, never through a link.
  int SetTimes(const char* name, int64_t time);
  // Writes size bytes to a file of this folder opened by CreateFile, going on after short
  // writes; answers the bytes written (fewer when a write failed, errno set).
  size_t Write(int fd, const void* data, size_t size);
  // Closes a descriptor of CreateFile or OpenEntry, with flush after flushing the file to
  // the disk; 0 or the first error number.
  static int CloseFile(int fd, bool flush);

 private:
  int fd_ = -1;
  CStr path_;
};

// Tests: asked before every CreateFile, Write and Rename of any KRestoreFolder with the
// step and the path of the entry (for a rename, its target; for a write, the folder); an error number makes the
// step fail as its system call would, 0 lets it run. Empty: none. Set only while no
// restore runs.
enum class RestoreFolderStep { kCreate, kWrite, kRename };
using RestoreFolderFaultHook = std::function<int(RestoreFolderStep step, const char* path)>;
void SetRestoreFolderFaultHook(RestoreFolderFaultHook hook);
