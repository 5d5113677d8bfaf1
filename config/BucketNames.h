// Online-disk formats from bucket names, the names shown to the user, the bucket names of
// new disks, their region, and the check that a bucket name may become a local folder name.
// Pure functions; any thread may call them. Account types are BucketAccountType values.
// Formats: docs/disk-names.md.
#pragma once

#include "config/ConfigEnums.h"
#include "foundation/base/CStr.h"

// The online-disk format (stored with each disk and sent over the service link).
enum BucketType : int {
  btCompat = 0,  // any other name; the bucket holds this disk only
  btLegacy = 1,  // 17 to 32 hex digits, '-', the disk's name
  btAdv = 2,     // "kd2-", 32 hex digits, "-us" or "-eu", then the end or '/' and the folder
  btAdvCF = 3,   // Cloud Files: "cfkd2-", "us-" or "eu-", the disk's name
};

// "Compatible", "Kestrel Disk 1.0", "Kestrel Disk 2.0", "Kestrel Disk 2.0CF"; any other
// value (negative ones included) "Unknown Type".
const char* GetBucketTypeName(int type);
// "Compatible", "1.0", "2.0", "2.0CF"; any other value "Unknown".
const char* GetBucketTypeShortName(int type);

// The format of a bucket. The access key is not used. Never fails.
int GetBucketTypeFromName(const char* bucketName, const char* accessKey, int accountType);

// The name of the disk as the user sees it: the bucket name without the prefix its
// format puts in front. Never fails.
CStr GetBucketDisplayName(const char* bucketName, const char* accessKey, int accountType);

// The bucket name of a new disk of the given format; eu selects the European region.
// Throws "xAssertFailed" for an unknown type.
CStr MakeBucketName(const char* displayName, const char* accessKey, int type, bool eu);

// Whether the disk lies in the European region, read from the region part of a 2.0 or
// 2.0CF name. A name too short to hold its region throws "xInvalidBucketName"; a disk
// of another format throws "xNotSupported".
bool IsBucketLocationEU(int accountType, const char* bucketName);

// Refuses with "xInvalidBucketName" a bucket name that must not become a folder name
// below a local folder (the disk caches are "<cacheDirectory><bucketName>/"): an empty
// name, an empty, "." or ".." component, a NUL or a backslash, and any '/' but the single
// one that separates a 2.0 disk's folder ("kd2-", 32 hex digits, "-us" or "-eu", "/",
// folder). Every code that builds a local path from a bucket name calls it first.
void CheckBucketNameForPath(const CStr& bucketName);
