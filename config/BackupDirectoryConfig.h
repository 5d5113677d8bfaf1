// BackupDirectoryConfig: one backup folder of a backup job, or one sync folder of an
// online disk (items of syncConfig, which have no owner and no number). Element
// "BackupDirectoryConfig". One thread at a time, as every item (ConfigItem.h).
#pragma once

#include "config/ConfigAggregate.h"
#include "config/ConfigEnums.h"
#include "foundation/base/KestrelList.h"

class BackupJobConfig;

class BackupDirectoryConfig : public ConfigAggregate, public KestrelListNode<1> {
 public:
  BackupDirectoryConfig();
  // The copy has no owner until its owner sets it.
  BackupDirectoryConfig(const BackupDirectoryConfig& other, bool keepModified);

  // The job that holds the folder; null for sync folders and folders not yet added.
  BackupJobConfig* backupJobConfig = nullptr;

  ConfigString directoryName{"directoryName", ""};  // the local folder
  ConfigInt backupDirectoryID{"backupDirectoryID", 0};
  ConfigBool includeSubdirs{"includeSubdirs", true};
  ConfigBool alwaysBackup{"alwaysBackup", false};
  // The folder on the online disk: '/' separators, a leading and a trailing '/' ("/" for
  // none), as reading makes it.
  ConfigString basePath{"basePath", ""};
  ConfigStringArray fileList{"fileList"};
  ConfigEnum<IncludeTypeSetting> includeType{"includeType", itAllFiles};
  ConfigStringArray excludeDirectories{"excludeDirectories"};
  ConfigStringArray excludeFiles{"excludeFiles"};
  ConfigStringArray excludeDirectoriesWildcard{"excludeDirectoriesWildcard"};
  ConfigStringArray excludeFilesWildcard{"excludeFilesWildcard"};
  ConfigEnum<DirectionSetting> syncDirection{"syncDirection", dsTwoWay};

 protected:
  // basePath is normalised (the value only, not its flag).
  void AfterRead(bool renumber) override;
};

// A folder path of an online disk with '/' separators, no doubled '/', a leading and a
// trailing '/'; "/" for the empty path. Backslashes count as separators.
CStr NormalizeBasePath(const CStr& path);
