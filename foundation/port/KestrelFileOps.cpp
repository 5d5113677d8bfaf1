/*
 * Wraps POSIX file calls for the rest of the program, turning their results into plain answers,
 * error numbers or exceptions. Moves and folder creation are built in steps ordered so that an
 * interrupted or failed run leaves the old data usable. Letter-case behaviour of a folder is found
 * by writing two probe files, and the answers are kept in a process-wide map. One mutex guards
 * that map and is held during probing, so the cleanup of old probe files cannot disturb a probe of
 * this process.
 */
#include "foundation/port/KestrelFileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"

namespace {

// Folder path -> whether its file system distinguishes case.
std::mutex g_caseLock;
std::map<std::string, bool>& CaseCache() {
  // The map is allocated once and never freed, so it stays usable while other static objects are
  // destroyed at exit.
  static auto* cache = new std::map<std::string, bool>;  // guarded by g_caseLock
  return *cache;
}

}  // namespace

CStr SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r may return a fixed string and leave buffer untouched, so its result is used
  // and not the buffer.
  return CStr(strerror_r(error, buffer, sizeof buffer));
}

bool CreateDirectory(const char* path) {
  if (!path) throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", nullptr, "path != NULL");
  return mkdir(path, 0777) == 0;
}

bool CreateParentDirectories(const char* path, DirectoryCreatedCallback callback, void* userData, uid_t uid,
                             gid_t gid) {
  if (!path) return false;
  // Recursion walks upwards until a folder exists, then creates on the way back. For "a/b/c.txt"
  // with nothing there, "a" is made first, then "a/b"; c.txt itself is not touched. For "/x" the
  // folder part is empty, which DirectoryExists accepts, and this ends the walk at the root.
  const char* last = FindLastSeparator(path);
  if (!last) return true;
  const CStr folder(std::string_view(path, size_t(last - path)));
  if (DirectoryExists(folder.c_str())) return true;
  // The ids -1 keep inner levels from changing owners, so just the folder directly above the last
  // element is given away.
  if (!CreateParentDirectories(folder.c_str(), callback, userData, uid_t(-1), gid_t(-1))) return false;
  if (!CreateDirectory(folder.c_str())) {
    // Saved at once, because the checks below make system calls that overwrite errno.
    const int error = errno;
    if (DirectoryExists(folder.c_str())) return true;  // made by someone else meanwhile
    struct stat st;
    // A file of the user's stands where the folder belongs: it stays, and the caller learns why.
    if (lstat(folder.c_str(), &st) == 0)
      KD_THROW(xFileExists, "Cannot create the folder %s: a file of that name is in the way", folder);
    errno = error;
    return false;
  }
  // The folder stays, as its creator's, when it cannot be given away.
  if (uid != uid_t(-1) && gid != gid_t(-1) && chown(folder.c_str(), uid, gid) != 0)
    KD_LOG(3, "Cannot give the folder %s to %d:%d (errno %d)", folder.c_str(), int(uid), int(gid), errno);
  if (callback) callback(folder.c_str(), userData);
  return true;
}

bool CreateDirectoryTree(const char* path, uid_t uid, gid_t gid) {
  if (!path || !*path) return false;
  // Joining an empty last element makes the folder itself the parent, so it is created along with
  // those above it.
  return CreateParentDirectories(JoinPath(path, "").c_str(), nullptr, nullptr, uid, gid);
}

