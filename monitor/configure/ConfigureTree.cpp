/*
 * Works out the items of the configure dialog's tree as plain nodes, without touching any control.
 * BuildConfigureTree puts the application settings first, then one MakeBucketNode subtree per disk
 * and the add-disk item last. Which children a disk gets depends on its disabled features, its
 * format and the vaults the VaultLister reports. The nodes point into the configuration they were
 * built from, so they must not be used after it is replaced. The functions at the end serve disks
 * that were found but may not be configured here.
 */
#include "monitor/configure/ConfigureTree.h"

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/ui/BucketDisplayNames.h"

namespace {

ConfigureTreeNode Node(int kind, const std::string& caption, BucketConfig* bucket = nullptr,
                       BackupJobConfig* job = nullptr) {
  ConfigureTreeNode node;
  node.kind = kind;
  node.caption = caption;
  node.bucket = bucket;
  node.job = job;
  return node;
}

// Suits only kinds with a caption in the text table; for disks, jobs and vaults it is empty, and
// their nodes compose their own.
std::string Fixed(int kind) { return PanelTextsOf(kind).treeCaption; }

// A job without a name is shown as "Backup Job". Its three children carry the same bucket and job
// pointers, so each can be opened without going through the parent.
ConfigureTreeNode MakeJobNode(BucketConfig& bucket, BackupJobConfig& job) {
  const std::string name = job.jobName.value.c_str();
  ConfigureTreeNode node = Node(kPanelBackupJob, name.empty() ? "Backup Job" : name, &bucket, &job);
  for (int kind : {kPanelSchedule, kPanelWhatToBackup, kPanelBackupOptions})
    node.children.push_back(Node(kind, Fixed(kind), &bucket, &job));
  return node;
}

void AddJobsOfType(ConfigureTreeNode& parent, BucketConfig& bucket, int type) {
  for (BackupJobConfig* job = bucket.backupJobs.First(); job; job = ConfigList<BackupJobConfig>::Next(job))
    if (static_cast<int>(job->backupJobType.value) == type) parent.children.push_back(MakeJobNode(bucket, *job));
}

// The vault data is copied into the node, because the list it comes from is local to
// MakeBucketNode.
ConfigureTreeNode VaultNode(int kind, BucketConfig& bucket, const BackupVaultInfo& vault) {
  ConfigureTreeNode node = Node(kind, std::string(vault.computerName.c_str()) + " Backup Vault", &bucket);
  node.vault = vault;
  return node;
}

}  // namespace

ConfigureTreeNode MakeBucketNode(BucketConfig& bucket, const std::string& captionName, const VaultLister& vaults) {
  ConfigureTreeNode disk = Node(kPanelBucket, captionName + " Online Disk", &bucket);
  disk.children.push_back(Node(kPanelEncryption, Fixed(kPanelEncryption), &bucket));

  const bool noDrive = bucket.IsFeatureDisabled(kFeatureNetworkDrive);
  const bool noSync = bucket.IsFeatureDisabled(kFeatureSyncFolders);
  // The drive item goes only when both features are disabled. With one left it stays, as the
  // parent of what remains.
  if (!(noDrive && noSync)) {
    ConfigureTreeNode drive = Node(kPanelBucketSettings, Fixed(kPanelBucketSettings), &bucket);
    if (!noDrive) {
      drive.children.push_back(Node(kPanelDriveMapping, Fixed(kPanelDriveMapping), &bucket));
      drive.children.push_back(Node(kPanelPreviousVersions, Fixed(kPanelPreviousVersions), &bucket));
    }
    if (!noSync) drive.children.push_back(Node(kPanelSyncFolders, Fixed(kPanelSyncFolders), &bucket));
    // Simple Backup needs both backup features enabled, and since it is nested here it also goes
    // when the drive item does.
    if (!bucket.IsFeatureDisabled(kFeatureSimpleBackups) && !bucket.IsFeatureDisabled(kFeatureBlockBackups)) {
      ConfigureTreeNode simple = Node(kPanelSimpleBackup, Fixed(kPanelSimpleBackup), &bucket);
      AddJobsOfType(simple, bucket, bjSimple);
      drive.children.push_back(std::move(simple));
    }
    disk.children.push_back(std::move(drive));
  }

  if (!bucket.IsFeatureDisabled(kFeatureBlockBackups)) {
    std::vector<BackupVaultInfo> list;
    // The lister may be an empty function, and it may throw. A KDException is reported and leaves
    // an empty list, so the disk still appears, only without vault items.
    try {
      if (vaults) list = vaults(bucket.bucketID.value);
    } catch (KDException& e) {
      KD_REPORT(2, kReportError, e, "Unable to list the backup vaults of an online disk");
      list.clear();
    }
    const CStr& own = bucket.blockBackupGUID.value;
    // The disk's own vault comes first, with its block jobs below it; the others wait for the
    // second loop. With own = A and vaults B and A, the order is A, then B as disconnected.
    for (const BackupVaultInfo& vault : list) {
      if (vault.backupGUID != own) continue;
      ConfigureTreeNode node = VaultNode(kPanelBackupVault, bucket, vault);
      AddJobsOfType(node, bucket, bjBlock);
      disk.children.push_back(std::move(node));
    }
    const int type = bucket.GetBucketType();
    // Setup is offered only while the disk has no vault GUID. If a GUID is set but listing failed,
    // neither the vault nor this item appears.
    if (own.IsEmpty() && (type == 2 || type == 3))
      disk.children.push_back(Node(kPanelBackupVault, "Setup Automatic Backup...", &bucket));
    for (const BackupVaultInfo& vault : list)
      if (vault.backupGUID != own) disk.children.push_back(VaultNode(kPanelDisconnectedVault, bucket, vault));
  }
  return disk;
}

