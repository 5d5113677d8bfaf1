// The configure dialog's settings tree as plain data: which items a configuration gives,
// in which order, with their kinds, disks, jobs and vaults; and the captions of the
// disconnected disks the account lists. The dialog turns the nodes into tree items.
// User-interface thread (reads the working copy).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/vocabulary/VaultObjectNames.h"
#include "net/services/FoundBucketInfo.h"

class BackupJobConfig;
class BucketConfig;
class GlobalConfig;

struct ConfigureTreeNode {
  std::string caption;             // UTF-8
  int kind = 0;                    // ConfigurePanelKind
  BucketConfig* bucket = nullptr;  // not owned
  BackupJobConfig* job = nullptr;  // not owned
  BackupVaultInfo vault;           // empty for items that are no vault
  std::vector<ConfigureTreeNode> children;
};

// The vaults of a disk (the service's "mgr.GetBackupVaultList"); may throw KDException.
using VaultLister = std::function<std::vector<BackupVaultInfo>(int bucketID)>;

// The top-level items: "Application Settings" with its three children; when online, one
// branch per disk (the disk list is sorted in place by caption name first) and "Create an
// online disk..." last. A failed vault listing is logged and leaves that disk without
// vault items.
std::vector<ConfigureTreeNode> BuildConfigureTree(GlobalConfig& config, bool online, const VaultLister& vaults);

// One disk's branch under its caption name.
ConfigureTreeNode MakeBucketNode(BucketConfig& bucket, const std::string& captionName, const VaultLister& vaults);

// True when the account's list holds disks of at least two access keys.
bool ListHasSeveralAccounts(const FoundBucketList& list);
// True when a disk of the configuration has the entry's bucket name and access key.
bool IsFoundBucketConfigured(const GlobalConfig& config, const FoundBucketInfo& found);
// The tree caption of a disconnected disk.
std::string DisconnectedBucketCaption(const FoundBucketInfo& found, bool severalAccounts);
