// Linux: the freedesktop Trash, the kernel release as the system version, the file
// manager's scripts folder for the share action.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelVolumes.h"
#include "foundation/text/KestrelPathText.h"

namespace {

// Trashing works through candidate folders: MoveToUserTrash makes the path absolute, then hands it
// to TrashInto for the user's home trash, the volume's shared folder and at last the per-user one,
// stopping at the first success. TrashInto claims a name with an info file before it renames, and
// drops the claim when the rename fails, so the next candidate starts afresh. The version calls
// read the kernel release anew each time and map its minor number through small pure functions.
// The share action is a symbolic link, removed by way of the same trash code.
constexpr char kWorkflowName[] = "Share with Kestrel Disk.workflow";

// The Path key of a trash entry: percent-encoded bytes, '/' kept.
CStr EncodeTrashPath(const CStr& path) {
  static const char hex[] = "0123456789ABCDEF";
  CStr out;
  for (unsigned i = 0; i < path.Length(); i++) {
    // Unsigned, because a negative char would be undefined for isalnum and would index outside the
    // hex table. A space (0x20) becomes "%20".
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      out.Append(char(c));
    } else {
      out.Append('%');
      out.Append(hex[c >> 4]);
      out.Append(hex[c & 15]);
    }
  }
  return out;
}

// A trash folder: made 0700, or one that is there already as a folder (never a link).
int MakePrivateFolder(const CStr& folder) {
  if (mkdir(folder.c_str(), 0700) == 0) return 0;
  // Saved before lstat, which may overwrite errno.
  const int error = errno;
  struct stat st;
  if (error == EEXIST) return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return error ? error : EEXIST;
}

// The home trash of uid: the user database's home + "/.local/share/Trash"; empty when uid
// has no home there.
CStr HomeTrashOf(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A uid without an entry gives a result of 0 with found left null, so both are checked. The
  // strings of pw lie in buffer, which must outlive their use.
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return CStr();
  CStr home = PathUnderRoot(found->pw_dir);
  while (home.Length() > 1 && home.EndsWith('/')) home.Truncate(home.Length() - 1);
  // A home of "/" is emptied so that the append gives one leading slash, not two.
  if (home.Equals("/")) home.Clear();
  home.Append("/.local/share/Trash");
  return home;
}

// Moves path into one trash folder; EXDEV when the trash lies on another volume.
int TrashInto(const CStr& trash, const CStr& path, const CStr& leaf) {
  CStr base = trash;
  while (base.Length() > 1 && base.EndsWith('/')) base.Truncate(base.Length() - 1);
  const CStr parent = GetParentDirectory(base.c_str(), '/');
  // Only the parents are made here; the trash folder itself is left to MakePrivateFolder so that
  // it gets mode 0700.
  if (!parent.IsEmpty() && !CreateFolderTree(parent.c_str())) return errno ? errno : EACCES;
  CStr files = JoinPath(base.c_str(), "files");
  CStr info = JoinPath(base.c_str(), "info");
  for (const CStr* folder : std::initializer_list<const CStr*>{&base, &files, &info})
    if (int rc = MakePrivateFolder(*folder)) return rc;

  char date[32] = {};
  const time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);

  // A taken name gets a number: "a.txt", then "a.txt.2", up to "a.txt.9999", after which the
  // answer is EEXIST.
  for (int n = 1; n < 10000; n++) {
    const CStr name = n == 1 ? leaf : CStr::Format("%s.%d", leaf, n);
    const CStr infoPath = JoinPath(info.c_str(), (name + ".trashinfo").c_str());
    const CStr target = JoinPath(files.c_str(), name.c_str());
    // The info file claims the name.
    const int fd = open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    struct stat st;
    // An entry under files/ may have no info file. Since rename would replace an existing file,
    // the claim is given up and the next number tried.
    if (lstat(target.c_str(), &st) == 0) {
      close(fd);
      unlink(infoPath.c_str());
      continue;
    }
    const CStr text = CStr::Format("[Trash Info]\nPath=%s\nDeletionDate=%s\n", EncodeTrashPath(path), date);
    // A short write counts as a failure, so a truncated info file is never kept.
    const bool written = write(fd, text.c_str(), text.Length()) == ssize_t(text.Length());
    const int writeError = errno;
    close(fd);
    if (!written) {
      unlink(infoPath.c_str());
      return writeError ? writeError : EIO;
    }
    // rename cannot cross file systems and then fails with EXDEV. The info file is removed so that
    // it does not describe an entry that never arrived.
    if (rename(path.c_str(), target.c_str()) != 0) {
      const int error = errno;
      unlink(infoPath.c_str());
      return error;
    }
    return 0;
  }
  return EEXIST;
}

}  // namespace

int MoveToTrash(const char* path) { return MoveToUserTrash(path, getuid()); }

