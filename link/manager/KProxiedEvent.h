// KProxiedEvent: one event record the monitor received from the service, read into its
// fields, waiting in the manager proxy's received list for the replay. Which fields a
// type fills: docs/link-events.md. Belongs to the list that holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

struct KProxiedEvent {
  CStr type;
  CStr text;       // debug text, unmapped path, path to move to the trash, exception description
  int number = 0;  // exception message type, report key, sc
  std::unique_ptr<KDException> exception;
  CStr skipPrefix;
  int port = 0;
  CStr localPath;
  bool localhostDriveMapping = false;
  std::unique_ptr<BackupThreadSearchData> searchData;  // handed on at replay
  std::unique_ptr<DeletedFileList> deletedFiles;       // handed on at replay
  int bucketID = 0;
  int backupJobID = 0;
  int notifyParam = 0;
  CStr syncPath;
  int fse = 0;
  int fso = 0;
  CStr iconPath;
};
