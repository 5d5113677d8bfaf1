// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backup/db/BackupStats.h"
#include "config/BackupJobConfig.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/BackupScriptsDialog.h"
#include "monitor/configure/BackupVaultStatsDialog.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  BackupJobConfig job;
  RecordingService service;
  // The vault's figures are still loading.
  service.Transport().Script("mgr.AsyncQueryBackupStats", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                               const BackupStats none;
                               r.AddParam("return", false);
                               r.AddParam("stats", &none);
                             }));
  ExpectKeyboardRules({
      {"backup scripts",
       [&] { return std::make_unique<BackupScriptsDialog>(nullptr, &job); },
       {"Pre-backup Script:", "Post-backup Script:", "Failure Script:", "Cancel", "OK"}},
      {"vault usage",
       [&] { return std::make_unique<BackupVaultStatsDialog>(nullptr, &service.Proxy(), 4, "00aa11bb22cc33dd", ""); },
       {"OK"},
       // its only control, not clicked: a click would close it
       [](wxDialog& d) { return d.FindWindow(wxID_OK); }},
  });
}

}  // namespace
