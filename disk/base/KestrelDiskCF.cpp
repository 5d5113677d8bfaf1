/*
 * Prepares the storage and gateway requests of a disk on Cloud Files. ConfigureCFRequests checks
 * the settings, then sets up both requests and looks for the container last.
 * ApplyCFServiceNetChange repeats the endpoint and service-net steps when re-applied settings
 * changed useServiceNet.
 */
#include "disk/base/KestrelDiskCF.h"

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBulk.h"
#include "foundation/base/KDException.h"
#include "net/gateway/KestrelServerRequest.h"

void SetCFEndpoint(const BucketConfig& config, CFRequest& storage) {
  KD_ASSERT(config.globalConfig);
  const GlobalConfig& global = *config.globalConfig;
  storage.SetStorageEndpoint(config.accessKey.value.c_str(), global.loginTicket.value.c_str(),
                             global.useServiceNet.value);
}

void ApplyServiceNetRule(BucketConfig& config) {
  KD_ASSERT(config.globalConfig);
  // The rule only switches off: when useServiceNet is off, both settings stay as they are.
  if (!config.globalConfig->useServiceNet.value) return;
  config.uploadResume.Set(false);
  config.deltaUpdates.Set(false);
}

void ApplyCFServiceNetChange(BucketConfig& config, CFRequest& storage) {
  if (!config.globalConfig || !config.globalConfig->useServiceNet.IsModified()) return;
  SetCFEndpoint(config, storage);
  ApplyServiceNetRule(config);
}

void ConfigureCFRequests(BucketConfig& config, CFRequest& storage, KestrelServerRequest& gateway,
                         BandwidthReporter* reporter) {
  KD_ASSERT(config.globalConfig);
  const GlobalConfig& global = *config.globalConfig;
  const CStr& bucketName = config.bucketName.value;
  // These checks come before the first change to config or either request, so a missing setting
  // leaves all three as they were.
  if (config.accessKey.value.IsEmpty()) KD_THROW(xInvalidSettingsData, "Missing Access Key");
  if (global.loginTicket.value.IsEmpty()) KD_THROW(xInvalidSettingsData, "Missing Login Ticket");
  CheckBucketNameForPath(bucketName);

  KestrelDiskBulk::ConfigureClients(config, storage, gateway, reporter);
  SetCFEndpoint(config, storage);
  ApplyServiceNetRule(config);

  try {
    // Needs the endpoint set above; the container becomes the request's bucket only once it is
    // found.
    if (!storage.BucketExists(bucketName.c_str())) KD_THROW(xBucketNotFound, "%s", bucketName);
    storage.SetBucket(bucketName.c_str(), false);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
