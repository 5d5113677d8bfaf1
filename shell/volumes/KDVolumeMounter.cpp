#include "shell/volumes/KDVolumeMounter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelProcess.h"

namespace {

std::mutex g_lock;
KDVolumeMounter* g_mounter = nullptr;  // guarded by g_lock
std::string g_volumeRoot;              // guarded by g_lock
std::string g_mountInfoPath;           // guarded by g_lock
std::string g_volumeUser;              // guarded by g_lock
std::string g_passwordFile;            // guarded by g_lock

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 3 < text.size() && isdigit(text[i + 1]) && isdigit(text[i + 2]) &&
        isdigit(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A volume name from outside becomes one path component, or nothing.
bool ValidVolumeName(const char* name) {
  if (!name || !*name) return false;
  const std::string n = name;
  return n != "." && n != ".." && n.find('/') == std::string::npos;
}

// A network drive named by a path (as the drive-mapping panel stores it on this
// platform) is mounted at that path; a plain name is a volume under the volume root.
bool IsMountPointPath(const char* value) { return value && value[0] == '/'; }

// A fully-qualified mount point: "/" and components, none empty, "." or "..".
bool ValidMountPointPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/' || path.find('\0') != std::string::npos) return false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsEmptyFolder(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

// The link GVfs's mounter leaves at a mount point, whether or not its share is reachable.
bool IsGvfsLink(const std::string& path) {
  std::string to(4096, '\0');
  const ssize_t n = readlink(path.c_str(), to.data(), to.size());
  if (n <= 0) return false;
  to.resize(size_t(n));
  return to.find("/gvfs/dav:") != std::string::npos || to.find("/gvfs/davs:") != std::string::npos;
}

// True when no folder on the way to path (path itself included, as far as it exists) is
// a link, belongs to someone other than root or this user, or (above path) lets others
// change its entries without the sticky bit: nobody else can swap a part of the path
// for a link to another folder between the check and the mount.
bool IsPathOursToMountOn(const std::string& path) {
  const uid_t self = geteuid();
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = end == std::string::npos ? path : path.substr(0, end);
    struct stat st {};
    if (lstat(part.c_str(), &st) != 0) return true;  // made from here on, by this user
    if (S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != self)) return false;
    const bool above = end != std::string::npos;
    if (above && (!S_ISDIR(st.st_mode) || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)))) return false;
    if (!above) return true;
  }
}

// Makes the mount point at path ready: a missing one is made (with its parents), an empty
// folder is used as it is, the link of an earlier GVfs mount whose share is gone is
// removed first. made: the folder is this call's. 0, or the error with why.
int PrepareMountPoint(const std::string& path, bool& made, std::string& why) {
  made = false;
  if (!ValidMountPointPath(path)) {
    why = "The mount point \"" + path + "\" is not a fully-qualified folder path";
    return EINVAL;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && IsGvfsLink(path)) unlink(path.c_str());
  if (!IsPathOursToMountOn(path)) {
    why = "The mount point \"" + path + "\" lies behind a link or in a folder of another user";
    return EPERM;
  }
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && IsEmptyFolder(path)) return 0;
    why = "The mount point \"" + path + "\" exists and is not an empty folder";
    return EEXIST;
  }
  const std::string parent = path.substr(0, path.find_last_of('/') + 1);
  if (!CreateFolderTree(parent.c_str()) || mkdir(path.c_str(), 0700) != 0) {
    const int error = errno ? errno : EIO;
    why = "The mount point \"" + path + "\" could not be made: " + std::strerror(error);
    return error;
  }
  made = true;
  return 0;
}

