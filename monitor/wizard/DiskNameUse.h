// Which names a new online disk may take: the disks every computer of the storage account
// stored (the service's listing of the account) and the disks this computer's service
// holds (older ones that left nothing in the storage are not listed) are looked at
// together; display names are compared ignoring case, so no two disks read alike in a
// list. Pure functions; any thread.
#pragma once

#include <string>

#include "foundation/base/CStr.h"
#include "net/services/FoundBucketInfo.h"

class GlobalConfig;

enum class DiskNameUse {
  kFree,
  kOnThisComputer,  // a disk this computer's service holds
  kOnTheAccount,    // a disk of the account's listing, made here before or elsewhere
};

// Where name is in use by a disk of the same storage account as a new disk of
// accountType and accessKey: a stored account's disks with that access key, a managed
// account's disks of that account type. listed and configured may be null.
DiskNameUse FindDiskNameUse(const CStr& name, int accountType, const CStr& accessKey, const FoundBucketList* listed,
                            const GlobalConfig* configured);

// The name offered for a new disk: base itself while neither list holds any disk, else
// the first of base1, base2, ... that no listed or configured disk shows, whatever its
// account. anyDisk says which of the two it was.
CStr ProposeDiskName(const CStr& base, const FoundBucketList* listed, const GlobalConfig* configured, bool& anyDisk);

// The sentence that refuses a name in use (shown beside it) and says what to do instead
// (UTF-8). The first-time setup offers the account's disks on its page before; the
// add-disk wizard's caller, the configure dialog, lists them to be connected.
std::string DiskNameTakenText(DiskNameUse use, bool firstTimeSetup);
