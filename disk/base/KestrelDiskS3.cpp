/*
 * Checks an S3 disk's settings and prepares its storage and gateway requests. The checks that need
 * no network run first, so bad settings throw before either request is touched. Credentials, an
 * optional signer and the client settings follow, and the bucket is chosen last because looking it
 * up already uses that set-up.
 */
#include "disk/base/KestrelDiskS3.h"

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBulk.h"
#include "foundation/base/KDException.h"
#include "net/gateway/KestrelServerRequest.h"

namespace {

// A bucket name and the 33 characters the object names add must stay below 256.
constexpr unsigned kBucketNameRoom = 256 - 33;

}  // namespace

void ConfigureS3Requests(BucketConfig& config, S3Request& storage, KestrelServerRequest& gateway,
                         S3RequestSigner* signer, BandwidthReporter* reporter) {
  KD_ASSERT(config.globalConfig);
  const CStr& accessKey = config.accessKey.value;
  const CStr& bucketName = config.bucketName.value;
  if (accessKey.IsEmpty()) KD_THROW(xInvalidSettingsData, "Missing access key");
  const CStr secretKey = config.GetSecretKey();
  if (!signer && secretKey.IsEmpty()) KD_THROW(xInvalidSettingsData, "Missing secret key");
  if (accessKey.Length() > S3Request::kMaxKeyLength) KD_THROW(xInvalidSettingsData, "Access key too long");
  if (secretKey.Length() > S3Request::kMaxKeyLength) KD_THROW(xInvalidSettingsData, "Secret key too long");
  // 256 - 33 leaves 223, so a name of 222 characters passes and one of 223 throws.
  if (bucketName.Length() >= kBucketNameRoom) KD_THROW(xInvalidSettingsData, "Online disk name too long");
  CheckBucketNameForPath(bucketName);

  storage.SetCredentials(accessKey.c_str(), secretKey.c_str());
  if (signer) storage.SetRequestSigner(signer);
  KestrelDiskBulk::ConfigureClients(config, storage, gateway, reporter);

  try {
    // With a signer the region is worked out from the account type and bucket name. Without one
    // the storage is asked, and a missing bucket throws before SetBucket.
    if (signer) {
      storage.SetBucket(bucketName.c_str(), !IsBucketLocationEU(config.accountType.value, bucketName.c_str()));
    } else {
      if (!storage.BucketExists(bucketName.c_str())) KD_THROW(xBucketNotFound, "%s", bucketName);
      storage.SetBucket(bucketName.c_str(), storage.IsBucketUS(bucketName.c_str()));
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