bool FindProgram(const char* name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/sbin:/usr/sbin";
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    if (access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One value of a davfs2 secrets line: quoted, with '"' and '\\' escaped.
std::string SecretsValue(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool WriteNewPrivateFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = write(fd, text.data(), text.size()) == ssize_t(text.size());
  return close(fd) == 0 && whole;
}

bool HasLineBreak(const WebDAVCredentials& credentials) {
  return credentials.user.find_first_of("\r\n") != std::string::npos ||
         credentials.password.find_first_of("\r\n") != std::string::npos;
}

// A failed run's status and what it printed.
int FailedRun(const ProgramRun& run, const char* program, std::string& message) {
  if (run.startError != 0) {
    message = std::string(program) + " could not be started";
    return run.startError;
  }
  message = run.output.c_str();
  return run.exitStatus != 0 ? run.exitStatus : EIO;
}

bool RanWell(const ProgramRun& run) { return run.startError == 0 && !run.signalled && run.exitStatus == 0; }

}  // namespace

bool MountedVolume::IsWebDAV() const {
  // davfs2 shows as "davfs", "fuse.davfs", or plain "fuse" with the URL as its source.
  return fsType == "davfs" || fsType == "fuse.davfs" ||
         (fsType == "fuse" && (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0));
}

std::string MountedVolume::Name() const {
  const size_t slash = mountPoint.find_last_of('/');
  return slash == std::string::npos ? mountPoint : mountPoint.substr(slash + 1);
}

bool ParseMountInfoLine(const std::string& line, MountedVolume& volume) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  std::string field;
  while (in >> field) fields.push_back(field);
  size_t dash = 0;
  for (size_t i = 6; i < fields.size(); i++) {
    if (fields[i] == "-") {
      dash = i;
      break;
    }
  }
  if (fields.size() < 10 || dash == 0 || dash + 2 >= fields.size()) return false;
  volume.mountPoint = Unescape(fields[4]);
  volume.fsType = Unescape(fields[dash + 1]);
  volume.source = Unescape(fields[dash + 2]);
  return true;
}

void SetMountInfoPath(const char* path) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_mountInfoPath = path ? path : "";
}

std::vector<MountedVolume> ReadMountedVolumes() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    path = g_mountInfoPath.empty() ? "/proc/self/mountinfo" : g_mountInfoPath;
  }
  std::vector<MountedVolume> volumes;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    MountedVolume volume;
    if (ParseMountInfoLine(line, volume)) volumes.push_back(volume);
  }
  return volumes;
}

bool DavfsMounter::Available() { return FindProgram("mount.davfs"); }

// davfs2 refuses (EINVAL) a kernel read or directory read larger than its message
// buffer, 16 KiB unless told otherwise. Recent kernels read a folder in pieces as large
// as the reader's buffer, up to FUSE's 32 pages (128 KiB): `ls` asks for 32 KiB, so every
// listing failed ("Invalid argument") however right the volume's answers were. Room
// for the largest piece and its header.
constexpr const char* kDavfsBufferLine = "buf_size 256\n";

int DavfsMounter::Mount(const std::string& url, const std::string& mountPoint, const WebDAVCredentials& credentials,
                        std::string& message) {
  if (!Available()) {
    message = kDavfsMissingMessage;
    return ENOENT;
  }
  if (HasLineBreak(credentials)) {
    message = "The volume's credentials hold a line break";
    return EINVAL;
  }
  // The credentials (empty ones too, so mount.davfs asks nothing) in a private folder
  // that lives only while the mount starts.
  const CStr caches = GetUserCachesFolder();
  std::string folder = std::string(caches.IsEmpty() ? "/tmp/" : caches.c_str()) + "davfs.XXXXXX";
  if (!CreateFolderTree(caches.IsEmpty() ? "/tmp/" : caches.c_str()) || !mkdtemp(folder.data())) {
    message = "No private folder for the volume's credentials";
    return errno ? errno : EIO;
  }
  const std::string conf = folder + "/davfs2.conf";
  const std::string secrets = folder + "/secrets";
  int status = 0;
  if (!WriteNewPrivateFile(secrets, SecretsValue(url) + " " + SecretsValue(credentials.user) + " " +
                                        SecretsValue(credentials.password) + "\n") ||
      !WriteNewPrivateFile(conf, "secrets " + secrets + "\n" + kDavfsBufferLine)) {
    message = "The volume's credentials could not be written";
    status = errno ? errno : EIO;
  } else {
    const std::string option = "conf=" + conf;
    const ProgramRun run =
        RunProgram({"mount", "-t", "davfs", "-o", option.c_str(), url.c_str(), mountPoint.c_str()}, true, 4096);
    if (!RanWell(run)) status = FailedRun(run, "mount", message);
  }
  unlink(secrets.c_str());
  unlink(conf.c_str());
  rmdir(folder.c_str());
  return status;
}

