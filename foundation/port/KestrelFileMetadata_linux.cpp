// Linux: extended attributes through the l*xattr calls, access-control lists through
// libacl, birth time through statx, file flags through the inode-flags ioctl.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelLog.h"

// FinderInfo and resource-fork data live in the "user." namespace, the one IsPortableXattrName
// accepts, so they are stored as ordinary extended attributes of the file.
const char* const kFinderInfoXattr = "user.com.apple.FinderInfo";
const char* const kResourceForkXattr = "user.com.apple.ResourceFork";

namespace {

constexpr char kDefaultPrefix[] = "default:";

// Reads a value whose size may change between asking and reading.
template <class SizeCall>
bool ReadSized(std::string& out, SizeCall call) {
  // Each round asks for the length with a null buffer, then fetches into a buffer of that length.
  // If a 10-byte value grows to 20 in between, the fetch fails with ERANGE and the next round asks
  // again; if it shrinks, out is cut to what arrived. Eight rounds bound the loop against a value
  // that keeps growing. After a false result out may hold leftover bytes, so callers must test the
  // result first.
  for (int attempt = 0; attempt < 8; attempt++) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    out.resize(size_t(size));
    // An empty value ends here, because a second call with size 0 would be another length query
    // and not a fetch.
    if (size == 0) return true;
    const ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(size_t(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

// A path whose status cannot be read counts as no link; the call that follows then reports the
// error itself.
bool IsLink(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Owns one acl_t and frees it on every way out of the scope. The pointer may stay null when the
// library call that fills it fails.
struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

// One list's text, entries separated by '\n', numeric ids, each entry with the prefix.
bool AppendAclText(acl_t acl, const char* prefix, CStr& text) {
  // The returned text is allocated by libacl and has to go back through acl_free, like the lists
  // themselves.
  char* t = acl_to_any_text(acl, prefix, '\n', TEXT_NUMERIC_IDS);
  if (!t) return false;
  // Keeps the last access entry and the first default entry on separate lines: "other::r--"
  // followed by "default:user::rwx" must not run together, or SplitAclText could not take them
  // apart again.
  if (!text.IsEmpty() && !text.EndsWith('\n')) text.Append('\n');
  text.Append(t);
  acl_free(t);
  return true;
}

// Takes the entries of one list without the "default:" prefix; the type tells which list they
// become. acl_set_file follows links, so callers must rule them out or pass a /proc entry on
// purpose.
bool SetAcl(const char* path, acl_type_t type, const CStr& text) {
  AclHolder acl;
  acl.acl = acl_from_text(text.c_str());
  if (!acl.acl) return false;
  // Text can parse and still be no usable list: "user:1000:r--" alone lacks the owner, group and
  // other entries.
  if (acl_valid(acl.acl) != 0) {
    errno = EINVAL;
    return false;
  }
  return acl_set_file(path, type, acl.acl) == 0;
}

// Inode flags of a plain file or a folder, opened without following a link or blocking
// on a special file.
int OpenForFlags(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  // ENOTSUP is the signal SetFileFlags looks for to tell a kind of file without flags from a real
  // failure. The kind is tested before opening, since opening a device can have effects of its
  // own.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = ENOTSUP;
    return -1;
  }
  // The entry may be exchanged between lstat and open: O_NOFOLLOW then refuses a link, and
  // O_NONBLOCK keeps a pipe from waiting for a writer.
  return open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// One table serves both directions, reading and writing. A row added here also joins the set of
// inode bits that SetFileFlagsOfOpenFile may clear, so a flag must not be listed unless callers
// really pass it in.
constexpr struct {
  uint32_t bsd;
  int inode;
} kFlagMap[] = {
    {kBSDFlagNoDump, FS_NODUMP_FL},
    {kBSDFlagImmutable, FS_IMMUTABLE_FL},
    {kBSDFlagAppendOnly, FS_APPEND_FL},
};

}  // namespace

bool ListXattr(const char* path, std::string& names) {
  return ReadSized(names, [path](char* buffer, size_t size) { return llistxattr(path, buffer, size); });
}

bool GetXattr(const char* path, const char* name, std::string& value) {
  return ReadSized(value, [path, name](char* buffer, size_t size) { return lgetxattr(path, name, buffer, size); });
}

bool SetXattr(const char* path, const char* name, const void* value, size_t size) {
  return lsetxattr(path, name, value, size, 0) == 0;
}

bool SetXattrOfOpenFile(int fd, const char* name, const void* value, size_t size) {
  return fsetxattr(fd, name, value, size, 0) == 0;
}

bool ListXattrOfOpenFile(int fd, std::string& names) {
  return ReadSized(names, [fd](char* buffer, size_t size) { return flistxattr(fd, buffer, size); });
}

bool GetXattrOfOpenFile(int fd, const char* name, std::string& value) {
  return ReadSized(value, [fd, name](char* buffer, size_t size) { return fgetxattr(fd, name, buffer, size); });
}

// The test of name[5] demands at least one character after the prefix, so "user." alone is
// refused.
bool IsPortableXattrName(const char* name) { return name && std::strncmp(name, "user.", 5) == 0 && name[5]; }

// Compares the 16 characters shared by system.posix_acl_access and system.posix_acl_default, so
// both match.
bool IsAclXattrName(const char* name) { return name && std::strncmp(name, "system.posix_acl", 16) == 0; }

bool HasExtendedAcl(const char* path) {
  // Links are turned away first because the ACL calls work on the target, whose list would be
  // taken for the link's own.
  if (!path || IsLink(path)) return false;
  return acl_extended_file_nofollow(path) == 1;
}

// Produces the access entries first and then, for a folder, the default entries with their prefix,
// which is the form SetAclText reads back. On failure text may already hold the access part.
bool GetAclText(const char* path, CStr& text) {
  text.Clear();
  if (!path || IsLink(path)) return false;
  AclHolder access;
  access.acl = acl_get_file(path, ACL_TYPE_ACCESS);
  if (!access.acl || !AppendAclText(access.acl, nullptr, text)) return false;
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    AclHolder inherited;
    inherited.acl = acl_get_file(path, ACL_TYPE_DEFAULT);
    // A folder without a default list yields an empty one, which adds nothing. A default list that
    // cannot be read is passed over too, while one that cannot be turned into text fails the whole
    // call.
    if (inherited.acl && acl_entries(inherited.acl) > 0 && !AppendAclText(inherited.acl, kDefaultPrefix, text))
      return false;
  }
  return true;
}

namespace {

// The descriptor's entry in /proc: a name that leads to the entry the descriptor holds.
std::string EntryPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// Goes through the /proc name because flistxattr refuses a descriptor opened with O_PATH. The call
// that follows links is needed here: the /proc entry is itself a link, and llistxattr would look
// at that instead of the held entry.
bool ListXattrOfEntry(int fd, std::string& names) {
  const std::string path = EntryPath(fd);
  return ReadSized(names, [&path](char* buffer, size_t size) { return listxattr(path.c_str(), buffer, size); });
}

bool GetXattrOfEntry(int fd, const char* name, std::string& value) {
  const std::string path = EntryPath(fd);
  return ReadSized(value,
                   [&path, name](char* buffer, size_t size) { return getxattr(path.c_str(), name, buffer, size); });
}

bool HasExtendedAclOfEntry(int fd) {
  struct stat st;
  // An O_PATH descriptor can hold a link itself, so its kind is checked as the path versions do.
  if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return acl_extended_file(EntryPath(fd).c_str()) == 1;
}

bool GetAclTextOfEntry(int fd, CStr& text) {
  text.Clear();
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return false;
  const std::string path = EntryPath(fd);
  AclHolder access;
  access.acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!access.acl || !AppendAclText(access.acl, nullptr, text)) return false;
  if (S_ISDIR(st.st_mode)) {
    AclHolder inherited;
    inherited.acl = acl_get_file(path.c_str(), ACL_TYPE_DEFAULT);
    if (inherited.acl && acl_entries(inherited.acl) > 0 && !AppendAclText(inherited.acl, kDefaultPrefix, text))
      return false;
  }
  return true;
}

bool HasExtendedAclOfOpenFile(int fd) { return acl_extended_fd(fd) == 1; }

bool GetAclTextOfOpenFile(int fd, CStr& text) {
  text.Clear();
  AclHolder access;
  access.acl = acl_get_fd(fd);
  // Reads just the access list, even for a folder; GetAclTextOfEntry also adds the default list.
  return access.acl && AppendAclText(access.acl, nullptr, text);
}

namespace {

// Splits the text form into the access entries and the default entries (prefix removed).
bool SplitAclText(const char* text, CStr& access, CStr& inherited) {
  if (!text) {
    errno = EINVAL;
    return false;
  }
  const char* line = text;
  while (*line) {
    const char* end = std::strchr(line, '\n');
    const size_t n = end ? size_t(end - line) : std::strlen(line);
    // The prefix contains no newline, so the comparison cannot run past the end of this line.
    const bool isDefault = std::strncmp(line, kDefaultPrefix, sizeof kDefaultPrefix - 1) == 0;
    CStr& target = isDefault ? inherited : access;
    const size_t skip = isDefault ? sizeof kDefaultPrefix - 1 : 0;
    // Blank lines and a bare "default:" are dropped. From "user::rw-\ndefault:user::rwx", access
    // gets "user::rw-\n" and inherited gets "user::rwx\n".
    if (n > skip) {
      target.Append(line + skip, unsigned(n - skip));
      target.Append('\n');
    }
    line += end ? n + 1 : n;
  }
  if (access.IsEmpty() && inherited.IsEmpty()) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

bool SetAclText(const char* path, const char* text) {
  if (!path || !text) {
    errno = EINVAL;
    return false;
  }
  if (IsLink(path)) {  // a list set through a link would land on its target
    errno = ELOOP;
    return false;
  }
  CStr access, inherited;
  if (!SplitAclText(text, access, inherited)) return false;
  // A list absent from the text is left as it is on disk, not removed. The access list goes first
  // and is not taken back when setting the default list fails.
  if (!access.IsEmpty() && !SetAcl(path, ACL_TYPE_ACCESS, access)) return false;
  if (!inherited.IsEmpty() && !SetAcl(path, ACL_TYPE_DEFAULT, inherited)) return false;
  return true;
}

bool SetAclTextOfOpenFile(int fd, const char* text) {
  CStr access, inherited;
  if (!SplitAclText(text, access, inherited)) return false;
  if (!access.IsEmpty()) {
    AclHolder acl;
    acl.acl = acl_from_text(access.c_str());
    if (!acl.acl) return false;
    if (acl_valid(acl.acl) != 0) {
      errno = EINVAL;
      return false;
    }
    // acl_set_fd reaches the access list alone, hence the separate way for the default list below.
    if (acl_set_fd(fd, acl.acl) != 0) return false;
  }
  if (!inherited.IsEmpty()) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    // The default list has no call of its own on a descriptor: the descriptor's entry in
    // /proc names exactly the open folder.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return SetAcl(self, ACL_TYPE_DEFAULT, inherited);
  }
  return true;
}

int64_t GetBirthTime(const char* path) {
  struct statx stx {};
  if (!path || statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0) return 0;
  // statx can succeed without supplying a birth time; the mask tells whether the field was filled.
  // Without it the modification time stands in, and 0 means the status could not be read.
  if (stx.stx_mask & STATX_BTIME) return stx.stx_btime.tv_sec;
  return stx.stx_mtime.tv_sec;
}

// One statx call on the descriptor gives both the status and the birth time, so the two belong to
// the same moment.
bool GetOpenFileStatus(int fd, struct stat& st, int64_t& birthTime) {
  struct statx stx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return false;
  if ((stx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) {
    // A file system that leaves some out: the plain status.
    if (fstat(fd, &st) != 0) return false;
  } else {
    st = {};
    // statx delivers device numbers as major and minor parts; makedev joins them into the form
    // that struct stat carries.
    st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st.st_ino = ino_t(stx.stx_ino);
    st.st_mode = mode_t(stx.stx_mode);
    st.st_nlink = nlink_t(stx.stx_nlink);
    st.st_uid = uid_t(stx.stx_uid);
    st.st_gid = gid_t(stx.stx_gid);
    st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st.st_size = off_t(stx.stx_size);
    st.st_blksize = blksize_t(stx.stx_blksize);
    st.st_blocks = blkcnt_t(stx.stx_blocks);
    st.st_atim = {time_t(stx.stx_atime.tv_sec), long(stx.stx_atime.tv_nsec)};
    st.st_mtim = {time_t(stx.stx_mtime.tv_sec), long(stx.stx_mtime.tv_nsec)};
    st.st_ctim = {time_t(stx.stx_ctime.tv_sec), long(stx.stx_ctime.tv_nsec)};
  }
  birthTime = (stx.stx_mask & STATX_BTIME) ? int64_t(stx.stx_btime.tv_sec) : int64_t(st.st_mtim.tv_sec);
  return true;
}

namespace {

uint32_t FlagsOfInode(int inode) {
  uint32_t flags = 0;
  for (const auto& m : kFlagMap)
    if (inode & m.inode) flags |= m.bsd;
  return flags;
}

}  // namespace

uint32_t GetFileFlagsOfOpenFile(int fd) {
  int inode = 0;
  // 0 stands both for no flags set and for flags that could not be read.
  return ioctl(fd, FS_IOC_GETFLAGS, &inode) == 0 ? FlagsOfInode(inode) : 0;
}

uint32_t GetFileFlags(const char* path) {
  if (!path) return 0;
  const int fd = OpenForFlags(path);
  if (fd < 0) return 0;
  const uint32_t flags = GetFileFlagsOfOpenFile(fd);
  close(fd);
  return flags;
}

bool SetFileFlags(const char* path, uint32_t flags) {
  if (!path) return false;
  const int fd = OpenForFlags(path);
  if (fd < 0) {
    bool wanted = false;
    for (const auto& m : kFlagMap) wanted |= (flags & m.bsd) != 0;
    return !wanted && errno == ENOTSUP;  // other kinds have no flags to set
  }
  const bool ok = SetFileFlagsOfOpenFile(fd, flags);
  // close may change errno, so the reason for a failure is kept across it.
  const int error = errno;
  close(fd);
  errno = error;
  return ok;
}

bool SetFileFlagsOfOpenFile(int fd, uint32_t flags) {
  // ours collects the inode bits this table governs, wanted the ones to be set among them.
  int wanted = 0, ours = 0;
  for (const auto& m : kFlagMap) {
    ours |= m.inode;
    if (flags & m.bsd) wanted |= m.inode;
  }
  int inode = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &inode) == 0;
  if (!ok && (errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP) && wanted == 0)
    return true;  // a file system without flags holds none
  // Bits outside the table survive. With inode 0x80040 (extents and no-dump) and only the
  // immutable flag asked for, ours is 0x70 and wanted 0x10, giving 0x80010.
  const int updated = (inode & ~ours) | wanted;
  // Unchanged flags are not written, so a caller without the right to set them still succeeds when
  // nothing differs.
  if (ok && updated != inode) ok = ioctl(fd, FS_IOC_SETFLAGS, &updated) == 0;
  return ok;
}

// Follows links. A resource fork counts when it is not empty, FinderInfo when at least one of its
// bytes is not zero.
bool HasResourceForkOrFinderInfo(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return false;
  const ssize_t fork = getxattr(path, kResourceForkXattr, nullptr, 0);
  if (fork > 0) return true;
  unsigned char info[32] = {};
  const ssize_t n = getxattr(path, kFinderInfoXattr, info, sizeof info);
  if (n <= 0) return false;
  for (ssize_t i = 0; i < n; i++)
    if (info[i]) return true;
  return false;
}

// Returns the number of bytes read, 0 for an attribute that is present but empty, and -1 with info
// empty on failure. A missing attribute is an ordinary case and is not logged.
int GetFinderInfo(const char* path, std::vector<unsigned char>& info) {
  info.clear();
  if (!path) return -1;
  const ssize_t size = getxattr(path, kFinderInfoXattr, nullptr, 0);
  if (size < 0) {
    const int error = errno;
    if (error != ENODATA) KD_LOG(3, "getxattr size: %s: %s (%d)", path, std::strerror(error), error);
    return -1;
  }
  info.resize(size_t(size));
  // Size 0 skips the fetch, which would only ask for the length again.
  const ssize_t got = size ? getxattr(path, kFinderInfoXattr, info.data(), info.size()) : 0;
  if (got < 0) {
    const int error = errno;
    KD_LOG(3, "getxattr attribute: %s: %s (%d)", path, std::strerror(error), error);
    info.clear();
    return -1;
  }
  info.resize(size_t(got));
  return int(got);
}

// An empty info writes nothing and leaves an existing attribute in place. Failure is printed and
// logged but not passed to the caller.
void SetFinderInfo(const char* path, const std::vector<unsigned char>& info) {
  if (!path || info.empty()) return;
  if (setxattr(path, kFinderInfoXattr, info.data(), info.size(), 0) != 0) {
    const int error = errno;
    std::printf("setxattr: %s: %s (%d)\n", path, std::strerror(error), error);
    KD_LOG(3, "setxattr: %s: %s (%d)", path, std::strerror(error), error);
  }
}