bool MakeFolderPrivate(const char* path) {
  struct stat st;
  // lstat keeps a link from being taken for the folder it leads to.
  if (!path || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // The comparison includes the set-id and sticky bits, so a folder with mode 02700 is also
  // brought to 0700.
  if ((st.st_mode & 07777) == 0700) return true;
  return chmod(path, 0700) == 0;
}

bool FileExists(const char* path) {
  struct stat st;
  // A link whose target is missing counts as not existing.
  return path && stat(path, &st) == 0;
}

bool DirectoryExists(const char* path) {
  // Null and empty paths count as present, which CreateParentDirectories relies on to stop.
  if (!path || !*path) return true;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int64_t GetFileSize(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return st.st_size;
}

int64_t GetFileModificationTime(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return st.st_mtime;
}

bool SetFileTimes(const char* path, int64_t time) {
  if (!path) return false;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time_t(time);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path, times, 0) == 0;
}

bool IsFileInUse(const char* path) {
  if (!FileExists(path)) return false;
  // Append mode neither truncates nor writes, so the content is untouched. Any failure to open
  // counts as in use, including missing permission.
  FILE* file = std::fopen(path, "ab");
  if (!file) return true;
  std::fclose(file);
  return false;
}

bool GetFreeDiskSpace(const char* path, int64_t& bytes) {
  struct statvfs vs;
  if (!path || statvfs(path, &vs) != 0) return false;
  // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
  // blocks of 4096 bytes give 4096000.
  bytes = int64_t(vs.f_bavail) * int64_t(vs.f_frsize);
  return true;
}

int RenameNoReplace(const char* from, const char* to) {
  if (!from || !to) return EINVAL;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // These errors mean the file system or kernel lacks the no-replace rename. Others, such as
  // EEXIST, are the final answer.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  // link fails with EEXIST when the target name is taken, so the fallback does not replace either.
  if (link(from, to) != 0) return errno;
  unlink(from);
  return 0;
}

namespace {

// Copies the open source into a new file at path with the mode and flushes it to disk;
// 0 or the errno (the partial file removed).
int CopyToNewFile(int in, const char* path, mode_t mode) {
  // O_EXCL guarantees a file of our own, which makes removing it after a failure correct.
  const int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) return errno;
  char buffer[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    // write may take less than offered: if 40000 of 65536 bytes go out, the next round sends the
    // remaining 25536. An interrupted write is simply repeated.
    for (ssize_t done = 0; done < n && !error;) {
      const ssize_t w = write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno != EINTR) error = errno;
      if (w > 0) done += w;
    }
    if (error) break;
  }
  // Some file systems report a failed write only at fsync or close, so both results count. The
  // first error is the one returned.
  if (!error && fsync(out) != 0) error = errno;
  if (close(out) != 0 && !error) error = errno;
  if (error) unlink(path);
  return error;
}

}  // namespace

int MoveFileReplacing(const char* from, const char* to) {
  if (!from || !to) return EINVAL;
  if (rename(from, to) == 0) return 0;
  // Just a move across file systems goes on to copying; other rename errors are returned as they
  // are.
  if (errno != EXDEV) return errno;
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0) {
    const int error = errno;
    close(in);
    return error;
  }
  // The copy lies beside the target, so the final rename stays within one file system and swaps
  // the file in one step.
  const std::string partial = std::string(to) + ".$$$moving$$$";
  // A partial file from an interrupted move would make the exclusive create fail.
  unlink(partial.c_str());
  int error = CopyToNewFile(in, partial.c_str(), st.st_mode);
  close(in);
  if (error) return error;
  if (rename(partial.c_str(), to) != 0) {
    error = errno;
    unlink(partial.c_str());
    return error;
  }
  // The copy is in place: make its name durable before the original goes.
  const std::string folder = std::string(to).substr(0, std::string(to).rfind('/') + 1);
  // "/data/x" gives "/data/", while a bare "x" gives an empty folder and so ".". Being unable to
  // open or flush the folder does not fail the move.
  const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  if (unlink(from) != 0) return errno;
  return 0;
}

bool CopyLocalFile(const char* source, const char* destination) {
  struct stat st;
  if (!source || !destination || stat(source, &st) != 0) return false;
  UniqueFile in(std::fopen(source, "rbe"));
  if (!in) return false;
  // The mode applies when the file is created; an existing destination is emptied and keeps its
  // own.
  const int fd = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return false;
  FILE* outFile = fdopen(fd, "wb");
  if (!outFile) {
    close(fd);
    return false;
  }
  UniqueFile out(outFile);
  char buffer[2048];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, in.get());
    if (n > 0 && std::fwrite(buffer, 1, n, out.get()) != n) break;
    // fread comes back short at the end of the file or on an error, and ferror separates the two.
    // A 4096-byte source takes two full reads and a third of 0 bytes that finishes the copy.
    if (n < sizeof buffer) {
      if (std::ferror(in.get())) break;
      // Buffered bytes reach the file only now; a failure here is a failed copy too.
      if (std::fclose(out.release()) != 0)
        KD_THROW(xFileWriteFailed, "Error copying file: '%s' to '%s'", source, destination);
      return true;
    }
  }
  KD_THROW(xFileWriteFailed, "Error copying file: '%s' to '%s'", source, destination);
}

