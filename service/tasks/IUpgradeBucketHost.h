// IUpgradeBucketHost: what an online-disk upgrade asks of the service's disk manager once
// its conversion has ended: put a disk (the new one, or the old one back) into the
// configuration, delete the old online disk from its account, save the settings.
//
// Threads: called on the upgrade task's thread, also while the task's owner waits in Stop
// for that thread to end; so no call may wait for a lock the caller of Stop can hold.
#pragma once

#include <memory>

class BucketConfig;

class IUpgradeBucketHost {
 public:
  virtual ~IUpgradeBucketHost() = default;

  // Adds the disk to the configuration and starts it; answers its bucket id. Takes the
  // disk in every case (one that cannot be started is taken out again and freed);
  // failures are passed on.
  virtual int AddBucket(std::unique_ptr<BucketConfig> bucket) = 0;
  // Deletes the online disk (bucket and every object) from its storage account, as the
  // user's deletion of a disk does. Failures are passed on.
  virtual void DeleteBucket(int accountType, const char* bucketName, const char* accessKey) = 0;
  // Writes the settings file; allowUserInteraction as the settings model takes it. Never
  // throws.
  virtual void SaveConfig(int allowUserInteraction) = 0;
};
