// The account operations of the disk manager until their implementation arrives: each
// refuses with xNotImplemented, so no caller mistakes it for an answer.
#include "foundation/base/KDException.h"
#include "service/manager/KestrelDiskManager.h"

// The parameters are unnamed because no body reads them: the throw comes first, so a null pointer
// or an unknown ID ends in the same exception as good input.
void KestrelDiskManager::UpgradeBucket(int, const char*, bool, const char*, bool, bool) {
  KD_THROW(xNotImplemented, "%s is not available", "UpgradeBucket");
}

// Refusing by exception matters for the bool methods: a returned false would read as a failed
// connection test, or below as a wrong password.
bool KestrelDiskManager::TestServiceNetConnection() {
  KD_THROW(xNotImplemented, "%s is not available", "TestServiceNetConnection");
}

bool KestrelDiskManager::CheckAmazonS3Credentials(const char*, const char*) {
  KD_THROW(xNotImplemented, "%s is not available", "CheckAmazonS3Credentials");
}

bool KestrelDiskManager::CheckBucketPassword(const BucketConfig&, const char*) {
  KD_THROW(xNotImplemented, "%s is not available", "CheckBucketPassword");
}

// No empty pointer comes back, so a caller has to handle the exception rather than test the result
// for null.
std::unique_ptr<BucketConfig> KestrelDiskManager::CreateBucket(int, int, const char*, int, const char*) {
  KD_THROW(xNotImplemented, "%s is not available", "CreateBucket");
}

bool KestrelDiskManager::ChangeBucketPassword(int, const char*, const char*, bool, const KestrelStringArray*) {
  KD_THROW(xNotImplemented, "%s is not available", "ChangeBucketPassword");
}

FoundBucketListPtr KestrelDiskManager::GetBucketList() {
  KD_THROW(xNotImplemented, "%s is not available", "GetBucketList");
}