const char* GetTempFolder() { return "/tmp"; }

void GetPathOwner(CStr& path, uid_t& uid, gid_t& gid) {
  // Cuts one component per round: for "/srv/new/x" with only "/srv" present, path ends as "/srv"
  // and the ids are its owner and group.
  while (path.Length() > 1) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      uid = st.st_uid;
      gid = st.st_gid;
      return;
    }
    const unsigned slash = path.ReverseFind('/');
    if (slash == CStr::npos) break;
    path.Truncate(slash);
  }
  uid = uid_t(-1);
  gid = gid_t(-1);
}

CStr GetNameOnDisk(const char* path) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return CStr();
  CStr folder, leaf;
  if (!SplitPath(path, folder, leaf, '/')) {
    folder = ".";
    leaf = path;
  } else if (folder.IsEmpty()) {
    folder = "/";
  }
  CStr name = leaf;
  // On a file system that ignores case the entry's stored name may differ from the one asked for.
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      // Both tests are needed: the inode alone could match another hard link in the folder, the
      // name alone a different file that differs in case.
      if (entry->d_ino == st.st_ino && strcasecmp(entry->d_name, leaf.c_str()) == 0) {
        name = entry->d_name;
        break;
      }
    }
    closedir(dir);
  }
  // Names that are too long or not valid UTF-8 are answered like a path that cannot be resolved.
  if (name.Length() > 1024 || !IsValidUTF8(name.c_str())) return CStr();
  return name;
}

void CreateHardLink(const char* newPath, const char* existingPath) {
  if (link(existingPath, newPath) != 0) {
    const int error = errno;
    KD_THROW(xCreateHardlinkFailed, "%s (%d)", std::strerror(error), error);
  }
}

void CreateSymbolicLink(const char* linkPath, const char* target) {
  if (symlink(target, linkPath) != 0) {
    const int error = errno;
    KD_THROW(xCreateSymbolicLinkFailed, "%s (%d)", std::strerror(error), error);
  }
}

bool IsCaseSensitiveFolder(const char* folder) {
  if (!folder) return false;
  const std::string key(folder);
  // Held through the whole probe, so two threads cannot pick the same n, and RemoveStaleCaseProbe
  // has to wait.
  std::lock_guard<std::mutex> lock(g_caseLock);
  auto found = CaseCache().find(key);
  if (found != CaseCache().end()) return found->second;

  CStr lower, upper;
  // Looks for a number whose two names are both free, so files already there are not overwritten.
  for (int n = 0;; n++) {
    lower = JoinPath(folder, CStr::Format(".%d.aBa.$$$cs-test$$$", n).c_str());
    upper = JoinPath(folder, CStr::Format(".%d.AbA.$$$cs-test$$$", n).c_str());
    if (!FileExists(lower.c_str()) && !FileExists(upper.c_str())) break;
  }
  auto writeProbe = [](const CStr& path, char byte) {
    FILE* file = std::fopen(path.c_str(), "wbe");
    if (!file) return;
    std::fputc(byte, file);
    std::fclose(file);
  };
  writeProbe(lower, 'A');
  writeProbe(upper, 'B');
  // The first name is removed before the second is looked for. Where case is ignored both names
  // lead to one file, so it is gone by then and upperFound is false; testing both first would find
  // both.
  const bool lowerFound = FileExists(lower.c_str());
  if (lowerFound) unlink(lower.c_str());
  const bool upperFound = FileExists(upper.c_str());
  if (upperFound) unlink(upper.c_str());
  const bool sensitive = lowerFound && upperFound;
  // A false answer is kept too, including the one given when the probe files could not be created.
  CaseCache()[key] = sensitive;
  return sensitive;
}

bool IsCaseProbeName(const char* name) {
  // At least one digit must follow the dot, so ".12.aBa.$$$cs-test$$$" passes and
  // "..aBa.$$$cs-test$$$" does not.
  if (!name || name[0] != '.' || !std::isdigit(static_cast<unsigned char>(name[1]))) return false;
  const char* p = name + 1;
  while (std::isdigit(static_cast<unsigned char>(*p))) p++;
  return std::strcmp(p, ".aBa.$$$cs-test$$$") == 0 || std::strcmp(p, ".AbA.$$$cs-test$$$") == 0;
}