bool DavfsMounter::Unmount(const std::string& mountPoint) {
  const ProgramRun run = RunProgram({"umount", "-f", mountPoint.c_str()}, true, 4096);
  return run.startError == 0 && !run.signalled && run.exitStatus == 0;
}

bool GvfsMounter::Available() {
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus && FindProgram("gio");
}

bool GvfsMounter::IsMountLink(const std::string& path) {
  struct stat link {};
  struct stat target {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || stat(path.c_str(), &target) != 0) return false;
  std::string to(4096, '\0');
  const ssize_t n = readlink(path.c_str(), to.data(), to.size());
  if (n <= 0) return false;
  to.resize(size_t(n));
  return to.find("/gvfs/dav:") != std::string::npos || to.find("/gvfs/davs:") != std::string::npos;
}

int GvfsMounter::Mount(const std::string& url, const std::string& mountPoint, const WebDAVCredentials& credentials,
                       std::string& message) {
  if (!Available()) {
    message = "WebDAV mounting as the user needs GVfs (gio) and a desktop session";
    return ENOENT;
  }
  if (HasLineBreak(credentials)) {
    message = "The volume's credentials hold a line break";
    return EINVAL;
  }
  // gio asks for the user name and then the password on its standard input, and only
  // when the server wants them.
  std::string dav = url;
  if (dav.rfind("http://", 0) == 0) dav = "dav://" + dav.substr(7);
  if (dav.rfind("https://", 0) == 0) dav = "davs://" + dav.substr(8);
  const std::string input = credentials.user.empty() ? "" : credentials.user + "\n" + credentials.password + "\n";
  const ProgramRun mounted = RunProgramWithInput({"gio", "mount", dav.c_str()}, &input, true, 4096);
  if (!RanWell(mounted)) return FailedRun(mounted, "gio", message);
  // The share's folder under GVfs's FUSE folder.
  const ProgramRun info = RunProgram({"gio", "info", dav.c_str()}, true, 65536);
  std::string local;
  std::istringstream lines(info.output.c_str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("local path: ", 0) == 0) local = line.substr(12);
  }
  int status = 0;
  if (!RanWell(info) || local.empty()) {
    message = "GVfs mounted the share but shows it in no folder (gvfs-fuse)";
    status = ENOENT;
  } else if (rmdir(mountPoint.c_str()) != 0 || symlink(local.c_str(), mountPoint.c_str()) != 0) {
    message = "The volume's link could not be made";
    status = errno ? errno : EIO;
  }
  if (status != 0) RunProgram({"gio", "mount", "-u", dav.c_str()}, true, 4096);
  return status;
}

bool GvfsMounter::Unmount(const std::string& mountPoint) {
  std::string to(4096, '\0');
  const ssize_t n = readlink(mountPoint.c_str(), to.data(), to.size());
  if (n <= 0) return false;
  to.resize(size_t(n));
  if (!RanWell(RunProgram({"gio", "mount", "-u", to.c_str()}, true, 4096))) return false;
  unlink(mountPoint.c_str());
  return true;
}

