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

// What a mount presents to the service's volume (empty: nothing).
struct VolumeCredentials {
  std::string user;
  std::string password;
  bool Empty() const { return password.empty(); }
};

class KDVolumeMounter {
 public:
  virtual ~KDVolumeMounter() = default;
  // Mounts the URL on the (existing, empty) folder, presenting the credentials when there
  // are any; 0 or an error number. message says why it failed.
  virtual int Mount(const std::string& url, const std::string& mountPoint, const VolumeCredentials& credentials,
                    std::string& message) = 0;
  // Forced unmount of a mount point; true when it is gone.
  virtual bool Unmount(const std::string& mountPoint) = 0;
};

// mount.davfs through mount(8) and umount(8); fails with "WebDAV mounting needs davfs2
// (mount.davfs not found)" where davfs2 is not installed. Credentials go to mount.davfs
// as its username option and its standard input (the password never on a command line).
class DavfsMounter : public KDVolumeMounter {
 public:
  int Mount(const std::string& url, const std::string& mountPoint, const VolumeCredentials& credentials,
            std::string& message) override;
  bool Unmount(const std::string& mountPoint) override;
  // True when mount.davfs is on PATH or in /sbin or /usr/sbin.
  static bool Available();
};
constexpr char kDavfsMissingMessage[] = "WebDAV mounting needs davfs2 (mount.davfs not found)";

// The mounter in use (davfs2 unless a test set another; null brings it back).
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
VolumeCredentials ReadVolumeCredentials();

// The mounted volumes; the file is /proc/self/mountinfo unless a test names another
// (null: back to it).
std::vector<MountedVolume> ReadMountedVolumes();
void SetMountInfoPath(const char* path);
// One line of mountinfo; false for a line that is not one.
bool ParseMountInfoLine(const std::string& line, MountedVolume& volume);

// "http://<localhost or the loopback name>:<port><urlPath>" mounted as the volume; 0 and
// its mount point, or the failed step's status. An existing WebDAV volume of that name
// is answered without a new mount.
int MountWebDAVVolume(const char* urlPath, int port, const char* volumeName, bool useLocalhost, CStr& mountPath);
// True and its mount point when a WebDAV volume of that name is mounted.
bool FindMountedWebDAVVolume(const char* volumeName, CStr& mountPath);
// Forced unmount of a mounted volume; false (logged) when the path is no mount point or
// the unmount is refused.
bool UnmountVolume(const char* path);
