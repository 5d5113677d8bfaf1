// The kinds of the configure dialog's panels and tree items, with the texts of each kind:
// the tree caption (where it is fixed), the panel's header title and description. Any
// thread (constant data).
#pragma once

enum ConfigurePanelKind : int {
  kPanelNone = 0,            // no item selected: the welcome panel
  kPanelKeepSelection = 1,   // as a request to SelectItem: keep the current selection
  kPanelAppSettings = 2,     // "Application Settings"
  kPanelAccount = 3,         // "Kestrel Disk Account"
  kPanelNetwork = 4,         // "Network Settings"
  kPanelBandwidth = 5,       // "Bandwidth Limiting"
  kPanelBucket = 6,          // "<caption> Online Disk"
  kPanelBucketSettings = 7,  // "Network Drive"
  kPanelDriveMapping = 8,    // "Local Drive Mapping"
  kPanelEncryption = 9,      // "Encryption"
  kPanelPreviousVersions = 10,
  kPanelSimpleBackup = 11,
  kPanelBackupJob = 12,
  kPanelSchedule = 13,
  kPanelBackupOptions = 14,
  kPanelWhatToBackup = 15,
  kPanelAddBucket = 16,  // "Create an online disk..."
  kPanelDisconnectedBucket = 17,
  kPanelSyncFolders = 18,
  kPanelBackupVault = 19,
  kPanelDisconnectedVault = 20,
  kPanelUnused = 21,  // no item of this kind is ever built
};

constexpr int kFirstTreeImageKind = 2;
constexpr int kLastTreeImageKind = 21;

struct ConfigurePanelTexts {
  const char* treeCaption;  // the fixed caption; "" where the item names its disk, job or vault
  const char* title;        // "" for none
  const char* description;  // "" for none (some panels set their own)
};

// The texts of a kind; a kind outside 0..21 has empty texts. UTF-8.
const ConfigurePanelTexts& PanelTextsOf(int kind);
