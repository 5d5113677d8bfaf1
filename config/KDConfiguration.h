// The configuration model in one include: the items (ConfigItem.h, ConfigAggregate.h,
// ConfigList.h), the schema (GlobalConfig and everything below it), the enumerations,
// the process-wide numbers, the bucket names and the settings file.
#pragma once

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/ConfigAggregate.h"
#include "config/ConfigEnums.h"
#include "config/ConfigItem.h"
#include "config/ConfigList.h"
#include "config/ConfigNumbers.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
