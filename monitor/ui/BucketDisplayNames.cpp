/*
 * Sorts the disks, then builds the list in one pass, comparing each disk with the entries already
 * made. The first of several equal names gets its number only when the second turns up.
 */
#include "monitor/ui/BucketDisplayNames.h"

#include <memory>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"

BucketConfigAndName::BucketConfigAndName(BucketConfig* bucketConfig, const CStr& name, const CStr& displayName,
                                         bool numbered)
    : bucketConfig(bucketConfig), name(name), displayName(displayName), numbered(numbered) {
  KD_ASSERT_TEXT(bucketConfig != nullptr, "bucketConfig != NULL");
}

BucketDisplayNameArray* MakeBucketDisplayNames(GlobalConfig& config) {
  config.buckets.Sort(
      [](BucketConfig* a, BucketConfig* b) { return a->GetDisplayName().CompareNoCase(b->GetDisplayName().c_str()); });
  auto result = std::make_unique<BucketDisplayNameArray>(5, 25, true);
  for (BucketConfig* bucket : config.buckets) {
    const CStr name = bucket->GetDisplayName();
    int n = 1;
    for (int i = 0; i < result->Count(); i++) {
      BucketConfigAndName* seen = (*result)[i];
      // Compares the plain names, since displayName may already carry a suffix.
      if (seen->name.View() != name.View()) continue;
      // Only the first match can still be unnumbered, while n is 1. Of three disks named "a", the
      // second marks it " [1]" and takes 2; the third counts two matches and takes 3.
      if (!seen->numbered) {
        seen->displayName.AppendFormat(" [%d]", n);
        seen->numbered = true;
      }
      n++;
    }
    const bool numbered = n > 1;
    CStr displayName = name;
    if (numbered) displayName.AppendFormat(" [%d]", n);
    result->Add(new BucketConfigAndName(bucket, name, displayName, numbered));
  }
  return result.release();
}
