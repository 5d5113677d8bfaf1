// Port layer: a folder below a restore's destination, held open. The destination is
// walked from "/" one component at a time, following only links that nobody but root or
// the restore's owner could have put there; the names below it, which come from outside
// (a backup vault's database), are walked with openat and O_NOFOLLOW, so a link, whether
// restored, planted or already there, is never followed out of the destination. The
// entries of the folder are then made, placed, linked and removed relative to the open
// folder (openat, mkdirat, renameat, linkat, unlinkat), so a link planted after a check
// cannot redirect a write. With a restore owner set, every one of these steps (the walk
// included) runs with that user's filesystem ids: the kernel lets the restore create,
// replace and follow only what that user could, so a link of the owner's own leads
// nowhere the owner could not write.
//
// One object belongs to one thread; it holds one descriptor while open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/base/CStr.h"

// Whom a restore writes for: the ids what it makes locally takes, with the groups that
// decide what that user may read.
struct RestoreOwner {
  uid_t uid = uid_t(-1);  // uid_t(-1): nobody in particular (the process's own ids)
  gid_t gid = gid_t(-1);
  std::vector<gid_t> groups;  // supplementary groups, from the user database

  bool IsSet() const { return uid != uid_t(-1); }
  // Whether this user may read an entry of that owner, group and mode (root reads all).
  bool MayRead(uid_t ownerUid, gid_t ownerGid, mode_t mode) const;
};
// A list's defaultOwner text, "uid:gid" in decimal: the owner with the groups the user
// database gives uid. An empty text gives nobody in particular; anything else that is not
// two numbers throws xAssertFailed ("ownerStrings->Count() == 2").
RestoreOwner ParseRestoreOwner(const CStr& text);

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

  // Folders this object makes take the owner's ids, links owned by the owner count as
  // the owner's own on the way to a destination, and every step below runs with the
  // owner's filesystem ids (what the owner may not do fails with EACCES or EPERM, Open
  // throws xAccessDenied then). Set before Open.
  void SetRestoreOwner(const RestoreOwner& owner) { owner_ = owner; }
  const RestoreOwner& Owner() const { return owner_; }

  // Opens root, walked from "/" (a relative root from the working folder): a link on the way
  // is followed only when it and the folder holding it belong to root, the restore's
  // owner or the thread's filesystem user and nobody else may change that folder (not
  // writable by group or others, or sticky); with create missing folders are made. Then
  // each component of relative ('/'-separated; separators at its ends are ignored)
  // without following links, making missing ones with create. A component of relative
  // that is not a plain name throws xInvalidPath; a link that is not followed or something
  // other than a folder where a folder is needed, xInvalidDirectory; a folder that cannot
  // be opened or made, xFileOpenFailed. The object is closed on failure.
  // The first Open of a folder in this process removes what restores that ended left in it
  // (RemoveLeftTemporaries).
  void Open(const char* root, const char* relative, bool create);
  // Removes the temporaries that restores whose process has ended left in this folder
  // (".kdrestore-<pid>-<n>", IsLeftRestoreTemporary), or with pid those of that process,
  // and with below those in every folder under it too (reached with the owner's ids,
  // never through a link): a file or link with the owner's ids, a restore's private
  // folder (this thread's user's alone) emptied with the thread's ids first. Answers how
  // many went; what cannot be removed stays.
  int RemoveLeftTemporaries(pid_t pid, bool below);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The open folder's descriptor, for *at calls of the port layer; owned by the object.
  int Descriptor() const { return fd_; }
  // The folder as text: root, then the components ("root/a/b").
  const CStr& Path() const { return path_; }
  CStr PathOf(const char* name) const;

  Kind KindOf(const char* name) const;
  // The entry's device and inode; false when it cannot be read (errno set).
  bool Identity(const char* name, dev_t& device, ino_t& inode) const;
  // These answer 0 or the system's error number.
  // renameat of from over to, both in this folder.
  int Rename(const char* from, const char* to);
  // The same, but never over an entry at to (EEXIST then): renameat2 RENAME_NOREPLACE,
  // else a link at to and the removal of from.
  int RenameNoReplace(const char* from, const char* to);
  // A new name in this folder for the file at existingPath (linkat, not following it).
  int Link(const char* existingPath, const char* name);
  // The same, but only when existingPath still names the file of that device and inode
  // (ESTALE otherwise): the file itself is linked, whatever became of the path meanwhile.
  // A file the restore's owner may not link (owned by another user: protected hardlinks)
  // is linked with the thread's own ids where the owner may make entries.
  int LinkIdentical(const char* existingPath, dev_t device, ino_t inode, const char* name);
  // unlinkat (an empty folder with folder set).
  int Remove(const char* name, bool folder = false);
  // mkdirat with all permission bits less the umask.
  int MakeFolder(const char* name);
  // The folder at name opened (read-only, never through a link): made with mode (less
  // the umask) when missing and create is set, then given to the restore's owner. made
  // tells whether this call made it. A folder made here that is not this thread's when
  // opened (something else took its place) answers EEXIST. -1 with errno set on failure.
  int OpenFolder(const char* name, bool create, mode_t mode, bool& made);
  // A new folder of this thread's own filesystem user alone (0700; never the restore
  // owner's) below this one, opened, under a temporary name: entries are made complete in
  // it, where nobody else can reach them, and then put in place with PlaceFrom. Only where
  // the restore's owner may make entries (EACCES otherwise). -1 with errno set on failure.
  int MakePrivateFolder(CStr& name);
  // Renames fromName of the folder open at fromFolder (a private folder) to name in this
  // one, replacing what is there, with this thread's ids, but only where the restore's
  // owner may: the owner may write and search this folder (the kernel's check with the
  // owner's ids) and, in a folder with the sticky bit that is not the owner's, what stands
  // at name is the owner's. 0 or the error number (EACCES, EPERM when refused).
  int PlaceFrom(int fromFolder, const char* fromName, const char* name);
  // Whether the restore's owner may make entries in this folder and, with name, replace
  // what stands there (as PlaceFrom checks): 0 or the error number; 0 without an owner.
  int OwnerMayWrite(const char* name) const;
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
  RestoreOwner owner_;
};

// Tests: asked before every CreateFile, Write and Rename of any KRestoreFolder with the
// step and the path of the entry (for a rename, its target; for a write, the folder), and
// before the flush of CloseFile with the file's path; an error number makes the step
// fail as its system call would, 0 lets it run. Empty: none. Set only while no restore
// runs.
enum class RestoreFolderStep { kCreate, kWrite, kRename, kSync };
using RestoreFolderFaultHook = std::function<int(RestoreFolderStep step, const char* path)>;
void SetRestoreFolderFaultHook(RestoreFolderFaultHook hook);
