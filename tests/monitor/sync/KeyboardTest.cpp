// kd-test-labels: gui
// The keyboard in the sync folder dialogs: Tab goes through each in reading order, one
// stop per control a person can see and use, and back to the first; every labelled
// control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "monitor/sync/KDMRemoteSyncFolderDialog.h"
#include "monitor/sync/KDMSyncFolderOptionsDialog.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

constexpr int kDisk = 7;

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  RecordingService service;
  BackupDirectoryConfig folder;
  folder.basePath.value = "/sync/Work";
  folder.directoryName.value = "/home/ann/Work";
  BackupDirectoryConfig someTypes;
  someTypes.includeType.value = itListedTypes;
  BackupDirectoryItems items;
  const auto options = [&](BackupDirectoryConfig* config, bool newFolder) {
    return [&service, &items, config, newFolder] {
      auto d = std::make_unique<KDMSyncFolderOptionsDialog>(nullptr, wxID_ANY, "Sync Folder Configuration");
      d->Init(&service.Proxy(), config, &items, kDisk, newFolder);
      d->InitDialog();
      return d;
    };
  };
  const auto remote = [&](const char* current) {
    return [&service, current] {
      auto d = std::make_unique<KDMRemoteSyncFolderDialog>(nullptr, wxID_ANY, "Remote Sync Folder");
      d->Init(&service.Proxy(), kDisk, current);
      d->InitDialog();
      return d;
    };
  };
  ExpectKeyboardRules({
      {"options of a folder",
       options(&folder, false),
       {"localFolder", "Browse...", "remoteName", "whatToSync", "Edit Wildcards...", "direction", "Cancel", "OK"}},
      {"options of a new folder of some types",
       options(&someTypes, true),
       {"localFolder", "Browse...", "remoteName", "Advanced...", "whatToSync", "Edit Wildcards...", "listCtrl",
        "direction", "Cancel", "OK"}},
      {"remote folder by name",
       remote("Papers"),
       {"Enter a name for this sync folder on your network drive.", "syncName", "Cancel", "OK"}},
      // Not clicked: a click on the first way would choose it.
      {"remote folder by path",
       remote("/Shared"),
       {"Enter or browse to any existing folder on your network drive.", "remotePath", "Browse...", "Cancel", "OK"},
       [](wxDialog& d) { return static_cast<KDMRemoteSyncFolderDialog&>(d).folderChoice; }},
  });
}

}  // namespace
