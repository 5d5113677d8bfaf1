/*
 * Builds the configuration root and keeps its disks and stored accounts consistent with it. After
 * a read or a copy, FixUpAccounts points each disk back at this root and moves secret keys from
 * the disks into amazonAccounts; AddBucket ties in a single new disk. ApplyDisabledFeatures turns
 * the disks' restrictions into global settings. The Find functions scan the lists in order and
 * return pointers to items the lists still own, so a pointer is good only until its item is
 * deleted, as Clear does before a reload.
 */
#include "config/GlobalConfig.h"

#include <string_view>

#include "config/ConfigNumbers.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"

namespace {

// 33 characters hold the 32 digits and the terminating zero.
CStr RandomHex32() {
  char text[33];
  RandomHexString(text, 32);
  return CStr(text);
}

}  // namespace

GlobalConfig::GlobalConfig()
    : BaseConfigFile("GlobalConfig"),
      configGUID("configGUID", RandomHex32().c_str()),
      cacheDirectory("cacheDirectory", CStr::Format("%sserver-cache/", GetLocalCachesFolder()).c_str()),
      computerName("computerName", GetComputerName().c_str()),
      useFileSystemNetworkRedirector("useFileSystemNetworkRedirector", GetWindowsVersion() < 8) {
  // Assigned to value directly, without the Set call that goes with marking an item modified.
  configEncryptionKey.value = RandomHex32();
  RegisterChildren({&configGUID,
                    &proxyServer,
                    &listenPort,
                    &cacheDirectory,
                    &logDuration,
                    &largeWindows,
                    &useSSL,
                    &loginAccount,
                    &enableUpdateCheck,
                    &sendGrowlNotifications,
                    &enableUpdateInstall,
                    &enableSync,
                    &passwordPrompt,
                    &securityFlags,
                    &computerName,
                    &useFileSystemDriver,
                    &useFileSystemNetworkRedirector,
                    &uploadLimit,
                    &downloadLimit,
                    &amazonAccounts,
                    &buckets,
                    &loginTicket,
                    &enableDebugMode,
                    &useServiceNet,
                    &publishConfig,
                    &subAccountFlag,
                    &featureBits,
                    &syncRescanInterval,
                    &enableWebVolume,
                    &webVolumeLogCapacity});
}

// CopyFrom runs in the body, when the object is already a GlobalConfig, so virtual calls reach
// this class's AfterCopy.
GlobalConfig::GlobalConfig(const GlobalConfig& other, bool keepModified) : GlobalConfig() {
  CopyFrom(other, keepModified);
}

void GlobalConfig::AfterRead(bool renumber) {
  FixUpAccounts(renumber);
  if (computerName.value.IsEmpty()) computerName.value = GetComputerName();
}

// The copied disks keep their numbers, so a bucketID held elsewhere, as in publishConfig, finds
// the matching disk in the copy.
void GlobalConfig::AfterCopy(const ConfigAggregate& other, bool keepModified) {
  BaseConfigFile::AfterCopy(other, keepModified);
  FixUpAccounts(false);
}

void GlobalConfig::FixUpAccounts(bool renumber) {
  for (BucketConfig* bucket : buckets) {
    bucket->globalConfig = this;
    if (renumber) bucket->bucketID.Set(NextBucketNumber());
    if (bucket->secretKey.value.IsEmpty()) continue;
    // When two disks share an accessKey, the first one creates the account; the second finds its
    // key here and is only cleared.
    if (FindAccountSecretKey(bucket->accessKey.value.c_str()).IsEmpty()) {
      amazonAccounts.Append(ConfigAmazonAccount::Create("My Amazon S3 Account", bucket->accessKey.value.c_str(),
                                                        bucket->secretKey.value.c_str()));
      amazonAccounts.modified = true;
    }
    // Has to follow the Create call, which reads the key from the disk.
    bucket->secretKey.Set("");
  }
}

void GlobalConfig::AddBucket(BucketConfig* bucket) {
  for (const BucketConfig* b : buckets) {
    if (b->bucketName.value != bucket->bucketName.value) continue;
    if (b->accessKey.value == bucket->accessKey.value) KD_LOG(4, "Duplicate bucket being added to configuration.");
    break;
  }
  bucket->globalConfig = this;
  // Replaces whatever number the disk came with, so callers must read bucketID after this call.
  bucket->bucketID.Set(NextBucketNumber());
  buckets.modified = true;
  buckets.Append(bucket);
}

// enableSync is only ever turned off here, so a user's own choice of off survives. The
// network-drive bit is cleared first and set again only if a disk demands it: flags of 0x11 become
// 0x10 once no disk does.
void GlobalConfig::ApplyDisabledFeatures() {
  bool syncAllowed = true;
  int flags = securityFlags.value & ~kSecurityNoNetworkDrives;
  // Only the account's managed disks carry the account's restrictions; a user's own S3
  // disk turns nothing off for the others.
  for (const BucketConfig* b : buckets) {
    if (b->accountType.value == atAmazonPersonal) continue;
    if (b->IsFeatureDisabled(kFeatureSyncFolders)) syncAllowed = false;
    if (b->IsFeatureDisabled(kFeatureNetworkDrive)) flags |= kSecurityNoNetworkDrives;
  }
  if (!syncAllowed) enableSync.Set(false);
  securityFlags.Set(flags);
}

ConfigAmazonAccount* GlobalConfig::FindAccount(const char* accessKey) const {
  // A string_view must not be built from null, so null is looked up as "" and matches an account
  // with an empty accessKey.
  const std::string_view key(accessKey ? accessKey : "");
  for (ConfigAmazonAccount* account : amazonAccounts)
    if (account->accessKey.value.View() == key) return account;
  return nullptr;
}

// An unknown account and one with an empty key both give ""; FindAccount tells them apart.
CStr GlobalConfig::FindAccountSecretKey(const char* accessKey) const {
  const ConfigAmazonAccount* account = FindAccount(accessKey);
  return account ? account->secretKey.value : CStr();
}

bool GlobalConfig::FindBucketByVolumePath(const char* path, BucketConfig** bucket) const {
  if (!path) return false;
  const int platform = GetPlatformType();
  std::string_view p(path);
  // 9 is the length of "/Volumes/": "/Volumes/Photos/a" is compared as "Photos/a".
  if (platform == kPlatformMac && p.starts_with("/Volumes/")) p.remove_prefix(9);
  for (BucketConfig* b : buckets) {
    const CStr& volume = b->networkDrive.ForPlatform(platform).value;
    // An empty value means no drive and must be skipped, as every path starts with the empty text.
    // A value "/mnt/x/" matches "/mnt/x/a" but not "/mnt/x".
    if (volume.IsEmpty() || !p.starts_with(volume.View())) continue;
    // The volume ends where a component of the path ends: "Photos" is no volume of
    // "Photos Old/a".
    if (p.size() != volume.Length() && p[volume.Length()] != '/' && !volume.EndsWith('/')) continue;
    if (bucket) *bucket = b;
    return true;
  }
  return false;
}

// Numbers are handed out from 1 up, so publishConfig's default of 0 matches no disk numbered by
// AddBucket.
BucketConfig* GlobalConfig::FindBucket(int bucketID) const {
  for (BucketConfig* b : buckets)
    if (b->bucketID.value == bucketID) return b;
  return nullptr;
}