bool RemoveStaleCaseProbe(const char* folder, const char* name) {
  if (!folder || !IsCaseProbeName(name)) return false;
  const CStr path = JoinPath(folder, name);
  // Under the probe's lock: no probe of this process writes its files meanwhile.
  std::lock_guard<std::mutex> lock(g_caseLock);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A file 1 second old may belong to another process's running probe and stays; at 2 seconds it
  // may go. A modification time in the future gives a negative age and also stays.
  if (int64_t(std::time(nullptr)) - int64_t(st.st_mtime) < kStaleCaseProbeSeconds) return false;
  return unlink(path.c_str()) == 0;
}

void ResetCaseSensitivityCache() {
  std::lock_guard<std::mutex> lock(g_caseLock);
  CaseCache().clear();
}

void SetCaseSensitivityAnswer(const char* folder, bool caseSensitive) {
  if (!folder) return;
  std::lock_guard<std::mutex> lock(g_caseLock);
  CaseCache()[std::string(folder)] = caseSensitive;
}

bool MayWritePath(const char* path) {
  if (!path || !*path) return false;
  // faccessat2 with AT_EACCESS checks with the thread's filesystem ids; plain access(2)
  // would check the process's real ids.
  // A folder takes new entries only when it may also be searched.
  struct stat st;
  if (stat(path, &st) != 0) return false;
  const int mode = S_ISDIR(st.st_mode) ? W_OK | X_OK : W_OK;
  const long rc = syscall(SYS_faccessat2, AT_FDCWD, path, mode, AT_EACCESS);
  if (rc == 0) return true;
  // Just a kernel without the call falls through to the mode bits; a refusal is final.
  if (errno != ENOSYS) return false;
  // Kernels before 5.8: the mode bits against the filesystem ids (no access lists).
  const uid_t uid = CurrentFsUid();
  if (uid == 0) return true;
  // For a folder 3 is write (2) plus search (1), and both must be granted. Mode 0750 passes for
  // the owner (7 & 3 is 3) but not for the group (5 & 3 is 1).
  const mode_t bits = S_ISDIR(st.st_mode) ? 3 : 2;  // write, and search for folders
  // The first class that matches decides, as in the kernel: an owner without write permission is
  // refused even where others have it.
  if (st.st_uid == uid) return ((st.st_mode >> 6) & bits) == bits;
  if (st.st_gid == CurrentFsGid()) return ((st.st_mode >> 3) & bits) == bits;
  return (st.st_mode & bits) == bits;
}

bool IsFolderWritable(const char* folder) {
  if (!folder) return false;
  const CStr probe = JoinPath(folder, ".$$$is-writeable-test$$$.tmp");
  FILE* file = std::fopen(probe.c_str(), "wbe");
  if (!file) return false;
  std::fclose(file);
  unlink(probe.c_str());
  return true;
}

int ReadFileHeader(const char* filename, void* header, int headerSize) {
  KD_ASSERT(headerSize >= 0);
  KD_ASSERT(0 != filename);
  KD_ASSERT(0 != header);
  // Cleared first, so a short file leaves zeros behind its data: 10 bytes read into a 64-byte
  // header return 10 and leave 54 zeros.
  std::memset(header, 0, size_t(headerSize));
  UniqueFile file(std::fopen(filename, "rbe"));
  if (!file) return 0;
  return int(std::fread(header, 1, size_t(headerSize), file.get()));
}

int ReadWholeFileBytes(const char* path, std::string& bytes) {
  bytes.clear();
  // Without blocking until its type is known: a pipe would wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  struct stat st;
  // The type is taken from the open descriptor, so it describes the very file that is read. Once
  // it is known to be plain, blocking mode is restored.
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (fcntl(fd, F_SETFL, 0) != 0)
    error = errno;
  if (error == 0) {
    // The size is a hint only: files of /proc tell 0, and a file may grow while read.
    bytes.reserve(size_t(std::max<off_t>(st.st_size, 0)));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      bytes.append(buffer, size_t(n));
    }
  }
  ::close(fd);
  // Content read before an error is dropped, so a caller cannot mistake a part for the whole.
  if (error != 0) bytes.clear();
  return error;
}

int64_t GetOpenFileSize(FILE* file) {
  // -1 also covers streams that cannot seek, such as pipes. The caller's position is not kept.
  if (!file || fseeko(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = ftello(file);
  fseeko(file, 0, SEEK_SET);
  return size;
}
