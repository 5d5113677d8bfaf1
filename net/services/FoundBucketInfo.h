// FoundBucketInfo: one online disk of a storage account as the account web service
// reports it, and its "foundBucketInfo" XML form that carries it over the service link
// (docs/link-records.md). A plain record owned by one thread at a time.
//
// The record holds the account's secret key and the disk's password: its XML goes only
// over the authenticated service link, never into a log (RedactSecrets hides both
// attributes in texts bound for one).
#pragma once

#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelList.h"

struct KXMLElement;
class BucketConfig;
class GlobalConfig;

class FoundBucketInfo : public KestrelListNode<1> {
 public:
  FoundBucketInfo() = default;
  virtual ~FoundBucketInfo() = default;
  FoundBucketInfo(const FoundBucketInfo&) = delete;
  FoundBucketInfo& operator=(const FoundBucketInfo&) = delete;

  // Appends "<foundBucketInfo type='..' accountType='..' displayName='..' fileName='..'
  // accessKey='..' secretKey='..' password='..' access='..' accountNickname='..'
  // disabledFeatures='..' plusServer='..' />" with every text XML-escaped. bucketID,
  // legacyDecryptionKeys and backupVaultActionRequired are not written.
  virtual void ToXML(CStr& out) const;
  // Reads the eleven attributes of ToXML; a missing one reads as 0 or "". Never fails.
  virtual void FromXML(const KXMLElement& element);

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
  int disabledFeatures = 0;
  KestrelStringArray legacyDecryptionKeys;
  CStr plusServer;                    // the storage-gateway host
  int backupVaultActionRequired = 0;  // never negative
};

using FoundBucketList = KestrelList<FoundBucketInfo, KNullMutex, 0>;

// The disk settings of a listed disk: its account, access key, bucket, access bits,
// disabled features, password, id and gateway host. root is the configuration it
// belongs to (may be null); the settings are not added to its disk list.
std::unique_ptr<BucketConfig> BucketConfigFromFound(const FoundBucketInfo& found, GlobalConfig* root = nullptr);

// Deletes every record of *list, then the list, and sets *list to null; nothing for a
// null list.
void DeleteFoundBucketList(FoundBucketList** list);