KDVolumeMounter& VolumeMounter() {
  static DavfsMounter davfs;
  static GvfsMounter gvfs;
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_mounter) return *g_mounter;
  return GvfsMounter::Available() ? static_cast<KDVolumeMounter&>(gvfs) : davfs;
}

void SetVolumeMounter(KDVolumeMounter* mounter) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_mounter = mounter;
}

void SetVolumeRoot(const char* folder) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_volumeRoot = folder ? folder : "";
}

CStr GetVolumeRoot() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_volumeRoot.empty()) {
      CStr root(g_volumeRoot.c_str());
      if (root[root.Length() - 1] != '/') root.Append('/');
      return root;
    }
  }
  const CStr caches = GetUserCachesFolder();
  return caches.IsEmpty() ? CStr() : caches + "Volumes/";
}

void SetVolumeCredentials(const char* user, const char* passwordFile) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_volumeUser = user ? user : "";
  g_passwordFile = passwordFile ? passwordFile : "";
}

WebDAVCredentials ReadVolumeCredentials() {
  WebDAVCredentials credentials;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    credentials.user = g_volumeUser;
    path = g_passwordFile;
  }
  if (path.empty() || credentials.user.empty()) return {};
  // The password is one line of hex digits; a file holding anything else gives none.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  char buffer[256];
  size_t got = 0;
  for (ssize_t n; got < sizeof buffer && (n = ::read(fd, buffer + got, sizeof buffer - got)) > 0;) got += size_t(n);
  ::close(fd);
  std::string text(buffer, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || got == sizeof buffer || text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return {};
  credentials.password = text;
  return credentials;
}

bool FindMountedWebDAVVolume(const char* volumeName, CStr& mountPath) {
  if (!volumeName) return false;
  if (IsMountPointPath(volumeName)) {
    std::string wanted = volumeName;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    bool found = GvfsMounter::IsMountLink(wanted);
    for (const MountedVolume& volume : ReadMountedVolumes())
      found = found || (volume.IsWebDAV() && volume.mountPoint == wanted);
    if (found) mountPath = wanted.c_str();
    return found;
  }
  if (const CStr root = GetVolumeRoot(); !root.IsEmpty() && ValidVolumeName(volumeName)) {
    const std::string link = std::string(root.c_str()) + volumeName;
    if (GvfsMounter::IsMountLink(link)) {
      mountPath = link.c_str();
      return true;
    }
  }
  for (const MountedVolume& volume : ReadMountedVolumes()) {
    if (volume.IsWebDAV() && volume.Name() == volumeName) {
      mountPath = volume.mountPoint.c_str();
      return true;
    }
  }
  return false;
}

std::string MountFailureSentence(int status, const std::string& toolOutput) {
  std::string text;
  for (char c : toolOutput) text += char(std::tolower(static_cast<unsigned char>(c)));
  const auto says = [&](const char* part) { return text.find(part) != std::string::npos; };
  if (says("401") || says("unauthori") || says("authenticat") || says("password"))
    return "The service refused the volume's password: only its administrators (members of its admin group or "
           "holders of its install token) may mount its drives.";
  if (says("connection refused") || says("could not connect") || says("couldn't connect") || says("failed to connect"))
    return "Nothing answered at the service's local volume: it serves while the service runs with \"Serve the "
           "online disks as a local network volume\" on; choose \"Reconnect Network Drive\" once it does.";
  if (status == ENOENT && (toolOutput == kDavfsMissingMessage || says("needs gvfs")))
    return "Neither GVfs (gio, in a desktop session) nor davfs2 is installed to mount the drive: install one of them, "
           "then choose \"Reconnect Network Drive\".";
  if (says("gvfs-fuse"))
    return "GVfs mounted the drive but shows it in no folder: install gvfs-fuse, then choose \"Reconnect Network "
           "Drive\".";
  return "The system's WebDAV mounter refused the drive (\"Show Details...\" tells what it said); choose "
         "\"Reconnect Network Drive\" to try again.";
}

