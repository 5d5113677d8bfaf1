// kd-test-labels: gui
// The keyboard: Tab goes through each dialog's controls in reading order, one stop per
// control a person can see and use, and comes back to the first; every labelled control
// has a mnemonic of its own.
#include <gtest/gtest.h>
#include <wx/collpane.h>
#include <wx/dialog.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "monitor/ui/AddModifyAmazonAccountDialog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/GenericPasswordDialog.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDMProxyDialog.h"
#include "monitor/ui/MultilineTextDialog.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  const KDException failure(xFailed, "here.cpp", 1, "", "xFailed", static_cast<const KDException*>(nullptr), "no");
  const std::vector<KeyboardCase> cases = {
      // The rule under "Amazon S3 Account" was a stop of its own: a typed key was lost.
      {"add Amazon account",
       [] { return std::make_unique<AddModifyAmazonAccountDialog>(nullptr, nullptr, nullptr); },
       {"nickname", "accessKey", "secretKey", "Show", "Enable secure web access for this account",
        "Retrieve your Amazon S3 keys from the Amazon site", "Cancel", "OK"}},
      {"start-up error",
       [&] {
         return std::make_unique<StartupExceptionDialog>(nullptr, "Unable to connect", "It failed.", true, &failure,
                                                         nullptr, nullptr, true, false);
       },
       {"Click here for detailed error information", "Retry", "Restart First Time Setup", "Exit"}},
      {"password",
       [] { return std::make_unique<GenericPasswordDialog>("Password needed", "The proxy asks for one."); },
       {"text", "text", "OK", "Cancel"}},
      {"proxy",
       [] { return std::make_unique<KDMProxyDialog>(nullptr, "Proxy", "The network needs a proxy."); },
       {"text", "text", "text", "Show", "Exit", "Verify"}},
      {"debug log",
       [] { return std::make_unique<KDMDebugDialog>(nullptr, wxID_ANY, "Debug Log"); },
       {"text", "Copy to Clipboard", "Close"}},
      {"start-up error with help, no retry",
       [&] {
         return std::make_unique<StartupExceptionDialog>(nullptr, "Unable to connect", "It failed.", true, &failure,
                                                         "https://127.0.0.1/help", "Read the help", false, true);
       },
       {"Read the help", "Click here for more information about this error",
        "Click here for detailed error information", "Restart First Time Setup", "Exit"}},
      {"start-up error without its exception",
       [] {
         return std::make_unique<StartupExceptionDialog>(nullptr, "Unable to connect", "It failed.", false, nullptr,
                                                         nullptr, nullptr, true, false);
       },
       {"Retry", "Exit"}},
      {"error",
       [] {
         return std::unique_ptr<wxDialog>(
             MakeErrorDialog(nullptr, "Backup", "The backup failed.", "The disk is full.", nullptr, nullptr, 2));
       },
       {"OK"}},
      // The closed details hold the report and its copy button: no stops while closed.
      {"error with help and details",
       [] {
         return std::unique_ptr<wxDialog>(MakeErrorDialog(nullptr, "Backup", "The backup failed.", "The disk is full.",
                                                          "xFailed at here.cpp:1", "https://127.0.0.1/help", 2));
       },
       {"Check for more information in online help", "OK", "collapsiblePane"}},
      {"error with its details open",
       [] {
         std::unique_ptr<wxDialog> dialog(MakeErrorDialog(nullptr, "Backup", "The backup failed.", "The disk is full.",
                                                          "xFailed at here.cpp:1", nullptr, 2));
         dialog->Show();
         PumpUntil([&] { return dialog->IsShownOnScreen(); });
         wxCollapsiblePane* details = FindAll<KDMErrorPanel>(dialog.get()).at(0)->detailsPane;
         ClickAt(details, wxPoint(20, 10));
         PumpUntil([&] { return details->IsExpanded(); });
         return dialog;
       },
       {"OK", "collapsiblePane", "text", "Copy to Clipboard"}},
      {"multi-line text",
       [] {
         return std::make_unique<KDMMultilineTextDialog>(nullptr, wxID_ANY, "Backup Script",
                                                         "Co&mmands to run before each backup:", "echo start",
                                                         wxDefaultPosition, wxSize(400, 300));
       },
       {"text", "Cancel", "OK"}},
  };
  ExpectKeyboardRules(cases);
}

}  // namespace
