// kd-test-labels: gui
// The keyboard in this folder's dialogs: Tab goes through each in reading order, and every
// labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "monitor/credentials/BucketNotFoundDialog.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "tests/monitor/credentials/BucketListText.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// Builds the credential dialogs against a scripted service and hands them to one shared keyboard
// check, as a name, a factory and the expected tab order for each. The constructor scripts a
// configuration with the disks alpha and beta, which stands behind the manager proxy that most of
// the factories pass on. A dialog that needs more answers from the service scripts them in its own
// factory, before the dialog is constructed.
class Keyboard : public ::testing::Test {
 protected:
  Keyboard() { ServeConfiguration(service_.Transport(), SettingsWith({TestDisk("alpha"), TestDisk("beta")})); }
  // The account's disks when a missing-disk dialog asks.
  void AccountHolds(const std::vector<std::string>& names) {
    service_.Transport().Script("mgr.GetBucketList", ScriptedAnswer::Return(BucketListText(names).c_str()));
  }
  RecordingService service_;
};

TEST_F(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  KDManagerProxy& manager = service_.Proxy();
  ExpectKeyboardRules({
      {"service password",
       [] {
         return std::make_unique<PasswordPromptDialog>(nullptr, wxID_ANY, "Password required to start",
                                                       wxDefaultPosition, wxSize(430, 250), wxDEFAULT_DIALOG_STYLE,
                                                       "dialog", true);
       },
       {"text", "Clear...", "Cancel", "OK"}},
      {"online disk password",
       [&] { return std::make_unique<BadBucketPasswordDialog>(nullptr, manager, 2); },
       {"text", "Verify", "Restart First Time Setup", "Exit"}},
      {"secret key",
       [&] { return std::make_unique<BadSecretKeyDialog>("The secret key is missing.", manager, 1, nullptr); },
       {"text", "Verify", "Cancel", "Restart First Time Setup"}},
      {"account login",
       [&] {
         auto dialog = std::make_unique<BadUserAccountDialog>(
             nullptr, "Your e-mail address or password could not be verified.", manager,
             [](const CStr&, const CStr&, const CStr&, bool&, CStr&) { return CStr(); });
         // The controls come from a call of their own here, and they must exist before the check
         // can tab through them.
         dialog->CreateControls();
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       {"text", "text", "Verify", "Sign up for Kestrel Disk", "Cancel", "Forgot password?"}},
      {"changed password", [&] { return std::make_unique<PasswordChangedDialog>(manager); }, {"text", "OK", "Exit"}},
      {"missing disk, others in the account",
       [&] {
         // Alpha and beta are both in the configuration already, so gamma is the one other disk
         // left to offer. That is why this tab order starts at a list box and has an Apply button.
         AccountHolds({"alpha", "gamma", "beta"});
         auto dialog = std::make_unique<BucketNotFoundDialog>(nullptr, "beta", manager);
         dialog->CreateControls();
         return std::unique_ptr<wxDialog>(std::move(dialog));
       },
       {"listBox", "Restart Configuration", "Remove Online Disk", "Apply to Online Disk", "Exit"}},
      {"missing disk, no other",
       [&] {
         // Only the two configured names are in the account, so nothing is left to choose and the
         // list box and Apply button drop out.
         AccountHolds({"alpha", "beta"});
         return std::make_unique<DesktopBucketNotFoundDialog>(nullptr, "beta", manager);
       },
       {"Restart Configuration", "Remove Online Disk", "Exit"}},
  });
}

}  // namespace