int MountWebDAVVolume(const char* urlPath, int port, const char* volumeName, bool useLocalhost, CStr& mountPath,
                      const WebDAVCredentials& credentials, std::string* why, std::string* details) {
  std::string ignored;
  std::string& message = why ? *why : ignored;
  message.clear();
  if (details) details->clear();
  // The loopback address itself: "localhost" may resolve to ::1 first, where the volume
  // does not listen, and GVfs gives up there.
  (void)useLocalhost;
  const CStr url = CStr::Format("http://%s:%d%s", "127.0.0.1", port, urlPath ? urlPath : "");
  if (FindMountedWebDAVVolume(volumeName, mountPath)) return 0;
  std::string mountPoint;
  bool made = true;
  if (IsMountPointPath(volumeName)) {
    mountPoint = volumeName;
    while (mountPoint.size() > 1 && mountPoint.back() == '/') mountPoint.pop_back();
    if (const int prepared = PrepareMountPoint(mountPoint, made, message)) {
      KD_LOG(1, "[MountWebDAVVolume] %s", message.c_str());
      return prepared;
    }
  } else {
    if (!ValidVolumeName(volumeName)) {
      message = "Refused volume name \"" + std::string(volumeName ? volumeName : "") + "\"";
      KD_LOG(1, "[MountWebDAVVolume] %s", message.c_str());
      return EINVAL;
    }
    const CStr root = GetVolumeRoot();
    if (root.IsEmpty() || !CreateFolderTree(root.c_str())) {
      message = "No folder for the volumes";
      return ENOENT;
    }
    // A name already taken (another volume, or any file) gets a number.
    mountPoint = std::string(root.c_str()) + volumeName;
    for (int n = 1; access(mountPoint.c_str(), F_OK) == 0; n++) {
      mountPoint = std::string(root.c_str()) + volumeName + " " + std::to_string(n);
    }
    if (mkdir(mountPoint.c_str(), 0700) != 0) {
      const int error = errno;
      message = "The mount point \"" + mountPoint + "\" could not be made: " + std::strerror(error);
      return error;
    }
  }
  const int status = VolumeMounter().Mount(url.c_str(), mountPoint,
                                           credentials.Empty() ? ReadVolumeCredentials() : credentials, message);
  if (status != 0) {
    KD_LOG(1, "[MountWebDAVVolume] Mounting %s failed (%d): %s", url, status, message.c_str());
    // The tool's words (its prompts, its warnings) are details; the user reads a sentence.
    if (details) *details = message;
    message = MountFailureSentence(status, message);
    // A mount point this call made goes again; a folder that was there stays.
    if (made) {
      if (rmdir(mountPoint.c_str()) != 0) unlink(mountPoint.c_str());
    } else if (IsGvfsLink(mountPoint)) {
      unlink(mountPoint.c_str());
      mkdir(mountPoint.c_str(), 0700);
    }
    return status;
  }
  // The icon step has nothing to do here, and never turns a live mount into a failure.
  if (const int icon = OSXCustomIcon(volumeName)) KD_LOG(3, "[MountWebDAVVolume] Volume icon not set: %d", icon);
  mountPath = mountPoint.c_str();
  return 0;
}

bool UnmountVolume(const char* path) {
  bool mounted = false;
  bool link = false;
  std::string wanted = path ? path : "";
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  if (path) {
    link = GvfsMounter::IsMountLink(wanted);
    for (const MountedVolume& volume : ReadMountedVolumes()) mounted = mounted || volume.mountPoint == wanted;
  }
  if (!mounted && !link) {
    KD_LOG(3, "Couldn't get disk for volume path: \"%s\"", path ? path : "");
    return false;
  }
  if (link) {
    static GvfsMounter gvfs;
    return gvfs.Unmount(wanted);
  }
  if (!VolumeMounter().Unmount(wanted)) return false;
  rmdir(wanted.c_str());
  return true;
}
