// BucketManagerOwner: what a per-disk manager needs of the disk manager that owns it: the
// remote-change monitor's registration and the saving of the configuration after the
// per-disk manager changed a disk's settings (its backup vault).
//
// Threads: called by the per-disk manager on the thread that drives it, which holds the
// owner's manager mutex.
#pragma once

class BucketManager;

class BucketManagerOwner {
 public:
  virtual ~BucketManagerOwner() = default;
  // Hands the disk to the remote-change monitor, when one runs; and takes it back.
  virtual void RegisterDiskWithMonitor(BucketManager* disk) = 0;
  virtual void UnregisterDiskWithMonitor(BucketManager* disk) = 0;
  // Saves the active configuration (allowInteraction: the user may be asked).
  virtual void SaveConfig(bool allowInteraction) = 0;
};
