#include "foundation/port/KFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/port/KestrelTrustedWalk.h"
#include "foundation/text/KBackupStreamRecords.h"
#include "foundation/text/KestrelPathText.h"

namespace {

constexpr size_t kPiece = 1048576;  // file data moves in 1 MiB pieces
// Restored data is written in pieces of 256 KiB: the piece is still in the core's cache
// when the kernel copies it into the file (pieces of 4 MiB left it to memory, and the copy
// took most of the restore's writing thread).
constexpr size_t kRestorePiece = 256 * 1024;
constexpr char kStaged[] = "entry";  // a link or special file in its private folder
std::atomic<int64_t> g_metadataLimit{64LL * 1048576};

struct ReadHook {
  std::mutex lock;
  BackupReadObserver observer;  // guarded by lock
};

ReadHook& TheReadHook() {
  static ReadHook hook;
  return hook;
}

BackupReadObserver CurrentBackupReadObserver() {
  ReadHook& hook = TheReadHook();
  std::lock_guard<std::mutex> guard(hook.lock);
  return hook.observer;
}

[[noreturn]] void AssertFailed(const char* file, int line, const char* text) {
  throw KDException(xAssertFailed, file, line, "", "xAssertFailed", nullptr, text);
}
#define KD_STREAM_ASSERT(cond, text)                     \
  do {                                                   \
    if (!(cond)) AssertFailed(__FILE__, __LINE__, text); \
  } while (0)

// A decimal attribute text; nothing for an empty or malformed one.
std::optional<int64_t> ParseNumber(const CStr& text) { return ParseStreamNumber(text.c_str()); }

// The whole target of a link (a target is never cut).
CStr ReadLinkTarget(const char* path, int64_t sizeHint) {
  size_t capacity = size_t(std::max<int64_t>(sizeHint, 255)) + 1;
  for (;;) {
    std::string buffer(capacity, '\0');
    const ssize_t n = readlink(path, buffer.data(), buffer.size());
    if (n < 0) {
      const int error = errno;
      KD_THROW(xInvalidLinkTarget, "Failed to read symbolic link target: %s.  Error = %s (%d)", path,
               std::strerror(error), error);
    }
    if (size_t(n) < buffer.size()) return CStr(std::string_view(buffer.data(), size_t(n)));
    capacity *= 2;  // the link grew since its status was read
  }
}

void WriteRecordHeader(IBackupCallback& callback, const char* name, size_t valueLength) {
  const std::string header = EncodeStreamRecordHeader(name, valueLength);
  callback.WriteMetadata(header.data(), header.size());
}

void ApplyMetadata(int kind, const char* path, const std::vector<KStreamRecord>& records) {
  for (const KStreamRecord& record : records) {
    if (record.name == kAclRecordName) {
      if (kind & kEntryLink) continue;  // links carry no list of their own
      if (!SetAclText(path, record.value.c_str())) {
        const int error = errno;
        KD_LOG(3, "Failed to restore ACL (%d): %s File=%s", error, std::strerror(error), path);
      }
    } else if (IsPortableXattrName(record.name.c_str())) {
      if (!SetXattr(path, record.name.c_str(), record.value.data(), record.value.size())) {
        const int error = errno;
        KD_LOG(3, "Failed to restore extended attributes (%d): %s File=%s", error, std::strerror(error), path);
      }
    } else {
      KD_LOG(4, "Skipping extended attribute \"%s\" outside the user namespace for file %s", record.name.c_str(), path);
    }
  }
}

// The metadata part of a restore stream, when it is applied.
struct StreamMetadata {
  bool apply = false;
  std::vector<KStreamRecord> records;
};

// Reads the metadata part (after the stream information) when it is to be applied; a
// malformed part throws before anything is written.
StreamMetadata ReadStreamMetadata(const char* path, IRestoreCallback& callback, int options) {
  // A stream that names no platform is not ours: its metadata stays unapplied.
  int platform = -1;
  int64_t metadataLength = 0;
  callback.GetStreamInfo(platform, metadataLength);
  StreamMetadata result;
  result.apply =
      (options & (kStreamNoSecurity | kStreamNoExtended)) == 0 && platform == GetPlatformType() && metadataLength > 0;
  if (!result.apply) return result;
  if (metadataLength > KFileAccess::MetadataLimit()) {
    KD_THROW(xExtendedAttribute, "Metadata of %lld bytes for %s exceeds the limit of %lld bytes",
             (long long)metadataLength, path, (long long)KFileAccess::MetadataLimit());
  }
  std::string metadata;
  std::vector<char> buffer(size_t(std::min<int64_t>(metadataLength, int64_t(kPiece))));
  while (int64_t(metadata.size()) < metadataLength) {
    const size_t capacity = size_t(std::min<int64_t>(metadataLength - int64_t(metadata.size()), int64_t(kPiece)));
    const int64_t n = callback.ReadMetadata(buffer.data(), capacity);
    KD_STREAM_ASSERT(n > 0 && uint64_t(n) <= capacity, "bufLen > 0");
    metadata.append(buffer.data(), size_t(n));
  }
  result.records = DecodeStreamRecords(metadata);
  return result;
}

// The owner, group and permissions a restored entry takes, and the permissions it is
// made with (less the umask) before them.
struct EntryOwnership {
  uid_t uid = uid_t(-1);  // uid_t(-1) and gid_t(-1): left as made
  gid_t gid = gid_t(-1);
  std::optional<mode_t> mode;  // set after the owner, which clears set-id bits
  mode_t createMode = 0666;
};

// With security the stored owner, group and permissions; without, the restore's owner
// (or the process) with the stored permissions less set-id bits and less the umask, as a
// copy takes them; where no owner is stored, the restore's owner with the stored
// permissions. A copy never lets anyone read what the stored entry did not let them read:
// when the restore's owner could not read it, it keeps its stored owner and group.
EntryOwnership PlanOwnership(IRestoreCallback& callback, int options, const RestoreOwner& owner, bool folder) {
  const auto uid = ParseNumber(callback.GetAttribute("uid"));
  const auto gid = ParseNumber(callback.GetAttribute("gid"));
  const auto attr = ParseNumber(callback.GetAttribute("attr"));
  const bool hasStored = attr && *attr > 0;
  const mode_t stored = hasStored ? mode_t(*attr) & 07777 : 0;
  const bool security = (options & kStreamNoSecurity) == 0;
  const bool storedIds = uid || gid;
  const bool unreadable =
      owner.IsSet() && hasStored && uid && !owner.MayRead(uid_t(*uid), gid ? gid_t(*gid) : gid_t(-1), stored);
  EntryOwnership plan;
  if (storedIds && (security || unreadable)) {
    plan.uid = uid ? uid_t(*uid) : uid_t(-1);
    plan.gid = gid ? gid_t(*gid) : gid_t(-1);
  } else {
    plan.uid = owner.uid;
    plan.gid = owner.gid;
  }
  if (hasStored && security) plan.mode = storedIds || !owner.IsSet() ? stored : stored & 0777;
  // Its owner's alone while the permissions are still to come.
  if (plan.mode)
    plan.createMode = folder ? 0700 : 0600;
  else
    plan.createMode = hasStored ? stored & 0777 : (folder ? 0777 : 0666);
  return plan;
}

// Owner, then permissions, of an open entry; failures are logged.
void ApplyOwnership(int fd, const char* path, const EntryOwnership& plan) {
  if ((plan.uid != uid_t(-1) || plan.gid != gid_t(-1)) && fchown(fd, plan.uid, plan.gid) != 0) {
    const int error = errno;
    KD_LOG(3, "Unable to set file userid/groupid (%d): %s File=%s", error, std::strerror(error), path);
  }
  if (plan.mode && fchmod(fd, *plan.mode) != 0) {
    const int error = errno;
    KD_LOG(3, "Unable to set file permissions (%d): %s File=%s", error, std::strerror(error), path);
  }
}

// The stored file flags; nothing when none are stored.
std::optional<uint32_t> StoredFlags(const char* path, IRestoreCallback& callback) {
  const CStr flags = callback.GetAttribute("flags");
  if (flags.IsEmpty()) return std::nullopt;
  const auto value = ParseNumber(flags);
  if (!value) {
    KD_LOG(3, "Unable to set file flags (%d): %s File=%s", EINVAL, std::strerror(EINVAL), path);
    return std::nullopt;
  }
  return uint32_t(uint64_t(*value) & 0xFFFFFFFFu);
}

void SetFlagsOfOpenFile(int fd, const char* path, uint32_t flags) {
  if (!SetFileFlagsOfOpenFile(fd, flags)) {
    const int error = errno;
    KD_LOG(3, "Unable to set file flags (%d): %s File=%s", error, std::strerror(error), path);
  }
}

// Flags that keep a file from being renamed into place: set once it is there.
constexpr uint32_t kLockingFlags = kBSDFlagImmutable | kBSDFlagAppendOnly;

// The stored access and modification times (only when "atime", "mtime" and "ctime" are
// all present); false when there are none to set.
bool StoredTimes(const char* path, IRestoreCallback& callback, struct timespec (&times)[2]) {
  const CStr atime = callback.GetAttribute("atime");
  const CStr mtime = callback.GetAttribute("mtime");
  const CStr ctime = callback.GetAttribute("ctime");
  if (atime.IsEmpty() || mtime.IsEmpty() || ctime.IsEmpty()) return false;
  const auto created = ParseNumber(ctime);
  const auto modified = ParseNumber(mtime);
  const auto accessed = ParseNumber(atime);
  if (!created) KD_LOG(3, "error on create time %s for %s", ctime, path);
  if (!modified) KD_LOG(3, "error on mod time %s for %s", mtime, path);
  if (!accessed) KD_LOG(3, "error on access time %s for %s", atime, path);
  // The creation date is kept by the file system itself; only access and modification
  // times can be set.
  times[0].tv_sec = accessed ? time_t(*accessed) : 0;
  times[0].tv_nsec = accessed ? 0 : UTIME_OMIT;
  times[1].tv_sec = modified ? time_t(*modified) : 0;
  times[1].tv_nsec = modified ? 0 : UTIME_OMIT;
  return accessed || modified;
}

void LogTimesFailed(const char* path, int error) {
  KD_LOG(3, "Unable to set file access, create, and modification times (%d): %s File=%s", error, std::strerror(error),
         path);
}

// A name for the new file in the restored file's folder, created exclusively and
// registered as a restore's temporary before it appears.
int CreateRestoreTemp(const char* path, mode_t mode, CStr& tempPath, ScopedRestoreTemporary& registration) {
  CStr folder = GetParentDirectory(path, '/');
  if (folder.IsEmpty()) folder = IsAbsolutePath(path) ? "/" : ".";
  for (int attempt = 0; attempt < 100; attempt++) {
    tempPath = JoinPath(folder.c_str(), NewRestoreTemporaryName().c_str());
    registration.Set(tempPath.c_str());
    const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

[[noreturn]] void ThrowRestoreOpenFailed(const char* path, int error) {
  KD_THROW(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)", path, std::strerror(error),
           error);
}

// A refusal for want of the restore owner's rights in the folder.
[[noreturn]] void ThrowOwnerMayNot(const KRestoreFolder& folder, const char* what, int error) {
  KD_THROW(xAccessDenied, "Not restoring into %s: user %u, for whom the restore writes, may not %s there (%s)",
           folder.Path(), unsigned(folder.Owner().uid), what, std::strerror(error));
}

// The entry name of folder, found with the restore owner's ids (only pointed at, never
// through a link; findFlags added), then opened with openFlags through its descriptor's
// entry in /proc with this thread's ids: exactly that entry, whatever its name stands for
// by then, and changed with the rights the restore has. -1 with errno set on failure.
int ReopenEntry(KRestoreFolder& folder, const char* name, int findFlags, int openFlags) {
  const int found = folder.OpenEntry(name, O_PATH | findFlags);
  if (found < 0) return -1;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", found);
  const int fd = open(self, openFlags | O_CLOEXEC);
  const int error = errno;
  close(found);
  errno = error;
  return fd;
}

[[noreturn]] void ThrowRestoreWriteFailed(int error) {
  KD_THROW(xFileWriteFailed, "Error writing file during restoration.  Error = %s (%d)", std::strerror(error), error);
}

void WriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t written = write(fd, bytes, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowRestoreWriteFailed(errno);
    }
    bytes += written;
    n -= size_t(written);
  }
}

