// Mounting the service's WebDAV shares as volumes: a mounter interface (davfs2 where
// mount.davfs is installed; tests put a fake in its place), the mounted volumes read from
// /proc/self/mountinfo, and the monitor's three calls. User-interface thread; the calls
// block until the mount or unmount is done.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"

struct MountedVolume {
  std::string mountPoint;  // unescaped
  std::string fsType;      // "davfs", "fuse.davfs", "ext4" ...
  std::string source;      // the mounted URL or device
  bool IsWebDAV() const;
  std::string Name() const;  // the mount point's last component
};

// The volume's HTTP Basic credentials (an empty user: none). The password never goes on a
// command line or into a log.
struct WebDAVCredentials {
  std::string user;
  std::string password;
  bool Empty() const { return password.empty(); }
};

class KDVolumeMounter {
 public:
  virtual ~KDVolumeMounter() = default;
  // Mounts the URL at the (existing, empty) folder; 0 or an error number. message says
  // why it failed.
  virtual int Mount(const std::string& url, const std::string& mountPoint, const WebDAVCredentials& credentials,
                    std::string& message) = 0;
  // Forced unmount of a mount point; true when it is gone.
  virtual bool Unmount(const std::string& mountPoint) = 0;
};

// mount.davfs through mount(8) and umount(8), for a monitor run as root; the credentials
// go in a secrets file (0600, in a private folder removed after the mount). Fails with
// "WebDAV mounting needs davfs2 (mount.davfs not found)" where davfs2 is not installed.
class DavfsMounter : public KDVolumeMounter {
 public:
  int Mount(const std::string& url, const std::string& mountPoint, const WebDAVCredentials& credentials,
            std::string& message) override;
  bool Unmount(const std::string& mountPoint) override;
  // True when mount.davfs is on PATH or in /sbin or /usr/sbin.
  static bool Available();
};
constexpr char kDavfsMissingMessage[] = "WebDAV mounting needs davfs2 (mount.davfs not found)";

// GVfs as the desktop user: "gio mount" of the URL (the credentials on its standard
// input), and the mount point made a symbolic link to the share's folder under GVfs's
// FUSE folder. Unmount takes that link.
class GvfsMounter : public KDVolumeMounter {
 public:
  int Mount(const std::string& url, const std::string& mountPoint, const WebDAVCredentials& credentials,
            std::string& message) override;
  bool Unmount(const std::string& mountPoint) override;
  // True when gio is installed and a session bus is named (DBUS_SESSION_BUS_ADDRESS).
  static bool Available();
  // True when path is a link into a GVfs WebDAV share that is reachable now.
  static bool IsMountLink(const std::string& path);
};

// The mounter in use: a test's, else GVfs in a desktop session, else davfs2 (null brings
// the choice back).
KDVolumeMounter& VolumeMounter();
void SetVolumeMounter(KDVolumeMounter* mounter);

// Where new mount points are made: <volume root>/<volume name>. Default: the per-user
// caches folder's "Volumes/". Empty brings the default back.
void SetVolumeRoot(const char* folder);
CStr GetVolumeRoot();

// The service volume's user name and the file holding its password (the service keeps it
// readable by administrators); every mount presents them. Until set (or when the file
// cannot be read, or holds no password) mounts present nothing.
void SetVolumeCredentials(const char* user, const char* passwordFile);
WebDAVCredentials ReadVolumeCredentials();

// The mounted volumes; the file is /proc/self/mountinfo unless a test names another
// (null: back to it).
std::vector<MountedVolume> ReadMountedVolumes();
void SetMountInfoPath(const char* path);
// One line of mountinfo; false for a line that is not one.
bool ParseMountInfoLine(const std::string& line, MountedVolume& volume);

// What the user is told of a mounter's refusal: one sentence with the reason and what to
// do (an authentication the volume refused, nothing listening, no mounter installed, or
// anything else), never the tool's own words, which hold its prompts and warnings.
std::string MountFailureSentence(int status, const std::string& toolOutput);

// "http://127.0.0.1:<port><urlPath>" mounted as the volume; 0 and its mount point, or
// the failed step's status and (why) the reason to show: one sentence; what the mounting
// tool printed goes into details alone (may be null). volumeName is a network drive's
// value: a fully-qualified path (what the drive-mapping panel stores on this platform) is
// the mount point itself, missing (made, with its parents) or an empty folder; a plain
// name is a volume under the volume root. An existing WebDAV volume there is answered
// without a new mount.
int MountWebDAVVolume(const char* urlPath, int port, const char* volumeName, bool useLocalhost, CStr& mountPath,
                      const WebDAVCredentials& credentials = {}, std::string* why = nullptr,
                      std::string* details = nullptr);
// True and its mount point when a WebDAV volume of that name (or at that path) is mounted.
bool FindMountedWebDAVVolume(const char* volumeName, CStr& mountPath);
// Forced unmount of a mounted volume; false (logged) when the path is no mount point or
// the unmount is refused.
bool UnmountVolume(const char* path);
