// Port layer: the desktop's share of the platform: the Trash, the running system's
// version, the file manager's "Share with Kestrel Disk" action, and the Dock, icon, badge
// and notifier calls, which have nothing to do on this platform and answer success.
// The Trash and version calls are reentrant; the others run on the monitor's user-interface
// thread or the sync engine's thread.
#pragma once

#include <sys/types.h>

#include <functional>

#include "foundation/base/CStr.h"

// Moves the path into the process user's Trash (MoveToUserTrash with getuid(), the home
// trash taken from $XDG_DATA_HOME or $HOME).
int MoveToTrash(const char* path);
// Moves the path into the Trash of user uid, where desktop file managers look for it:
// uid's home trash (~/.local/share/Trash of the user database's home) when it
// lies on the path's file system, else the volume's .Trash/<uid> (only when .Trash is a
// sticky folder, not a link) or .Trash-<uid>; the entry under files/, its origin and date
// under info/<name>.trashinfo. The volume's top folder is taken as the paths layer places
// it when a test root holds that folder, else the mount point itself. Every step runs
// with the calling thread's ids (a caller acting for uid takes uid's first); no link is
// followed where a trash folder belongs.
// 0 on success, an error number otherwise; the path stays where it was on failure.
int MoveToUserTrash(const char* path, uid_t uid);
// Removes the path at once (a folder with everything in it; links are not followed).
// 0 on success, an error number otherwise.
int DestroyFile(const char* path);

// The running system's version: the kernel release's first three numbers (0.0.0 when it
// cannot be read).
struct KestrelOSVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
KestrelOSVersion GetRunningOSVersion();
// Parses "6.1.0-18-amd64"; missing numbers are 0.
KestrelOSVersion ParseOSVersion(const char* release);

// Logs "[GetOSXSystemVersion] Version: %d.%d.%d" at every call and answers the minor
// version when it is 9 or more, -2 otherwise.
int GetOSXSystemVersion();
int SystemVersionForMinor(int minor);
// The platform code reported to the monitor: minor versions 9 to 12 give 1 to 4, any
// other 5.
int GetOSXPlatformCode();
int PlatformCodeForMinor(int minor);
int GetOSXPatchVersion();

// The file manager's action "Share with Kestrel Disk.workflow": a link in the user's
// actions folder (GetUserServicesFolder) to the copy in the application folder's
// "Automator" folder. True when the link was made.
bool InstallShareServiceWorkflow();
// Moves that link to the Trash; true.
bool RemoveShareServiceWorkflow();

// Nothing to do on this platform.
inline void RequestUserAttention() {}
inline int OSXCustomIcon(const char* /*driveName*/) { return 0; }
inline bool GenerateSyncFolderIcon(const char* /*folder*/, bool /*on*/) { return true; }
inline bool MarkSyncFolderBusy(const char* /*folder*/, bool /*busy*/) { return true; }

// The desktop notifier. Created on first use and kept until the process ends; used from
// the monitor's user-interface thread.
class KestrelGrowl {
 public:
  // Hands a notification (title, message, identifier) to the desktop.
  using Poster = std::function<void(const char* title, const char* message, const char* identifier)>;

  static KestrelGrowl& GetInstance();
  // Passes the notification to the poster while enabled; nothing without a poster.
  void Notify(const char* title, const char* message, const char* identifier, bool flag);
  // The desktop's notification service (set by the monitor; none in the service).
  void SetPoster(Poster poster) { poster_ = std::move(poster); }
  bool enabled = true;

 private:
  KestrelGrowl() = default;
  Poster poster_;
};
