// KFileAccess: reads a file with its attributes, access-control list and extended
// attributes as one backup stream, and writes it back on restore. Stateless; construct it
// on the stack. Reentrant: any thread may use its own object. The stream's layout is in
// docs/backup-stream.md.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/port/KBackupStreamCallbacks.h"

class KRestoreFolder;
class ScopedRestoreTemporary;
struct KFoundFile;

// Which file a restore wrote: device and inode, read from the open file.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

// What a restored folder takes once everything in it is in place (KFileAccess::
// RestoreEntry with deferred, then RestoreTimesOfFolder): its owner, permissions, ACL and
// extended attributes. Applied that late, a folder stored with an owner or permissions
// that keep the restore's owner out can still be filled, and default ACL entries act on
// nothing restored into it.
struct KFolderAttributes {
  bool pending = false;   // something to apply
  uid_t uid = uid_t(-1);  // uid_t(-1) and gid_t(-1): left as made
  gid_t gid = gid_t(-1);
  bool hasMode = false;
  mode_t mode = 0;
  std::vector<std::pair<std::string, std::string>> records;  // ACL and attribute records
};

// Entry kinds, from the found-file record.
constexpr int kEntryFile = 0;
constexpr int kEntryFolder = 1;
constexpr int kEntryLink = 2;
constexpr int kEntrySpecial = 4;  // device node, pipe, socket

// Options of backup and restore.
constexpr int kStreamNoSecurity = 1;  // no ACL or extended attributes; on restore no owner or permissions either
constexpr int kStreamNoExtended = 2;  // no ACL or extended attributes

// The folder a backup reads its entries from by name (KFileAccess::OpenPlainFileAt,
// StatEntryAt, BackupEntryAt), held open for the entries in it. It is reached from the
// top of its backup folder, opened as the search's walk opens it (from "/", through no
// link that a user other than root could have placed: KestrelTrustedWalk.h), then one
// name at a time without following a link, so a folder replaced by a link since the
// search is never passed through; each entry is then checked against the device and
// inode the search listed before anything of it is read. The folders on the way stay open
// for the next folder (a walk's order keeps it near), at most kMaxHeld of them. One
// thread's.
class KBackupFolder {
 public:
  static constexpr size_t kMaxHeld = 32;

  KBackupFolder() = default;
  ~KBackupFolder() { Close(); }
  KBackupFolder(const KBackupFolder&) = delete;
  KBackupFolder& operator=(const KBackupFolder&) = delete;

  // Holds the folder path, which is top or lies below it ('/'-separated, no trailing '/').
  // False, with errno set and none held, when it cannot be reached so: ENOTDIR (or
  // ELOOP) where a name below top is no longer a folder, a link included; EINVAL when path
  // is not below top.
  bool Open(const char* top, const char* path);
  // The folder at path itself as the top.
  bool Open(const char* path) { return Open(path, path); }
  void Close();
  bool IsOpen() const { return Descriptor() >= 0; }
  // The held folder's descriptor (O_PATH); -1 when none is held.
  int Descriptor() const;

 private:
  struct Held {
    CStr name;
    int fd;
  };
  int topFd_ = -1;
  CStr top_;
  std::vector<Held> chain_;  // the names below top, held up to kMaxHeld
  int deep_ = -1;            // the folder itself when it lies deeper than the chain
  size_t depth_ = 0;         // names from top to the folder held
  bool open_ = false;
  CStr path_;
};

// A plain file opened for its backup, with the status of the open file. One thread's.
class KOpenedPlainFile {
 public:
  KOpenedPlainFile() = default;
  ~KOpenedPlainFile() { Close(); }
  KOpenedPlainFile(const KOpenedPlainFile&) = delete;
  KOpenedPlainFile& operator=(const KOpenedPlainFile&) = delete;

  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Device() const { return int64_t(status_.st_dev); }
  int64_t Inode() const { return int64_t(status_.st_ino); }
  int64_t Modified() const { return int64_t(status_.st_mtime); }  // seconds since 1970

 private:
  friend class KFileAccess;
  int fd_ = -1;
  struct stat status_ {};
  int64_t birthTime_ = 0;
};

// An entry's access-control list and portable extended attributes, as read for its
// backup.
struct KPlainFileMetadata {
  bool hasAcl = false;
  CStr aclText;
  std::vector<std::pair<std::string, std::string>> attributes;  // name, value
};

// A small plain file read whole ahead of its turn in a backup (KFileAccess::
// ReadPlainFileAhead), on another thread than the one that streams it: what its backup
// stream carries, from one open file that held still while it was read.
struct KReadAheadFile {
  bool read = false;
  bool withMetadata = false;
  struct stat status {};
  int64_t birthTime = 0;
  uint32_t flags = 0;
  KPlainFileMetadata metadata;
  std::vector<char> data;
  int64_t Device() const { return int64_t(status.st_dev); }
  int64_t Inode() const { return int64_t(status.st_ino); }
  int64_t Modified() const { return int64_t(status.st_mtime); }
  void Clear();
};