// Writes a plain file's announced data into fd; answers the bytes the stream held beyond
// them.
int64_t WriteRestoreData(int fd, IRestoreCallback& callback) {
  int64_t length = 0;
  callback.GetDataSize(length);
  KD_STREAM_ASSERT(length >= 0, "length >= 0");
  // The file's extents at once; where the file system cannot, the writes allocate them.
  if (length >= int64_t(kPiece)) (void)fallocate(fd, 0, 0, length);
  // Sized to the file: whole restore pieces only for files that fill one.
  std::vector<char> buffer(size_t(std::clamp<int64_t>(length, 1, int64_t(kRestorePiece))));
  for (int64_t remaining = length; remaining > 0;) {
    const size_t capacity = size_t(std::min<int64_t>(remaining, int64_t(buffer.size())));
    const int64_t n = callback.ReadData(buffer.data(), capacity);
    KD_STREAM_ASSERT(n > 0 && uint64_t(n) <= capacity, "bufLen > 0");
    WriteAll(fd, buffer.data(), size_t(n));
    remaining -= n;
  }
  int64_t excess = 0;
  for (;;) {
    const int64_t n = callback.ReadData(buffer.data(), buffer.size());
    if (n <= 0) break;
    excess += n;
    buffer.resize(kPiece);
  }
  return excess;
}

