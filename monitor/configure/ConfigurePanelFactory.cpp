/*
 * Turns the kind in a panel context into a new panel object. One switch maps each kind to its
 * class and passes the context on unchanged; what has no case leaves the switch and gets the
 * welcome panel. The result is therefore never null, and callers need no check for an unknown
 * kind.
 */
#include "monitor/configure/ConfigurePanelFactory.h"

#include "config/BucketConfig.h"
#include "monitor/configure/AccountPanel.h"
#include "monitor/configure/AppOptionsPanel.h"
#include "monitor/configure/BackupJobPanels.h"
#include "monitor/configure/BackupOptionsPanels.h"
#include "monitor/configure/BackupPanels.h"
#include "monitor/configure/BandwidthLimitingPanel.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/NetworkSettingsPanel.h"
#include "monitor/configure/WelcomePanel.h"
// the online-disk panels
#include "monitor/configure/AddBucketPanel.h"
#include "monitor/configure/BucketPanel.h"
#include "monitor/configure/DisconnectedPanels.h"
#include "monitor/configure/DriveMappingPanels.h"
#include "monitor/configure/EncryptionPanels.h"
#include "monitor/configure/PreviousVersionsPanel.h"
#include "monitor/configure/SyncFolderPanel.h"

// A new kind needs its own case here as well as its entry in the enum and the text table; without
// the case it compiles but shows the welcome panel.
KDMConfigurePanel* CreateConfigurePanel(const ConfigurePanelContext& context) {
  switch (context.kind) {
    // ---- application settings (no disk)
    case kPanelAppSettings:
      return new AppOptionsPanel(context);
    case kPanelAccount:
      return new AccountPanel(context);
    case kPanelNetwork:
      return new NetworkSettingsPanel(context);
    case kPanelBandwidth:
      return new BandwidthLimitingPanel(context);

      // ---- online disks: the disk, its network drive, encryption, disconnected disks and
      // vaults, adding a disk

    case kPanelBucket:
      return new BucketPanel(context);
    case kPanelBucketSettings:
      return new BucketSettingsPanel(context);
    case kPanelDriveMapping:
      return new DriveMappingPanel(context);
    case kPanelEncryption:
      // The choice among encryption panels is made in the called function, so a change to which
      // one appears belongs there and not in this switch.
      return CreateEncryptionPanel(context);  // by format and encryptionKey
    case kPanelPreviousVersions:
      return new PreviousVersionsPanel(context);
    case kPanelAddBucket:
      return new AddBucketPanel(context);
    case kPanelDisconnectedBucket:
      return new DisconnectedBucketPanel(context);
    case kPanelSyncFolders:
      return new SyncFolderPanel(context);
    case kPanelDisconnectedVault:
      return new DisconnectedVaultPanel(context);

      // ---- backups: simple backup, jobs, schedules, options, what to backup, vaults

    case kPanelSimpleBackup:
      return new SimpleBackupPanel(context);
    case kPanelBackupJob:
      return new BackupJobPanel(context);
    // The tree repeats this kind, What to Backup and Backup Options under each job it lists, so
    // one class serves many items.
    case kPanelSchedule:
      return new BackupSchedulePanel(context);
    case kPanelBackupOptions:
      return new BackupOptionsPanel(context);
    case kPanelWhatToBackup:
      return new WhatToBackupPanel(context);
    // Serves two sorts of tree item: the disk's own vault and the "Setup Automatic Backup..."
    // entry, which MakeBucketNode builds with this same kind.
    case kPanelBackupVault:
      return new BackupVaultPanel(context);

    default:
      break;
  }
  // Kinds 0, 1 and 21 end here, as does any number outside the enum.
  return new WelcomePanel(context);
}
