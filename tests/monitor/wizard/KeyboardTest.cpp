// kd-test-labels: gui
// The keyboard in the create page's account choosers and on the storage-account page of
// the first-time setup: Tab goes through each in reading order, one stop per control a
// person can see and use, and every labelled control has a mnemonic of its own that
// takes the keyboard to it.
#include <gtest/gtest.h>
#include <wx/choice.h>

#include <memory>
#include <vector>

#include "monitor/ui/SecretField.h"
#include "monitor/wizard/AccountDialogs.h"
#include "monitor/wizard/AmazonAccountPage.h"
#include "monitor/wizard/SetupWizards.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

TEST(Keyboard, TabGoesThroughEachDialogInReadingOrder) {
  RecordingService service;
  IKDManager* manager = &service.Proxy();
  auto location = [](int provider) {
    return [provider] {
      auto dialog = std::make_unique<AccountTypeLocationSelectionDialog>(
          nullptr, wxID_ANY, AccountTypeLocationSelectionDialog::kTitle, 0, 0, false);
      dialog->serviceList->SetSelection(provider);
      dialog->UpdateDescription();
      return std::unique_ptr<wxDialog>(std::move(dialog));
    };
  };
  ExpectKeyboardRules({
      {"account",
       [&] { return std::make_unique<AmazonAccountDialog>(nullptr, wxID_ANY, "Select", "", manager); },
       {"accountList", "Cancel", "OK"}},
      // The description beside the choices is no stop of its own.
      {"location, Amazon S3",
       location(0),
       {"serviceList", "regionList", "Click here for full pricing information", "Cancel", "OK"}},
      // The hidden region list is no stop either.
      {"location, Cloud Files",
       location(1),
       {"serviceList", "Click here for full pricing information", "Cancel", "OK"}},
  });
}

// The secret key's label moves the keyboard into its field, masked or shown.
TEST(Keyboard, TheStorageAccountPageOfTheSetup) {
  OnlineCheckStandin reachable;
  RecordingService service;
  service.Transport().Script("mgr.GetBucketList", ScriptedAnswer::Return("<bucketList></bucketList>"));
  auto* wizard = new KDMFirstTimeServerSetupWizard(nullptr, &service.Proxy(), nullptr);
  wizard->initialized = true;
  wizard->loginKnown = true;
  wizard->detectedAccounts.reset(new FoundAwsAccountList);
  auto* found = new FoundAwsAccountInfo();
  found->Nickname = "Office";
  found->AccessKey = "AK1";
  wizard->detectedAccounts->AddTail(found);
  wxTEST_DIALOG(wizard->RunWizard(), DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                  Click(w.NextButton());
                  ASSERT_EQ(CurrentPageId(w), kAmazonAccountPage);
                  auto* page = dynamic_cast<AmazonAccountPage*>(w.Page(kAmazonAccountPage));
                  ASSERT_NE(page, nullptr);
                  // The page's header band is no stop; the wizard's buttons come first among
                  // its children.
                  const std::vector<std::string> stops = {
                      "Next >",    "Cancel",    "< Back",    "Retrieve your Amazon S3 keys from the Amazon site",
                      "accessKey", "accessKey", "secretKey", "Show"};
                  ExpectKeyboardRulesOf(w, stops);
                  page->showSecretCheck->SetValue(true);
                  page->secretKeyField->Reveal(true);
                  EXPECT_EQ(LabelMnemonicMisses(w), std::vector<std::string>{});
                }));
  wizard->Destroy();
  ProcessPendingEvents();
}

}  // namespace