void ApplyMetadataToOpenFile(int fd, const char* path, const StreamMetadata& metadata) {
  if (!metadata.apply) return;
  for (const KStreamRecord& record : metadata.records) {
    if (record.name == kAclRecordName) {
      if (!SetAclTextOfOpenFile(fd, record.value.c_str())) {
        const int error = errno;
        KD_LOG(3, "Failed to restore ACL (%d): %s File=%s", error, std::strerror(error), path);
      }
    } else if (IsPortableXattrName(record.name.c_str())) {
      if (!SetXattrOfOpenFile(fd, record.name.c_str(), record.value.data(), record.value.size())) {
        const int error = errno;
        KD_LOG(3, "Failed to restore extended attributes (%d): %s File=%s", error, std::strerror(error), path);
      }
    } else {
      KD_LOG(4, "Skipping extended attribute \"%s\" outside the user namespace for file %s", record.name.c_str(), path);
    }
  }
}

// What the stream stores that an open file can take: owner, then permissions (a change
// of owner clears set-id bits), the ACL and extended attributes, the flags that do not
// keep it from being renamed, then the times, last, as nothing after them changes the
// data. Failures are logged, as on a path.
void ApplyToOpenFile(int fd, const char* path, IRestoreCallback& callback, const EntryOwnership& plan,
                     const StreamMetadata& metadata) {
  ApplyOwnership(fd, path, plan);
  ApplyMetadataToOpenFile(fd, path, metadata);
  if (const auto flags = StoredFlags(path, callback)) SetFlagsOfOpenFile(fd, path, *flags & ~kLockingFlags);
  struct timespec times[2] = {};
  if (StoredTimes(path, callback, times) && futimens(fd, times) != 0) LogTimesFailed(path, errno);
}

// Writes the new file at fd complete (data, then what ApplyToOpenFile sets), syncs it when
// asked and closes it, also on failure. Answers the surplus bytes of the stream.
int64_t CompleteNewFile(int fd, const char* path, IRestoreCallback& callback, const EntryOwnership& plan,
                        const StreamMetadata& metadata, bool sync, FileIdentity* identity = nullptr) {
  int64_t excess = 0;
  try {
    excess = WriteRestoreData(fd, callback);
    ApplyToOpenFile(fd, path, callback, plan, metadata);
    struct stat st;
    if (identity && fstat(fd, &st) == 0) *identity = {st.st_dev, st.st_ino, true};
    if (sync && fsync(fd) != 0) ThrowRestoreWriteFailed(errno);
  } catch (KDException& e) {
    close(fd);
    KD_RETHROW(e);
  }
  if (close(fd) != 0) ThrowRestoreWriteFailed(errno);
  return excess;
}

// Restores a plain file into a new file in the same folder that takes the place of the
// path complete. A stream that delivers more than it announced throws xExcessRestoreData
// once the announced bytes are in place.
void RestoreData(const char* path, IRestoreCallback& callback, int options, const StreamMetadata& metadata) {
  CStr tempPath;
  ScopedRestoreTemporary registration;
  const EntryOwnership plan = PlanOwnership(callback, options, RestoreOwner(), false);
  const int fd = CreateRestoreTemp(path, plan.createMode, tempPath, registration);
  if (fd < 0) ThrowRestoreOpenFailed(path, errno);
  int64_t excess = 0;
  try {
    // The old file is given up only for data that is safely on disk.
    struct stat st;
    const bool replacing = lstat(path, &st) == 0;
    excess = CompleteNewFile(fd, path, callback, plan, metadata, replacing);
    NotifyRestorePlacement(tempPath.c_str(), path);
    if (rename(tempPath.c_str(), path) != 0) ThrowRestoreOpenFailed(path, errno);
  } catch (KDException& e) {
    unlink(tempPath.c_str());
    KD_RETHROW(e);
  }
  if (excess > 0) KD_THROW(xExcessRestoreData, "%lld", (long long)excess);
}

}  // namespace

FILE* KFileAccess::OpenFile(const char* path, bool forReading) {
  FILE* file = std::fopen(path, forReading ? "rbe" : "wbe");
  if (!file) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "%s (%d)", std::strerror(error), error);
  }
  return file;
}

FILE* KFileAccess::OpenFileNoFollow(const char* path) {
  int fd = -1;
  LinkStatus status;
  int error = OpenForReadingNoFollow(path, fd, status);
  if (error == 0 && !status.isRegular) {
    ::CloseFile(fd);
    error = EINVAL;
  }
  if (error != 0) KD_THROW(xFileOpenFailed, "%s (%d)", std::strerror(error), error);
  FILE* file = fdopen(fd, "rb");
  if (!file) {
    error = errno;
    ::CloseFile(fd);
    KD_THROW(xFileOpenFailed, "%s (%d)", std::strerror(error), error);
  }
  return file;
}

void KFileAccess::CloseFile(FILE* file) {
  if (file) std::fclose(file);
}

size_t KFileAccess::Read(void* buffer, size_t n, FILE* file) { return std::fread(buffer, 1, n, file); }

size_t KFileAccess::Write(const void* bytes, size_t n, FILE* file) { return std::fwrite(bytes, 1, n, file); }

void KFileAccess::VerifyReadable(FILE* file) {
  char buffer[1024];
  if (std::fread(buffer, 1, sizeof buffer, file) < sizeof buffer && std::ferror(file)) {
    const int error = errno;
    KD_THROW(xFileReadFailed, "%s (%d)", std::strerror(error), error);
  }
  fseeko(file, 0, SEEK_SET);
}

int64_t KFileAccess::GetFileSize(FILE* file) { return GetOpenFileSize(file); }

bool KFileAccess::GetOpenFileInfo(FILE* file, int64_t& modified, int64_t& created, uint32_t& attributes,
                                  uint16_t& mode) {
  struct stat st;
  if (!file || fstat(fileno(file), &st) != 0) return false;
  modified = created = st.st_mtime;
  attributes = 0;
  mode = uint16_t(st.st_mode);
  return true;
}