class KFileAccess {
 public:
  explicit KFileAccess(bool unused = false) {}

  // Opens in binary mode, "rb" or "wb"; throws xFileOpenFailed ("%s (%d)").
  FILE* OpenFile(const char* path, bool forReading);
  // Opens a plain file for reading, never through a symbolic link in its last component;
  // a link or anything but a plain file throws xFileOpenFailed ("%s (%d)") as well.
  FILE* OpenFileNoFollow(const char* path);
  void CloseFile(FILE* file);
  size_t Read(void* buffer, size_t n, FILE* file);
  size_t Write(const void* bytes, size_t n, FILE* file);
  // Reads up to 1024 bytes and goes back to the start; a read error throws xFileReadFailed.
  void VerifyReadable(FILE* file);
  // Size of the open file, left positioned at its start.
  int64_t GetFileSize(FILE* file);
  // GetFileInfo of the found-file record (defined with it in foundation/files).
  bool GetFileInfo(const char* path, KFoundFile& found);
  // Modification time in both time outputs, attributes 0, the mode word; false when the
  // status cannot be read.
  bool GetOpenFileInfo(FILE* file, int64_t& modified, int64_t& created, uint32_t& attributes, uint16_t& mode);

  // Reports the attribute texts of the path (not following a link) to the callback.
  void BackupAttributes(int kind, const char* path, IBackupCallback& callback);
  // Attribute texts, then (unless an option leaves them out) the ACL and extended
  // attributes as metadata records, then a plain file's data in 1 MiB pieces. False when
  // the file changed while its data was read (its size or modification time on the open
  // file moved, or it gave other than its size in bytes): what the callback received is
  // then no state the file ever had.
  bool BackupFile(int kind, const char* path, IBackupCallback& callback, int options);
  // The plain file name in folder, opened through the folder's descriptor (never through
  // a link in its last component nor blocking on a special file) with its status read
  // from the open file. False, with nothing held, when it cannot be opened there or is not
  // a plain file: GetFileInfo and BackupFile by path then tell what it is, or why not.
  bool OpenPlainFileAt(const KBackupFolder& folder, const char* name, KOpenedPlainFile& file);
  // The entry name of folder with its own status, not following a link; false (errno
  // set) when it cannot be read, ENOENT when nothing is there.
  bool StatEntryAt(const KBackupFolder& folder, const char* name, KFoundFile& found);
  // BackupFile of the folder, link or special file name of folder, read there without
  // following a link and only while it is the entry of that device and inode: attribute
  // texts from its own status, a link's target, then (unless options leave it out) the
  // ACL and extended attributes. False, with nothing reported, when another entry stands
  // there; false when it changed while it was read (what was reported is then no state it
  // had). Read failures throw as BackupFile's do.
  bool BackupEntryAt(int kind, const KBackupFolder& folder, const char* name, const char* path, int64_t device,
                     int64_t inode, IBackupCallback& callback, int options);
  // The plain file name of folder opened for reading as OpenPlainFileAt opens it, but
  // only while it is the file of that device and inode (the one a search listed), as a C
  // stream with blocking reads. xFileNotFound when nothing is there, xFileReadFailed when
  // another entry stands there (nothing of it is read), xFileOpenFailed when it cannot be
  // opened. path names it in messages.
  FILE* OpenListedFile(const KBackupFolder& folder, const char* name, const char* path, int64_t device, int64_t inode);
  // BackupFile of a file OpenPlainFileAt opened (its status as opened); path names it in
  // messages. The file is closed afterwards.
  bool BackupOpenedPlainFile(KOpenedPlainFile& file, const char* path, IBackupCallback& callback, int options);
  // Reads the plain file name of folder (opened as OpenPlainFileAt opens it) whole into
  // file: attributes, metadata (unless options leave it out) and data. False, with
  // nothing in file, when it cannot be opened there, is no plain file, is larger than
  // maxSize, changed while it was read, or anything failed: its backup then reads it as
  // usual and reports what goes wrong then. With listed, nothing is read unless it is the
  // file of that device and inode. Never while a backup read observer is set.
  bool ReadPlainFileAhead(const KBackupFolder& folder, const char* name, const char* path, int options, int64_t maxSize,
                          KReadAheadFile& file, const FileIdentity* listed = nullptr);
  // Streams a file ReadPlainFileAhead read, as BackupOpenedPlainFile would have streamed
  // it then; path names it. It held still, so there is nothing to read again.
  void BackupReadAheadFile(const KReadAheadFile& file, const char* path, IBackupCallback& callback);
  // Recreates the entry from the callback. A plain file is written to a new file in the
  // same folder, under a short name of its own (NewRestoreTemporaryName), that takes its
  // owner, permissions, ACL, extended attributes and times while still open and replaces
  // the path only then: a failed restore leaves what was there, the path never shows the
  // file incomplete or with wider permissions than stored, and an existing symbolic link
  // is replaced, never written through. Metadata is applied only from streams recorded on
  // this platform. The path is used as it stands: for places nobody else can change; a
  // restore below a destination that others may write uses RestoreNewFile and RestoreEntry.
  void RestoreFile(int kind, const char* path, IRestoreCallback& callback, int options);
  // The same for a plain file, but the file is left in folder under its temporary name
  // (tempName, registered through registration before it appears) for the caller to put
  // in place; it is synced to disk first when sync is set. path names the file in
  // messages. Surplus data throws xExcessRestoreData with the file complete and closed.
  // Owner and permissions: with security the stored ones; without (or where none are
  // stored) the folder's restore owner's ids (or the process's) with the stored
  // permissions less set-id bits; an owner who could not read the stored file never gets
  // it, it keeps its stored owner and group. Flags that forbid renaming are left to
  // RestoreLockingFlags. With identity, the new file's device and inode come back in it.
  void RestoreNewFile(KRestoreFolder& folder, const char* path, IRestoreCallback& callback, int options, bool sync,
                      CStr& tempName, ScopedRestoreTemporary& registration, FileIdentity* identity = nullptr);
  // A folder, link or special file as the entry name of folder, only through the
  // folder's descriptor: a folder is made (or the one there opened, never through a link)
  // and takes owner, permissions, ACL and extended attributes on its own descriptor, or,
  // with deferred, leaves them there for RestoreTimesOfFolder (its times wait for that
  // anyway); a link or special file is made complete, times included, in a private
  // folder of this process and then renamed to name, replacing what is there, only where
  // the restore's owner may write (KRestoreFolder::PlaceFrom; xAccessDenied otherwise).
  // Owners and permissions as RestoreNewFile gives them; a folder that was there already
  // keeps its own without security. path names the entry in messages.
  void RestoreEntry(int kind, KRestoreFolder& folder, const char* name, const char* path, IRestoreCallback& callback,
                    int options, KFolderAttributes* deferred = nullptr);
  // Link target, device node, then (unless kStreamNoSecurity) owner and permissions.
  void RestoreAttributes(int kind, const char* path, IRestoreCallback& callback, int options);

