// Display names of the configured online disks, unique within a configuration: equal
// names get " [1]", " [2]" ... in list order. For the lists of disks of the main window
// and the configure dialog. One thread, as the configuration.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"

class BucketConfig;
class GlobalConfig;

// One disk of the result. The disk is not owned.
class BucketConfigAndName {
 public:
  // A null disk throws "xAssertFailed" "bucketConfig != NULL".
  BucketConfigAndName(BucketConfig* bucketConfig, const CStr& name, const CStr& displayName, bool numbered);

  BucketConfig* bucketConfig;
  CStr name;         // the disk's own name (BucketConfig::GetDisplayName)
  CStr displayName;  // the name, with " [n]" when another disk has the same name
  bool numbered;     // a number suffix has been appended
};

using BucketDisplayNameArray = KestrelArray<BucketConfigAndName, KNullMutex>;

// Sorts the configuration's list of disks by name, ignoring case (a stable sort that
// relinks the list's nodes), and answers a new array (owned by the caller, owning its
// elements) in that order. Names that are equal byte for byte are numbered.
BucketDisplayNameArray* MakeBucketDisplayNames(GlobalConfig& config);
