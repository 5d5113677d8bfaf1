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

KDMConfigurePanel* CreateConfigurePanel(const ConfigurePanelContext& context) {
  switch (context.kind) {
    // ---- application settings (no disk)
    case kPanelAppSettings: return new AppOptionsPanel(context);
    case kPanelAccount: return new AccountPanel(context);
    case kPanelNetwork: return new NetworkSettingsPanel(context);
    case kPanelBandwidth: return new BandwidthLimitingPanel(context);

    // ---- online disks: the disk, its network drive, encryption, disconnected disks and
    // vaults, adding a disk

    case kPanelBucket:
    case kPanelBucketSettings:
    case kPanelDriveMapping:
    case kPanelEncryption:  // by the disk's type and whether it has an encryptionKey
    case kPanelPreviousVersions:
    case kPanelAddBucket:
    case kPanelDisconnectedBucket:
    case kPanelSyncFolders:
    case kPanelDisconnectedVault:
      return new PlainSettingsPanel(context);

    // ---- backups: simple backup, jobs, schedules, options, what to backup, vaults

    case kPanelSimpleBackup: return new SimpleBackupPanel(context);
    case kPanelBackupJob: return new BackupJobPanel(context);
    case kPanelSchedule: return new BackupSchedulePanel(context);
    case kPanelBackupOptions: return new BackupOptionsPanel(context);
    case kPanelWhatToBackup: return new WhatToBackupPanel(context);
    case kPanelBackupVault: return new BackupVaultPanel(context);

    default: break;
  }
  return new WelcomePanel(context);
}