  // The most metadata a restore reads into memory for one file (64 MiB by default).
  static void SetMetadataLimit(int64_t bytes);
  static int64_t MetadataLimit();
};

// The failure of a backup that finds another entry where its search listed one (device
// and inode differ): xFileReadFailed, naming path. Nothing of that entry is read; the
// next search lists it.
[[noreturn]] void ThrowReplacedSinceSearch(const char* path);

// Tests: called after each piece of a plain file's data that BackupFile read and handed
// on, with the path and the bytes read so far, on the reading thread. Null removes it.
using BackupReadObserver = std::function<void(const char* path, int64_t bytesRead)>;
void SetBackupReadObserver(BackupReadObserver observer);

// Sets access and modification times and the file flags from the attribute texts (times
// only when "atime", "mtime" and "ctime" are all present). Creation dates cannot be set on
// this platform. Failures are logged, never thrown.
void RestoreFileTimes(const char* path, IRestoreCallback& callback);
// The file flags alone, as RestoreFileTimes sets them (for a file whose times were set
// while it was open: an immutable file could not have been renamed into place).
void RestoreFileFlags(const char* path, IRestoreCallback& callback);

// The stored times and flags of the folder name of folder, after what RestoreEntry
// deferred for it (when given), on its own descriptor: found with the restore owner's
// ids, never through a link, then changed with this thread's. Failures are logged.
void RestoreTimesOfFolder(KRestoreFolder& folder, const char* name, const char* path, IRestoreCallback& callback,
                          const KFolderAttributes* deferred = nullptr);
// Whether the stored flags hold immutable or append-only.
bool HasLockingFlags(IRestoreCallback& callback);
// Those flags on the file name of folder, set once it is in place and only while it is
// still the file written (identity). Failures are logged.
void RestoreLockingFlags(KRestoreFolder& folder, const char* name, const FileIdentity& identity, const char* path,
                         IRestoreCallback& callback);

// Seconds since 1970 to a catalog date (seconds since 2001-01-01).
inline int64_t ConvertToCatalogDate(int64_t seconds) { return seconds - 978307200; }