std::vector<ConfigureTreeNode> BuildConfigureTree(GlobalConfig& config, bool online, const VaultLister& vaults) {
  std::vector<ConfigureTreeNode> top;
  ConfigureTreeNode app = Node(kPanelAppSettings, Fixed(kPanelAppSettings));
  for (int kind : {kPanelAccount, kPanelNetwork, kPanelBandwidth}) app.children.push_back(Node(kind, Fixed(kind)));
  top.push_back(std::move(app));
  // Without a connection to the service the tree ends after the application settings, and the
  // vault lister is not called.
  if (!online) return top;

  // The unique_ptr frees the name array on return; the captions survive because each node holds
  // its own string.
  std::unique_ptr<BucketDisplayNameArray> names(MakeBucketDisplayNames(config));
  for (int i = 0; i < names->Count(); i++) {
    const BucketConfigAndName* entry = names->GetAt(i);
    top.push_back(MakeBucketNode(*entry->bucketConfig, entry->displayName.c_str(), vaults));
  }
  top.push_back(Node(kPanelAddBucket, Fixed(kPanelAddBucket)));
  return top;
}

// Comparing with the first entry is enough, since two differing keys cannot both equal it. An
// empty list skips the loop, so first is not dereferenced, and gives false.
bool ListHasSeveralAccounts(const FoundBucketList& list) {
  const FoundBucketInfo* first = list.First();
  for (const FoundBucketInfo* f = first; f; f = FoundBucketList::Next(f))
    if (f->accessKey != first->accessKey) return true;
  return false;
}

// Name and access key must both match; a disk of the same name under another account counts as not
// configured.
bool IsFoundBucketConfigured(const GlobalConfig& config, const FoundBucketInfo& found) {
  for (const BucketConfig* b = config.buckets.First(); b; b = ConfigList<BucketConfig>::Next(b))
    if (b->bucketName.value == found.fileName && b->accessKey.value == found.accessKey) return true;
  return false;
}

// For a disk "Photos" with nickname "Work", type 1 gives "Photos (1.0, Work)" with several
// accounts and "Photos (1.0)" with one; type 2 gives "Photos (Work)" and "Photos". Types outside 0
// to 3 read "Unknown".
std::string DisconnectedBucketCaption(const FoundBucketInfo& found, bool severalAccounts) {
  const std::string name = found.displayName.c_str();
  const std::string nickname = found.accountNickname.c_str();
  const bool newFormat = found.type == 2 || found.type == 3;
  const char* typeName = found.type == 0 ? "Compatible" : found.type == 1 ? "1.0" : "Unknown";
  if (severalAccounts) return newFormat ? name + " (" + nickname + ")" : name + " (" + typeName + ", " + nickname + ")";
  return newFormat ? name : name + " (" + typeName + ")";
}