int MoveToUserTrash(const char* path, uid_t uid) {
  if (!path || !*path) return EINVAL;
  CStr absolute(path);
  if (!IsAbsolutePath(path)) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return errno;
    absolute = JoinPath(cwd, path);
  }
  while (absolute.Length() > 1 && absolute.EndsWith('/')) absolute.Truncate(absolute.Length() - 1);
  struct stat st;
  // lstat looks at a link itself, so a dangling link can be trashed too.
  if (lstat(absolute.c_str(), &st) != 0) return errno;
  const CStr leaf = GetLeafName(absolute.c_str(), '/');
  if (leaf.IsEmpty() || leaf.Equals(".") || leaf.Equals("..")) return EINVAL;

  // Only the process's own user gets the folder that depends on the environment; for another uid
  // those variables would name the wrong home.
  const CStr home = uid == getuid() ? GetUserTrashFolder() : HomeTrashOf(uid);
  // Without a home trash, EXDEV stands in as the result and the volume's folders are tried.
  int rc = home.IsEmpty() ? EXDEV : TrashInto(home, absolute, leaf);
  if (rc == 0) return 0;
  // The volume's own trash folders: the shared .Trash (sticky, not a link), then .Trash-<uid>.
  const CStr mount = GetVolumeMountPath(absolute.c_str());
  if (mount.IsEmpty()) return rc;
  // Placed by the paths layer (under a test root that holds that folder), else the mount.
  CStr top = PathUnderRoot(mount.c_str());
  if (!DirectoryExists(top.c_str())) top = mount;
  const CStr shared = JoinPath(top.c_str(), ".Trash");
  struct stat sharedStatus;
  // The sticky bit keeps users from removing or renaming each other's folders inside the shared
  // one.
  if (lstat(shared.c_str(), &sharedStatus) == 0 && S_ISDIR(sharedStatus.st_mode) && (sharedStatus.st_mode & S_ISVTX)) {
    rc = TrashInto(JoinPath(shared.c_str(), CStr::Format("%u", unsigned(uid)).c_str()), absolute, leaf);
    if (rc == 0) return 0;
  }
  // The caller sees this last attempt's error; earlier ones are dropped.
  return TrashInto(JoinPath(top.c_str(), CStr::Format(".Trash-%u", unsigned(uid)).c_str()), absolute, leaf);
}

int DestroyFile(const char* path) {
  if (!path || !*path) return EINVAL;
  std::error_code ec;
  const auto removed = std::filesystem::remove_all(path, ec);
  if (ec) return ec.value();
  // remove_all reports a missing path as zero removals without an error, hence ENOENT here.
  return removed > 0 ? 0 : ENOENT;
}

KestrelOSVersion ParseOSVersion(const char* release) {
  KestrelOSVersion version;
  int* parts[] = {&version.major, &version.minor, &version.patch};
  const char* p = release ? release : "";
  for (int* part : parts) {
    // Checked first because strtol would also accept blanks and a sign. "6.1-rc2" gives 6, 1, then
    // stops at '-', leaving patch 0.
    if (!std::isdigit(static_cast<unsigned char>(*p))) break;
    char* end = nullptr;
    *part = int(std::strtol(p, &end, 10));
    p = end;
    if (*p != '.') break;
    p++;
  }
  return version;
}

KestrelOSVersion GetRunningOSVersion() {
  struct utsname name {};
  if (uname(&name) != 0) return KestrelOSVersion();
  return ParseOSVersion(name.release);
}

// Release 5.15 gives 15, while 6.1 gives -2.
int SystemVersionForMinor(int minor) { return minor >= 9 ? minor : -2; }

int PlatformCodeForMinor(int minor) { return minor >= 9 && minor <= 12 ? minor - 8 : 5; }

int GetOSXSystemVersion() {
  const KestrelOSVersion version = GetRunningOSVersion();
  {
    KScopedLock lock(LogMutex());
    LogMessage("[GetOSXSystemVersion] Version: %d.%d.%d", version.major, version.minor, version.patch);
  }
  return SystemVersionForMinor(version.minor);
}

int GetOSXPlatformCode() { return PlatformCodeForMinor(GetRunningOSVersion().minor); }

int GetOSXPatchVersion() { return GetRunningOSVersion().patch; }

bool InstallShareServiceWorkflow() {
  CStr target = GetUserServicesFolder();
  while (target.Length() > 1 && target.EndsWith('/')) target.Truncate(target.Length() - 1);
  KScopedLock lock(LogMutex());
  // GetOSXSystemVersion locks LogMutex again while this function holds it, so the mutex must allow
  // nested locking by one thread. An unsupported version is only logged; the link is still made.
  if (GetOSXSystemVersion() == -2) LogMessage("OS Version unknown or unsupported.");
  if (target.IsEmpty() || (!DirectoryExists(target.c_str()) && !CreateFolderTree(target.c_str()))) {
    LogMessage("Unable to create dir '%s'", target);
    return false;
  }
  CStr bundle = GetApplicationFolder();
  while (bundle.Length() > 1 && bundle.EndsWith('/')) bundle.Truncate(bundle.Length() - 1);
  LogMessage("Application Bundle Directory = '%s' ", bundle);
  const CStr source = bundle + "/Automator/" + kWorkflowName;
  const CStr link = target + "/" + kWorkflowName;
  LogMessage("Creating Symbolic Link from '%s' to '%s'", source, link);
  try {
    CreateSymbolicLink(link.c_str(), source.c_str());
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    return false;
  }
  return true;
}

bool RemoveShareServiceWorkflow() {
  const CStr link = JoinPath(GetUserServicesFolder().c_str(), kWorkflowName);
  {
    // The block ends the lock before the file is moved.
    KScopedLock lock(LogMutex());
    LogMessage("Moving Symbolic Link from '%s' to Trash", link);
  }
  // The result is ignored, so a link that is already gone still answers true.
  MoveToTrash(link.c_str());
  return true;
}

KestrelGrowl& KestrelGrowl::GetInstance() {
  // Never deleted, so the notifier stays usable while other static objects are destroyed at exit.
  static KestrelGrowl* instance = new KestrelGrowl;
  return *instance;
}

void KestrelGrowl::Notify(const char* title, const char* message, const char* identifier, bool /*flag*/) {
  // An empty std::function would throw when called, hence the test; null texts reach the poster as
  // empty strings.
  if (enabled && poster_) poster_(title ? title : "", message ? message : "", identifier ? identifier : "");
}
