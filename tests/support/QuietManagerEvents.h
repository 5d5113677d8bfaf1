// Service events that nobody watches: each is taken and dropped (search results freed).
// Tests override the ones they follow.
#pragma once

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "service/events/KestrelDiskManagerEvents.h"

class QuietManagerEvents : public KestrelDiskManagerEvents {
 public:
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int, int, int) override {
    delete searchData;
    delete deletedFiles;
  }
  void OnConfigurationChanged() override {}
  void OnMapDrive(const CStr&, int, const CStr&, bool) override {}
  void OnUnmapDrive(const CStr&) override {}
  void OnFileSync(const CStr&, int, int) override {}
  void OnRefreshSyncFolderIcon(const CStr&) override {}
  void OnMoveToTrashOrDelete(const CStr&) override {}
  void OnShowConfiguration(int) override {}
  void OnDebugPrint(const CStr&) override {}
  void OnException(int, const KDException&, const CStr&) override {}
  void OnClearException(int) override {}
};