namespace {

// The attribute texts of an entry's status; birth time and flags read beside it, a link's
// target read by path unless given.
void ReportAttributes(int kind, const char* path, const struct stat& st, int64_t birthTime, uint32_t flags,
                      IBackupCallback& callback, const CStr* linkTarget = nullptr) {
  callback.SetAttribute("attr", CStr::Format("%lld", (long long)st.st_mode).c_str());
  callback.SetAttribute("nlinks", CStr::Format("%d", int(st.st_nlink)).c_str());
  callback.SetAttribute("rdevid", CStr::Format("%lld", (long long)st.st_rdev).c_str());
  callback.SetAttribute("uid", CStr::Format("%u", unsigned(st.st_uid)).c_str());
  callback.SetAttribute("gid", CStr::Format("%u", unsigned(st.st_gid)).c_str());
  if (kind & kEntryLink)
    callback.SetAttribute("target", linkTarget ? linkTarget->c_str() : ReadLinkTarget(path, st.st_size).c_str());
  callback.SetAttribute("mtime", CStr::Format("%lld", (long long)st.st_mtime).c_str());
  // Restores apply "ctime" as the creation date: the birth time where the file system keeps one.
  callback.SetAttribute("ctime", CStr::Format("%lld", (long long)birthTime).c_str());
  callback.SetAttribute("atime", CStr::Format("%lld", (long long)st.st_atime).c_str());
  callback.SetAttribute("flags", CStr::Format("%u", unsigned(flags)).c_str());
}

// Where an entry's ACL and extended attributes are read from: its path, its open file, or
// any descriptor that holds it (entry).
struct MetadataSource {
  const char* path;    // also the name in messages
  int fd;              // -1: by path
  bool entry = false;  // fd only points at the entry (O_PATH)
  bool HasAcl() const {
    return fd < 0 ? HasExtendedAcl(path) : entry ? HasExtendedAclOfEntry(fd) : HasExtendedAclOfOpenFile(fd);
  }
  bool AclText(CStr& text) const {
    return fd < 0 ? GetAclText(path, text) : entry ? GetAclTextOfEntry(fd, text) : GetAclTextOfOpenFile(fd, text);
  }
  bool List(std::string& names) const {
    return fd < 0 ? ListXattr(path, names) : entry ? ListXattrOfEntry(fd, names) : ListXattrOfOpenFile(fd, names);
  }
  bool Get(const char* name, std::string& value) const {
    return fd < 0  ? GetXattr(path, name, value)
           : entry ? GetXattrOfEntry(fd, name, value)
                   : GetXattrOfOpenFile(fd, name, value);
  }
};

// The ACL and the portable extended attributes of an entry, read.
void CollectMetadata(const MetadataSource& source, KPlainFileMetadata& metadata) {
  const char* path = source.path;
  std::string names;
  bool listed = true;
  if (!source.List(names)) {
    const int error = errno;
    if (error != ENOTSUP) {
      KD_THROW(xExtendedAttribute, "Failed to list xattrs for file %s: %s (%d)", path, std::strerror(error), error);
    }
    names.clear();
    listed = false;
  }
  // An ACL beyond the mode bits is kept in one of the listed ACL attributes: an open file
  // whose list names none has no ACL to read (two calls saved per file).
  bool aclListed = !listed || source.fd < 0;
  for (size_t at = 0; !aclListed && at < names.size(); at += std::strlen(names.c_str() + at) + 1)
    aclListed = IsAclXattrName(names.c_str() + at);
  metadata.aclText.Clear();
  metadata.hasAcl = aclListed && source.HasAcl() && source.AclText(metadata.aclText);

  metadata.attributes.clear();
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (IsAclXattrName(name.c_str())) {
      KD_LOG(4, "Skipping POSIX ACL extended attribute: \"%s\" for file %s", name.c_str(), path);
      continue;
    }
    if (!IsPortableXattrName(name.c_str())) continue;  // the system's own namespaces
    std::string value;
    if (!source.Get(name.c_str(), value)) {
      const int error = errno;
      if (error == ENODATA) continue;  // removed since it was listed
      KD_THROW(xExtendedAttribute, "Failed to get xattr '%s' for file %s: %s (%d)", name.c_str(), path,
               std::strerror(error), error);
    }
    metadata.attributes.emplace_back(name, std::move(value));
  }
}

// The metadata read as the stream's metadata records.
void WriteMetadataRecords(const KPlainFileMetadata& metadata, IBackupCallback& callback) {
  if (metadata.hasAcl || !metadata.attributes.empty()) callback.BeginStream(1);
  if (metadata.hasAcl) {
    WriteRecordHeader(callback, kAclRecordName, metadata.aclText.Length());
    callback.WriteMetadata(metadata.aclText.c_str(), metadata.aclText.Length());
  }
  for (const auto& [name, value] : metadata.attributes) {
    WriteRecordHeader(callback, name.c_str(), value.size());
    if (!value.empty()) callback.WriteMetadata(value.data(), value.size());
  }
}

// The ACL and the portable extended attributes as metadata records.
void ReportMetadata(const MetadataSource& source, IBackupCallback& callback) {
  KPlainFileMetadata metadata;
  CollectMetadata(source, metadata);
  WriteMetadataRecords(metadata, callback);
}

[[noreturn]] void ThrowBackupReadFailed(const char* path, int error) {
  KD_THROW(xFileReadFailed, "Failed to read file during backup: %s.  Error = %s (%d)", path, std::strerror(error),
           error);
}

// Fills buffer from fd up to its size, or to the end of the file, or until the file's
// expected size is reached (a file that grew since shows in its status afterwards).
size_t ReadPiece(int fd, const char* path, char* buffer, size_t capacity, int64_t untilSize) {
  size_t n = 0;
  while (n < capacity) {
    const ssize_t got = read(fd, buffer + n, capacity - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowBackupReadFailed(path, errno);
    }
    if (got == 0) break;
    n += size_t(got);
    if (int64_t(n) == untilSize) break;
  }
  return n;
}

