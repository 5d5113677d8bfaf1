/*
 * Decides whether a new disk's name is already in use and proposes one that is not. Both entry
 * points walk the same two sources, the account listing and this computer's configuration, and
 * skip a source that is null. The check counts disks of the same account, while the proposal
 * avoids the names of all accounts, so a proposed name passes the check as long as the lists stay
 * the same.
 */
#include "monitor/wizard/DiskNameUse.h"

#include <strings.h>

#include "config/ConfigEnums.h"
#include "config/GlobalConfig.h"

namespace {

bool SameName(const CStr& a, const CStr& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Personal Amazon disks with keys A and B belong to different accounts; for other types the keys
// are not compared.
bool SameAccount(int accountType, const CStr& accessKey, int otherType, const CStr& otherKey) {
  if (accountType == atAmazonPersonal) return otherType == atAmazonPersonal && otherKey == accessKey;
  return otherType == accountType;
}

// Whether any disk of either list shows name (any account).
bool Shown(const CStr& name, const FoundBucketList* listed, const GlobalConfig* configured) {
  if (listed)
    for (const FoundBucketInfo* found = listed->First(); found; found = FoundBucketList::Next(found))
      if (SameName(found->displayName, name)) return true;
  if (configured)
    for (const BucketConfig* bucket : configured->buckets)
      if (SameName(bucket->GetDisplayName(), name)) return true;
  return false;
}

}  // namespace

DiskNameUse FindDiskNameUse(const CStr& name, int accountType, const CStr& accessKey, const FoundBucketList* listed,
                            const GlobalConfig* configured) {
  // Configured disks are searched first, so a disk found in both lists is reported as
  // kOnThisComputer.
  if (configured)
    for (const BucketConfig* bucket : configured->buckets)
      if (SameAccount(accountType, accessKey, bucket->accountType.value, bucket->accessKey.value) &&
          SameName(bucket->GetDisplayName(), name))
        return DiskNameUse::kOnThisComputer;
  if (listed)
    for (const FoundBucketInfo* found = listed->First(); found; found = FoundBucketList::Next(found))
      if (SameAccount(accountType, accessKey, found->accountType, found->accessKey) &&
          SameName(found->displayName, name))
        return DiskNameUse::kOnTheAccount;
  return DiskNameUse::kFree;
}

CStr ProposeDiskName(const CStr& base, const FoundBucketList* listed, const GlobalConfig* configured, bool& anyDisk) {
  anyDisk = (listed && listed->First()) || (configured && configured->buckets.Count() > 0);
  if (!anyDisk) return base;
  // With Home1 and home2 shown, base home yields home3. The loop ends because the lists hold
  // finitely many names.
  for (int n = 1;; n++) {
    const CStr proposed = CStr::Format("%s%d", base.c_str(), n);
    if (!Shown(proposed, listed, configured)) return proposed;
  }
}

// Callers rule out kFree first: it would get the account's text here.
std::string DiskNameTakenText(DiskNameUse use, bool firstTimeSetup) {
  // The name stands in the field just above, and a long one must not push the page's
  // lower part out of the window: it is not repeated.
  if (use == DiskNameUse::kOnThisComputer)
    return "This computer already uses an online disk of this name. Type another name for the new disk.";
  const std::string text =
      "Your storage account already has an online disk of this name. Type another name for the new disk";
  if (firstTimeSetup)
    return text + ", or go back and choose \"Use an existing online disk\" to use that disk on this computer.";
  return text + ", or cancel and select that disk in the Configure window to connect it to this computer.";
}
