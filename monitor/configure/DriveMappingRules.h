// The rules of the network-drive settings, drive-mapping and sync-folder panels, without
// windows: cache validation shown and stored, the drive-name and mount-point checks
// (emptiness asked of the service, on whose computer the drive is mounted), and the
// check interval that sync folders need. User-interface thread.
#pragma once

#include <string>

class BucketConfig;
class IKDManager;

// The cache-validation choice as the panel shows it.
struct CacheValidationView {
  bool multipleComputers = false;  // "I use this online disk on multiple computers"
  int minutes = 2;                 // the check-interval spin
  bool locked = false;             // sync folders configured: the choice cannot change
};
CacheValidationView CacheValidationFor(int cacheCheckInterval, int syncFolderCount);
// cacheCheckInterval from the choice: -1 for a single computer, else minutes x 60.
int CacheCheckIntervalFrom(bool multipleComputers, int minutes);

// A macOS volume name: letters, digits, '_', '.' and '-'.
bool IsValidVolumeName(const std::string& name);
// A fully-qualified mount point: components of '/' and letters, digits and dots, each
// optionally continued by '_' groups and then by '-' groups; no trailing '/'.
bool IsValidMountPoint(const std::string& path);

// The check of the drive-name field for the service's platform; "" when the text may be
// stored, else the message (caption "Validation Error"). An unchanged mount point is not
// checked again; a new one must be missing or empty on the service's computer (a failed
// call is passed on).
std::string CheckDriveName(IKDManager& manager, int platform, const std::string& text,
                           const std::string& currentMountPath);

// The global enableWebVolume from the panel's box: on when the box asks for it, and
// whenever the disk has a network drive for the platform (only the volume serves one).
bool WebVolumeWanted(bool boxChecked, const BucketConfig& bucket, int platform);

// Sync folders need change notices and checks: with at least one sync folder a disk
// that never checks gets the default interval (120 s), without marking it modified.
void ApplySyncFolderInterval(BucketConfig& bucket);