// Whether a file's status after it was read says it held still since the status before.
bool SameSizeAndTime(const struct stat& before, const struct stat& after) {
  return after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Attributes, metadata and data of a plain file open at fd whose status was before, all
// from the open file; true when nothing moved while it was read. Never closes fd.
bool BackupOpenPlainFile(int fd, const char* path, const struct stat& before, int64_t birthTime,
                         IBackupCallback& callback, int options) {
  // Opened without blocking (a pipe would wait for a writer); its reads block again.
  (void)fcntl(fd, F_SETFL, 0);
  ReportAttributes(kEntryFile, path, before, birthTime, GetFileFlagsOfOpenFile(fd), callback);
  if ((options & (kStreamNoSecurity | kStreamNoExtended)) == 0) ReportMetadata(MetadataSource{path, fd}, callback);

  const int64_t size = before.st_size;
  // Read front to back: the kernel may read further ahead.
  if (size > int64_t(kPiece)) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const BackupReadObserver observer = CurrentBackupReadObserver();
  int64_t done = 0;
  if (size >= 1) {
    callback.EndMetadata();
    // Sized to the file and a byte more; a file that grew while read is read on in
    // whole pieces.
    std::vector<char> buffer(size < int64_t(kPiece) ? size_t(size) + 1 : kPiece);
    for (;;) {
      size_t n = ReadPiece(fd, path, buffer.data(), buffer.size(), size - done);
      if (n == buffer.size() && n < kPiece) {
        buffer.resize(kPiece);
        n += ReadPiece(fd, path, buffer.data() + n, kPiece - n, -1);
      }
      if (n == 0) break;
      done += int64_t(n);
      callback.WriteData(buffer.data(), n, std::max<int64_t>(size - done, 0));
      if (observer) observer(path, done);
      if (done == size) break;
    }
  }
  // What was read is one state of the file only when nothing moved while it was read.
  struct stat after {};
  const bool heldStill = fstat(fd, &after) == 0 && done == size && SameSizeAndTime(before, after);
  if (!heldStill)
    KD_LOG(3, "The file changed while it was read for backup: %s (%lld bytes read of %lld, now %lld)", path,
           (long long)done, (long long)size, (long long)after.st_size);
  return heldStill;
}

}  // namespace

void KFileAccess::BackupAttributes(int kind, const char* path, IBackupCallback& callback) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    const int error = errno;
    KD_THROW(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", path, std::strerror(error),
             error);
  }
  ReportAttributes(kind, path, st, GetBirthTime(path), GetFileFlags(path), callback);
}

bool KFileAccess::BackupFile(int kind, const char* path, IBackupCallback& callback, int options) {
  if (kind == kEntryFile) {
    // A plain file is read whole from one open file, never through a link in its last
    // component nor blocking on a special file put in its place.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      bool heldStill = false;
      try {
        struct stat before {};
        int64_t birthTime = 0;
        if (!GetOpenFileStatus(fd, before, birthTime)) {
          const int error = errno;
          KD_THROW(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", path,
                   std::strerror(error), error);
        }
        // Something else took the file's place since its status was read.
        if (!S_ISREG(before.st_mode)) ThrowBackupReadFailed(path, S_ISDIR(before.st_mode) ? EISDIR : EINVAL);
        heldStill = BackupOpenPlainFile(fd, path, before, birthTime, callback, options);
      } catch (KDException& e) {
        close(fd);
        KD_RETHROW(e);
      }
      close(fd);
      return heldStill;
    }
    // A link took the file's place since its status was read: read again, it is no file.
    if (errno == ELOOP) return false;
    // Other failures are reported as the calls by path report them.
  }
  BackupAttributes(kind, path, callback);
  if ((options & (kStreamNoSecurity | kStreamNoExtended)) == 0) ReportMetadata(MetadataSource{path, -1}, callback);
  if (kind != kEntryFile) return true;  // folders, links and special files carry no data

  // The open failed a moment ago: this one reports why, or the file came back between the
  // two, which counts as a change.
  CloseFile(OpenFileNoFollow(path));
  return false;
}

