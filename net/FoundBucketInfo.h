// FoundBucketInfo: one online disk of a storage account as the account web service
// reports it. A plain record owned by one thread at a time.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelList.h"

class FoundBucketInfo : public KestrelListNode<1> {
 public:
  FoundBucketInfo() = default;
  virtual ~FoundBucketInfo() = default;
  FoundBucketInfo(const FoundBucketInfo&) = delete;
  FoundBucketInfo& operator=(const FoundBucketInfo&) = delete;

  CStr fileName;        // the bucket (container) name
  int type = 2;         // the online-disk format (BucketType)
  int accountType = 0;  // 0 "s3personal", 1 "s3shared", 2 "cloudfiles"
  CStr displayName;
  CStr accountNickname;
  CStr accessKey;
  CStr secretKey;
  CStr password;     // the online disk's password
  int access = 3;    // the user's access bits: 1 read, 2 write
  int bucketID = 0;  // the disk's id at the account web service
  KestrelStringArray legacyDecryptionKeys;
  CStr plusServer;                    // the storage-gateway host
  int backupVaultActionRequired = 0;  // never negative
};

using FoundBucketList = KestrelList<FoundBucketInfo, KNullMutex, 0>;
