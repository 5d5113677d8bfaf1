#include "shell/volumes/KDVolumeMounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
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

}  // namespace

bool MountedVolume::IsWebDAV() const { return fsType == "davfs" || fsType == "fuse.davfs"; }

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

int DavfsMounter::Mount(const std::string& url, const std::string& mountPoint, const VolumeCredentials& credentials,
                        std::string& message) {
  if (!Available()) {
    message = kDavfsMissingMessage;
    return ENOENT;
  }
  std::vector<CStr> argv = {"mount", "-t", "davfs"};
  CStr input;
  if (!credentials.Empty()) {
    argv.push_back("-o");
    argv.push_back(CStr(("username=" + credentials.user).c_str()));
    input = CStr((credentials.password + "\n").c_str());
  }
  argv.push_back(url.c_str());
  argv.push_back(mountPoint.c_str());
  const ProgramRun run = RunProgramWithInput(argv, credentials.Empty() ? nullptr : &input, true, 4096);
  if (run.startError != 0) {
    message = "mount could not be started";
    return run.startError;
  }
  if (run.signalled || run.exitStatus != 0) {
    message = run.output.c_str();
    return run.exitStatus != 0 ? run.exitStatus : EIO;
  }
  return 0;
}

bool DavfsMounter::Unmount(const std::string& mountPoint) {
  const ProgramRun run = RunProgram({"umount", "-f", mountPoint.c_str()}, true, 4096);
  return run.startError == 0 && !run.signalled && run.exitStatus == 0;
}

KDVolumeMounter& VolumeMounter() {
  static DavfsMounter davfs;
  std::lock_guard<std::mutex> lock(g_lock);
  return g_mounter ? *g_mounter : davfs;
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

VolumeCredentials ReadVolumeCredentials() {
  VolumeCredentials credentials;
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
  if (text.empty() || got == sizeof buffer || text.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  credentials.password = text;
  return credentials;
}

bool FindMountedWebDAVVolume(const char* volumeName, CStr& mountPath) {
  if (!volumeName) return false;
  for (const MountedVolume& volume : ReadMountedVolumes()) {
    if (volume.IsWebDAV() && volume.Name() == volumeName) {
      mountPath = volume.mountPoint.c_str();
      return true;
    }
  }
  return false;
}

int MountWebDAVVolume(const char* urlPath, int port, const char* volumeName, bool useLocalhost, CStr& mountPath) {
  // With the flag clear a loopback alias would do; "localhost" is the one name that
  // resolves to the loopback address everywhere, so both forms use it.
  (void)useLocalhost;
  const CStr url = CStr::Format("http://%s:%d%s", "localhost", port, urlPath ? urlPath : "");
  if (FindMountedWebDAVVolume(volumeName, mountPath)) return 0;
  if (!ValidVolumeName(volumeName)) {
    KD_LOG(1, "[MountWebDAVVolume] Refused volume name \"%s\"", volumeName ? volumeName : "");
    return EINVAL;
  }
  const CStr root = GetVolumeRoot();
  if (root.IsEmpty() || !CreateFolderTree(root.c_str())) return ENOENT;
  // A name already taken (another volume, or any file) gets a number.
  std::string mountPoint = std::string(root.c_str()) + volumeName;
  for (int n = 1; access(mountPoint.c_str(), F_OK) == 0; n++) {
    mountPoint = std::string(root.c_str()) + volumeName + " " + std::to_string(n);
  }
  if (mkdir(mountPoint.c_str(), 0700) != 0) return errno;
  std::string message;
  const int status = VolumeMounter().Mount(url.c_str(), mountPoint, ReadVolumeCredentials(), message);
  if (status != 0) {
    KD_LOG(1, "[MountWebDAVVolume] Mounting %s failed (%d): %s", url, status, message.c_str());
    rmdir(mountPoint.c_str());
    return status;
  }
  // The icon step has nothing to do here, and never turns a live mount into a failure.
  if (const int icon = OSXCustomIcon(volumeName)) KD_LOG(3, "[MountWebDAVVolume] Volume icon not set: %d", icon);
  mountPath = mountPoint.c_str();
  return 0;
}

bool UnmountVolume(const char* path) {
  bool mounted = false;
  if (path) {
    std::string wanted = path;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    for (const MountedVolume& volume : ReadMountedVolumes()) mounted = mounted || volume.mountPoint == wanted;
  }
  if (!mounted) {
    KD_LOG(3, "Couldn't get disk for volume path: \"%s\"", path ? path : "");
    return false;
  }
  if (!VolumeMounter().Unmount(path)) return false;
  rmdir(path);
  return true;
}