namespace {

// The names of path below top ('/'-separated); false when path is not top or below it.
bool NamesBelow(const CStr& top, const char* path, std::vector<CStr>& names) {
  names.clear();
  std::string_view rest(path);
  std::string_view base = top.View();
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base == "/") {
    if (rest.empty() || rest.front() != '/') return rest.empty();
    rest.remove_prefix(1);
  } else {
    if (rest.substr(0, base.size()) != base) return false;
    rest.remove_prefix(base.size());
    if (!rest.empty() && rest.front() != '/') return false;
    if (!rest.empty()) rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    names.emplace_back(name);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

// A folder below at: only a place to look names up in, never through a link.
int OpenNamedFolder(int at, const char* name) {
  return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool KBackupFolder::Open(const char* top, const char* path) {
  if (open_ && path_.Equals(path) && top_.Equals(top)) return true;
  open_ = false;
  std::vector<CStr> names;
  if (!NamesBelow(CStr(top), path, names)) {
    Close();
    errno = EINVAL;
    return false;
  }
  if (topFd_ < 0 || !top_.Equals(top)) {
    Close();
    // The top as the search's walk reaches it: from "/", never through a link that a
    // user other than root could have placed.
    TrustedWalkFailure failure;
    topFd_ = OpenFolderByTrustedWalk(CStr(top), uid_t(-1), failure);
    if (topFd_ < 0) {
      if (failure.IsLink()) errno = ELOOP;
      return false;
    }
    top_ = top;
  }
  if (deep_ >= 0) close(deep_);
  deep_ = -1;
  path_.Clear();
  depth_ = 0;
  // The folders held that the new path shares stay; the others go.
  size_t keep = 0;
  while (keep < chain_.size() && keep < names.size() && chain_[keep].name == names[keep]) keep++;
  while (chain_.size() > keep) {
    close(chain_.back().fd);
    chain_.pop_back();
  }
  int at = chain_.empty() ? topFd_ : chain_.back().fd;
  for (size_t i = keep; i < names.size() && i < kMaxHeld; i++) {
    const int fd = OpenNamedFolder(at, names[i].c_str());
    if (fd < 0) return false;
    chain_.push_back({names[i], fd});
    at = fd;
  }
  // Deeper than the chain: passed through name by name, only the folder itself held.
  for (size_t i = kMaxHeld; i < names.size(); i++) {
    const int fd = OpenNamedFolder(at, names[i].c_str());
    const int error = errno;
    if (at != topFd_ && (chain_.empty() || at != chain_.back().fd)) close(at);
    if (fd < 0) {
      errno = error;
      return false;
    }
    at = fd;
  }
  if (names.size() > kMaxHeld) deep_ = at;
  depth_ = names.size();
  path_ = path;
  open_ = true;
  return true;
}

int KBackupFolder::Descriptor() const {
  if (!open_) return -1;
  if (depth_ == 0) return topFd_;
  return depth_ > kMaxHeld ? deep_ : chain_[depth_ - 1].fd;
}

void KBackupFolder::Close() {
  if (deep_ >= 0) close(deep_);
  deep_ = -1;
  for (const Held& held : chain_) close(held.fd);
  chain_.clear();
  if (topFd_ >= 0) close(topFd_);
  topFd_ = -1;
  top_.Clear();
  path_.Clear();
  depth_ = 0;
  open_ = false;
}

void KOpenedPlainFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool KFileAccess::OpenPlainFileAt(const KBackupFolder& folder, const char* name, KOpenedPlainFile& file) {
  file.Close();
  // A name of the folder itself, never a path through others.
  if (!folder.IsOpen() || !*name || std::strchr(name, '/')) return false;
  const int fd = openat(folder.Descriptor(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (!GetOpenFileStatus(fd, file.status_, file.birthTime_) || !S_ISREG(file.status_.st_mode)) {
    close(fd);
    return false;
  }
  file.fd_ = fd;
  return true;
}

bool KFileAccess::BackupEntryAt(int kind, const KBackupFolder& folder, const char* name, const char* path,
                                int64_t device, int64_t inode, IBackupCallback& callback, int options) {
  if (!folder.IsOpen() || !*name || std::strchr(name, '/')) return false;
  // Held only to point at: nothing is opened through it, and a special file is never
  // opened (a device could act on an open).
  const int fd = openat(folder.Descriptor(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return false;
    KD_THROW(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", path, std::strerror(error),
             error);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  int64_t birthTime = 0;
  if (!GetOpenFileStatus(fd, st, birthTime)) {
    const int error = errno;
    KD_THROW(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", path, std::strerror(error),
             error);
  }
  if (int64_t(st.st_dev) != device || int64_t(st.st_ino) != inode) return false;
  const bool isLink = S_ISLNK(st.st_mode);
  if (((kind & kEntryLink) != 0) != isLink || ((kind & kEntryFolder) && !isLink && !S_ISDIR(st.st_mode))) return false;
  CStr target;
  if (isLink) {
    // The link the descriptor holds, whatever its name stands for by now.
    for (size_t capacity = size_t(std::max<int64_t>(st.st_size, 255)) + 1;; capacity *= 2) {
      std::string buffer(capacity, '\0');
      const ssize_t n = readlinkat(fd, "", buffer.data(), buffer.size());
      if (n < 0) {
        const int error = errno;
        KD_THROW(xInvalidLinkTarget, "Failed to read symbolic link target: %s.  Error = %s (%d)", path,
                 std::strerror(error), error);
      }
      if (size_t(n) < buffer.size()) {
        target = CStr(std::string_view(buffer.data(), size_t(n)));
        break;
      }
    }
  }
  // Flags live on plain files and folders only; a folder is opened for them through its
  // descriptor's own entry, never by name.
  uint32_t flags = 0;
  if (S_ISDIR(st.st_mode)) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int opened = open(self, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (opened >= 0) {
      flags = GetFileFlagsOfOpenFile(opened);
      close(opened);
    }
  }
  ReportAttributes(kind, path, st, birthTime, flags, callback, &target);
  // A link can carry neither a list nor attributes of the portable namespace.
  if (!isLink && (options & (kStreamNoSecurity | kStreamNoExtended)) == 0) {
    MetadataSource source{path, fd};
    source.entry = true;
    ReportMetadata(source, callback);
  }
  return true;
}

FILE* KFileAccess::OpenListedFile(const KBackupFolder& folder, const char* name, const char* path, int64_t device,
                                  int64_t inode) {
  KOpenedPlainFile file;
  if (!OpenPlainFileAt(folder, name, file)) {
    int error = errno;
    struct stat st;
    if (folder.IsOpen() && fstatat(folder.Descriptor(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Something else stands there, or the file itself cannot be opened.
      if (int64_t(st.st_dev) != device || int64_t(st.st_ino) != inode || !S_ISREG(st.st_mode))
        ThrowReplacedSinceSearch(path);
    } else if (folder.IsOpen()) {
      error = errno;
      if (error == ENOENT) KD_THROW(xFileNotFound, "Missing file for backup: %s (skipped)", path);
    }
    KD_THROW(xFileOpenFailed, "%s (%d)", std::strerror(error), error);
  }
  if (file.Device() != device || file.Inode() != inode) ThrowReplacedSinceSearch(path);
  // Its reads block again (it was opened without, in case a pipe stood there).
  (void)fcntl(file.fd_, F_SETFL, 0);
  FILE* stream = fdopen(file.fd_, "rb");
  if (!stream) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "%s (%d)", std::strerror(error), error);
  }
  file.fd_ = -1;  // the stream's now
  return stream;
}

void ThrowReplacedSinceSearch(const char* path) {
  KD_THROW(xFileReadFailed,
           "%s was replaced since the backup's search listed it: it is not read now, and the next backup reads what "
           "stands there then",
           path);
}

bool KFileAccess::BackupOpenedPlainFile(KOpenedPlainFile& file, const char* path, IBackupCallback& callback,
                                        int options) {
  KD_ASSERT(file.IsOpen());
  bool heldStill = false;
  try {
    heldStill = BackupOpenPlainFile(file.fd_, path, file.status_, file.birthTime_, callback, options);
  } catch (KDException& e) {
    file.Close();
    KD_RETHROW(e);
  }
  file.Close();
  return heldStill;
}

bool KFileAccess::ReadPlainFileAhead(const KBackupFolder& folder, const char* name, const char* path, int options,
                                     int64_t maxSize, KReadAheadFile& file, const FileIdentity* listed) {
  file.Clear();
  // A test watching the reads sees them where they happen.
  if (CurrentBackupReadObserver()) return false;
  KOpenedPlainFile opened;
  if (!OpenPlainFileAt(folder, name, opened)) return false;
  const struct stat& before = opened.status_;
  if (before.st_size > maxSize) return false;
  if (listed && (before.st_dev != listed->device || before.st_ino != listed->inode)) return false;
  try {
    (void)fcntl(opened.fd_, F_SETFL, 0);
    file.flags = GetFileFlagsOfOpenFile(opened.fd_);
    file.withMetadata = (options & (kStreamNoSecurity | kStreamNoExtended)) == 0;
    if (file.withMetadata) CollectMetadata(MetadataSource{path, opened.fd_}, file.metadata);
    // Room for a byte more, as the reads of a file's backup have; its status afterwards
    // tells whether it held still.
    file.data.resize(size_t(before.st_size) + 1);
    const size_t n = ReadPiece(opened.fd_, path, file.data.data(), file.data.size(), before.st_size);
    struct stat after {};
    if (n != size_t(before.st_size) || fstat(opened.fd_, &after) != 0 || !SameSizeAndTime(before, after)) {
      file.Clear();
      return false;
    }
    file.data.resize(n);
  } catch (const KDException&) {
    // Read again when its turn comes, where a failure is reported as it always is.
    file.Clear();
    return false;
  }
  file.status = before;
  file.birthTime = opened.birthTime_;
  file.read = true;
  return true;
}

void KFileAccess::BackupReadAheadFile(const KReadAheadFile& file, const char* path, IBackupCallback& callback) {
  KD_ASSERT(file.read);
  ReportAttributes(kEntryFile, path, file.status, file.birthTime, file.flags, callback);
  if (file.withMetadata) WriteMetadataRecords(file.metadata, callback);
  if (file.data.empty()) return;
  callback.EndMetadata();
  callback.WriteData(file.data.data(), file.data.size(), 0);
}

void KReadAheadFile::Clear() {
  read = false;
  withMetadata = false;
  status = {};
  birthTime = 0;
  flags = 0;
  metadata.hasAcl = false;
  metadata.aclText.Clear();
  metadata.attributes.clear();
  data.clear();
}

void KFileAccess::RestoreFile(int kind, const char* path, IRestoreCallback& callback, int options) {
  if (kind & kEntryFolder) CreateDirectory(path);
  const StreamMetadata metadata = ReadStreamMetadata(path, callback, options);
  if (kind == kEntryFile) {
    try {
      RestoreData(path, callback, options, metadata);
    } catch (KDException& e) {
      KD_RETHROW(e);
    }
    return;
  }
  RestoreAttributes(kind, path, callback, options);
  if (metadata.apply) ApplyMetadata(kind, path, metadata.records);
}

void KFileAccess::RestoreNewFile(KRestoreFolder& folder, const char* path, IRestoreCallback& callback, int options,
                                 bool sync, CStr& tempName, ScopedRestoreTemporary& registration,
                                 FileIdentity* identity) {
  tempName = CStr();
  const StreamMetadata metadata = ReadStreamMetadata(path, callback, options);
  const EntryOwnership plan = PlanOwnership(callback, options, folder.Owner(), false);
  const mode_t mode = plan.createMode;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    const CStr name = NewRestoreTemporaryName();
    registration.Set(folder.PathOf(name.c_str()).c_str());
    fd = folder.CreateFile(name.c_str(), mode);
    if (fd >= 0) {
      tempName = name;
    } else if (errno != EEXIST) {
      const int error = errno;
      registration.Clear();
      if (folder.Owner().IsSet() && (error == EACCES || error == EPERM)) ThrowOwnerMayNot(folder, "write", error);
      ThrowRestoreOpenFailed(path, error);
    }
  }
  if (fd < 0) {
    registration.Clear();
    ThrowRestoreOpenFailed(path, EEXIST);
  }
  const int64_t excess = CompleteNewFile(fd, path, callback, plan, metadata, sync, identity);
  if (excess > 0) KD_THROW(xExcessRestoreData, "%lld", (long long)excess);
}

void KFileAccess::RestoreEntry(int kind, KRestoreFolder& folder, const char* name, const char* path,
                               IRestoreCallback& callback, int options, KFolderAttributes* deferred) {
  const StreamMetadata metadata = ReadStreamMetadata(path, callback, options);
  const bool isFolder = (kind & kEntryFolder) && !(kind & kEntryLink);
  const EntryOwnership plan = PlanOwnership(callback, options, folder.Owner(), isFolder);
  if (isFolder) {
    bool made = false;
    const int fd = folder.OpenFolder(name, true, plan.createMode, made);
    if (fd < 0) {
      const int error = errno;
      if (folder.Owner().IsSet() && (error == EACCES || error == EPERM))
        ThrowOwnerMayNot(folder, "create folders", error);
      KD_THROW(xFileWriteFailed, "Failed to create folder (%d): %s File=%s", error, std::strerror(error), path);
    }
    // A folder that was there already keeps its owner and permissions unless they are restored.
    const bool ownership = made || !(options & kStreamNoSecurity);
    if (deferred) {
      *deferred = KFolderAttributes();
      deferred->pending = true;
      if (ownership) {
        deferred->uid = plan.uid;
        deferred->gid = plan.gid;
        deferred->hasMode = plan.mode.has_value();
        deferred->mode = plan.mode.value_or(0);
      }
      if (metadata.apply)
        for (const KStreamRecord& record : metadata.records) deferred->records.emplace_back(record.name, record.value);
    } else {
      if (ownership) ApplyOwnership(fd, path, plan);
      ApplyMetadataToOpenFile(fd, path, metadata);
    }
    close(fd);
    return;
  }

  // A link or special file is made complete in a folder of this process alone, where no
  // one can swap it, and then renamed to name.
  CStr stageName;
  const int stage = folder.MakePrivateFolder(stageName);
  if (stage < 0) {
    const int error = errno;
    if (folder.Owner().IsSet() && (error == EACCES || error == EPERM)) ThrowOwnerMayNot(folder, "write", error);
    ThrowRestoreOpenFailed(path, error);
  }
  struct StageEnd {
    KRestoreFolder& folder;
    int stage;
    const CStr& name;
    ~StageEnd() {
      unlinkat(stage, kStaged, 0);
      close(stage);
      unlinkat(folder.Descriptor(), name.c_str(), AT_REMOVEDIR);
    }
  } stageEnd{folder, stage, stageName};

  if (kind & kEntryLink) {
    const CStr target = callback.GetAttribute("target");
    if (target.IsEmpty()) KD_THROW(xInvalidLinkTarget, "Expected symbolic link target in backup: %s", path);
    if (symlinkat(target.c_str(), stage, kStaged) != 0) {
      const int error = errno;
      KD_THROW(xFileWriteFailed, "Failed to create symbolic link (%d): %s File=%s", error, std::strerror(error), path);
    }
  } else {
    const auto mode = ParseNumber(callback.GetAttribute("attr"));
    const auto device = ParseNumber(callback.GetAttribute("rdevid"));
    const mode_t type = mode ? mode_t(*mode) & S_IFMT : 0;
    const bool special = S_ISCHR(type) || S_ISBLK(type) || S_ISFIFO(type) || S_ISSOCK(type);
    if (!special || mknodat(stage, kStaged, type | 0600, dev_t(device.value_or(0))) != 0) {
      const int error = special ? errno : EINVAL;
      KD_THROW(xFileWriteFailed, "Failed to create special file (%d): %s File=%s", error, std::strerror(error), path);
    }
  }
  if ((plan.uid != uid_t(-1) || plan.gid != gid_t(-1)) &&
      fchownat(stage, kStaged, plan.uid, plan.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    KD_LOG(3, "Unable to set file userid/groupid (%d): %s File=%s", error, std::strerror(error), path);
  }
  if (!(kind & kEntryLink) && plan.mode) {
    if (fchmodat(stage, kStaged, *plan.mode, 0) != 0) {
      const int error = errno;
      KD_LOG(3, "Unable to set file permissions (%d): %s File=%s", error, std::strerror(error), path);
    }
  }
  if (metadata.apply) {
    // The staged entry by a path through the private folder's descriptor.
    char staged[80];
    std::snprintf(staged, sizeof staged, "/proc/self/fd/%d/%s", stage, kStaged);
    ApplyMetadata(kind, staged, metadata.records);
  }
  struct timespec times[2] = {};
  if (StoredTimes(path, callback, times) && utimensat(stage, kStaged, times, AT_SYMLINK_NOFOLLOW) != 0)
    LogTimesFailed(path, errno);
  if (const int error = folder.PlaceFrom(stage, kStaged, name)) {
    if (folder.Owner().IsSet() && (error == EACCES || error == EPERM)) ThrowOwnerMayNot(folder, "write", error);
    ThrowRestoreOpenFailed(path, error);
  }
}

void RestoreTimesOfFolder(KRestoreFolder& folder, const char* name, const char* path, IRestoreCallback& callback,
                          const KFolderAttributes* deferred) {
  const int fd = ReopenEntry(folder, name, O_DIRECTORY, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    LogTimesFailed(path, errno);
    return;
  }
  if (deferred && deferred->pending) {
    EntryOwnership plan;
    plan.uid = deferred->uid;
    plan.gid = deferred->gid;
    if (deferred->hasMode) plan.mode = deferred->mode;
    ApplyOwnership(fd, path, plan);
    StreamMetadata metadata;
    metadata.apply = !deferred->records.empty();
    for (const auto& [recordName, value] : deferred->records) metadata.records.push_back({recordName, value});
    ApplyMetadataToOpenFile(fd, path, metadata);
  }
  struct timespec times[2] = {};
  if (StoredTimes(path, callback, times) && futimens(fd, times) != 0) LogTimesFailed(path, errno);
  if (const auto flags = StoredFlags(path, callback)) SetFlagsOfOpenFile(fd, path, *flags);
  close(fd);
}

bool HasLockingFlags(IRestoreCallback& callback) {
  const auto flags = ParseNumber(callback.GetAttribute("flags"));
  return flags && (uint32_t(uint64_t(*flags)) & kLockingFlags) != 0;
}

void RestoreLockingFlags(KRestoreFolder& folder, const char* name, const FileIdentity& identity, const char* path,
                         IRestoreCallback& callback) {
  const auto flags = StoredFlags(path, callback);
  if (!flags || !(*flags & kLockingFlags)) return;
  const int fd = ReopenEntry(folder, name, 0, O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || !identity.known || fstat(fd, &st) != 0 || st.st_dev != identity.device || st.st_ino != identity.inode) {
    KD_LOG(3, "Unable to set file flags (%d): %s File=%s", ESTALE, std::strerror(ESTALE), path);
  } else {
    SetFlagsOfOpenFile(fd, path, *flags);
  }
  if (fd >= 0) close(fd);
}

void KFileAccess::RestoreAttributes(int kind, const char* path, IRestoreCallback& callback, int options) {
  if (kind & kEntryLink) {
    const CStr target = callback.GetAttribute("target");
    if (target.IsEmpty()) KD_THROW(xInvalidLinkTarget, "Expected symbolic link target in backup: %s", path);
    if (symlink(target.c_str(), path) != 0) {
      const int error = errno;
      KD_LOG(3, "Failed to create symbolic link (%d): %s File=%s", error, std::strerror(error), path);
    }
  }
  if (kind & kEntrySpecial) {
    const auto mode = ParseNumber(callback.GetAttribute("attr"));
    const auto device = ParseNumber(callback.GetAttribute("rdevid"));
    const mode_t type = mode ? mode_t(*mode) & S_IFMT : 0;
    const bool special = S_ISCHR(type) || S_ISBLK(type) || S_ISFIFO(type) || S_ISSOCK(type);
    if (!special || mknod(path, mode_t(*mode), dev_t(device.value_or(0))) != 0) {
      const int error = special ? errno : EINVAL;
      KD_THROW(xFileWriteFailed, "Failed to create special file (%d): %s File=%s", error, std::strerror(error), path);
    }
  }
  if (options & kStreamNoSecurity) return;

  const auto uid = ParseNumber(callback.GetAttribute("uid"));
  const auto gid = ParseNumber(callback.GetAttribute("gid"));
  if (uid || gid) {
    if (lchown(path, uid ? uid_t(*uid) : uid_t(-1), gid ? gid_t(*gid) : gid_t(-1)) != 0) {
      const int error = errno;
      KD_LOG(3, "Unable to set file userid/groupid (%d): %s File=%s", error, std::strerror(error), path);
    }
  }
  if (!(kind & kEntryLink)) {
    const auto mode = ParseNumber(callback.GetAttribute("attr"));
    // Never through a link that stands at the path.
    if (mode && *mode > 0 && fchmodat(AT_FDCWD, path, mode_t(*mode) & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      KD_LOG(3, "Unable to set file permissions (%d): %s File=%s", error, std::strerror(error), path);
    }
  }
}

void SetBackupReadObserver(BackupReadObserver observer) {
  ReadHook& hook = TheReadHook();
  std::lock_guard<std::mutex> guard(hook.lock);
  hook.observer = std::move(observer);
}

void KFileAccess::SetMetadataLimit(int64_t bytes) { g_metadataLimit.store(bytes); }

int64_t KFileAccess::MetadataLimit() { return g_metadataLimit.load(); }

void RestoreFileTimes(const char* path, IRestoreCallback& callback) {
  struct timespec times[2] = {};
  if (StoredTimes(path, callback, times) && utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) != 0)
    LogTimesFailed(path, errno);
  RestoreFileFlags(path, callback);
}

void RestoreFileFlags(const char* path, IRestoreCallback& callback) {
  const CStr flags = callback.GetAttribute("flags");
  if (!flags.IsEmpty()) {
    const auto value = ParseNumber(flags);
    if (!value || !SetFileFlags(path, uint32_t(uint64_t(*value) & 0xFFFFFFFFu))) {
      const int error = value ? errno : EINVAL;
      KD_LOG(3, "Unable to set file flags (%d): %s File=%s", error, std::strerror(error), path);
    }
  }
}
