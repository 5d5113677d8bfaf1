// kd-test-labels: gui
// The credential and missing-disk dialogs on a display against the recording fake: what
// each button sends, the boxes that keep a dialog open, and a photograph of each.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <string>

#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/credentials/BucketNotFoundDialog.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "tests/monitor/credentials/BucketListText.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// Opens the credential and missing-disk dialogs for real, fills their fields, sends them button
// events and checks the return code, the message boxes and the calls that reach the scripted
// service. Button handlers run inside the call that sends the event, so results can be read on the
// next line. A click that should raise a message box is wrapped in wxTEST_DIALOG, which answers
// the box and fails if it does not appear. The served configuration holds alpha as disk 1 and beta
// as disk 2.
constexpr char kArea[] = "credentials";

// The event goes straight to the dialog's handlers, without the mouse, so it arrives even if the
// button is disabled or hidden. With no child of that id the event's object is null.
void Click(wxWindow& dialog, int id) {
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(dialog.FindWindow(id));
  dialog.ProcessWindowEvent(click);
}

// The calls made while the configuration is served are cleared, so counts in the tests start from
// zero.
class CredentialDialogsTest : public ::testing::Test {
 protected:
  CredentialDialogsTest() {
    ServeConfiguration(Fake(), SettingsWith({TestDisk("alpha"), TestDisk("beta")}));
    Fake().ClearCalls();
  }
  ScriptedTransport& Fake() { return service_.Transport(); }
  RecordingService service_;
};

TEST_F(CredentialDialogsTest, PasswordPromptEnterEndsWithOKAndClearAsksFirst) {
  PasswordPromptDialog prompt(nullptr, wxID_ANY, "Password required to start", wxDefaultPosition, wxSize(430, 250),
                              wxDEFAULT_DIALOG_STYLE, "dialogBox", true);
  TakeScreenshot(&prompt, kArea, "password-prompt");
  // ChangeValue sets the text without sending a text event, unlike SetValue.
  prompt.passwordText->ChangeValue("typed");
  std::string asked;
  wxTEST_DIALOG(Click(prompt, wxID_CLEAR), AnswerMessage(wxID_CANCEL, asked));
  EXPECT_EQ(asked,
            "Clear Settings: If you clear your settings, you will have to reconfigure Kestrel Disk Server Edition, "
            "including your backup options. This operation can not be undone.");
  EXPECT_TRUE(prompt.IsShown());  // still open, the field kept
  EXPECT_EQ(prompt.passwordText->GetValue(), "typed");

  // Enter in the field is a different event from a click on OK, and has to end the dialog with the
  // same code.
  wxCommandEvent enter(wxEVT_TEXT_ENTER, kIdCredentialPassword);
  enter.SetEventObject(prompt.passwordText);
  prompt.ProcessWindowEvent(enter);
  EXPECT_EQ(prompt.GetReturnCode(), wxID_OK);
  EXPECT_EQ(std::string(prompt.GetPassword().View()), "typed");

  PasswordPromptDialog again(nullptr, wxID_ANY, "Password required to start", wxDefaultPosition, wxSize(430, 250),
                             wxDEFAULT_DIALOG_STYLE, "dialogBox", true);
  // This second prompt is not photographed, so it is shown explicitly before it is used.
  again.Show();
  again.passwordText->ChangeValue("typed");
  wxTEST_DIALOG(Click(again, wxID_CLEAR), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(again.GetReturnCode(), wxID_CLEAR);
  // Clearing gives no password back, although "typed" was in the field.
  EXPECT_TRUE(again.GetPassword().IsEmpty());
}

TEST_F(CredentialDialogsTest, AWrongDiskPasswordKeepsTheDialogOpenTheRightOneIsSaved) {
  BadBucketPasswordDialog dialog(nullptr, service_.Proxy(), 2);
  TakeScreenshot(&dialog, kArea, "bad-disk-password");
  EXPECT_EQ(dialog.GetTitle(), "Incorrect online disk password");
  // Drops what building the dialog sent, so the list below holds only the click's calls.
  Fake().ClearCalls();
  Fake().ScriptOnce("mgr.CheckBucketPassword", ScriptedAnswer::Return(false));
  dialog.passwordText->ChangeValue("wrong");
  std::string asked;
  wxTEST_DIALOG(Click(dialog, kIdVerifyButton), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(asked,
            "Password incorrect: Sorry, that password is incorrect.  Please try again.\n\nNote: If you have lost your "
            "password it cannot be retrieved.");
  EXPECT_TRUE(dialog.IsShown());
  EXPECT_EQ(Fake().Methods(), std::vector<std::string>{"mgr.CheckBucketPassword"});

  // A refused save is shown, and the dialog stays.
  Fake().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(true));
  // Refused once only, so the third click, with the same text still in the field, can succeed.
  Fake().ScriptOnce("mgr.SaveConfig", ScriptedAnswer::Fault(31, "Permission denied"));
  dialog.passwordText->ChangeValue("right");
  wxTEST_DIALOG(Click(dialog, kIdVerifyButton), ExpectModalShot<wxDialog>(wxID_OK, kArea, "bad-disk-password-save"));
  EXPECT_TRUE(dialog.IsShown());

  Fake().ClearCalls();
  Click(dialog, kIdVerifyButton);
  EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
  // After the failed save the configuration is fetched anew, where the click after opening went
  // straight to the check.
  EXPECT_EQ(Fake().Methods(), (std::vector<std::string>{"mgr.GetActiveConfiguration", "mgr.CheckBucketPassword",
                                                        "mgr.SetConfig", "mgr.SaveConfig"}));
}

TEST_F(CredentialDialogsTest, SecretKeyPasswordChangedAndAccountDialogs) {
  {
    BadSecretKeyDialog dialog(
        "The secret key for access key AKIDTEST is missing.  Please re-enter the secret access key below.",
        service_.Proxy(), 1, nullptr);
    TakeScreenshot(&dialog, kArea, "secret-key");
    Fake().ScriptOnce("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(false));
    dialog.secretKeyText->ChangeValue("bad");
    std::string asked;
    wxTEST_DIALOG(Click(dialog, kIdVerifyButton), AnswerMessage(wxID_OK, asked));
    EXPECT_EQ(asked, "Secret Key Error: Unable to verify your secret key.");
    // The refused key leads to a message and no set, so the stored configuration is left alone.
    EXPECT_EQ(Fake().Count("mgr.SetConfig"), 0);
  }
  {
    PasswordChangedDialog dialog(service_.Proxy());
    TakeScreenshot(&dialog, kArea, "password-changed");
    std::string asked;
    wxTEST_DIALOG(Click(dialog, wxID_OK), AnswerMessage(wxID_OK, asked));  // empty: refused
    EXPECT_EQ(asked, "Enter your new password: Please enter your new password.");
    EXPECT_EQ(Fake().Count("mgr.SetConfig"), 0);
    dialog.passwordText->ChangeValue("new one");
    Click(dialog, wxID_OK);
    EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
    // The fake is shared by the blocks of this test, so the count covers the secret key dialog
    // too. That one saved nothing, which leaves the single save to this click.
    EXPECT_EQ(Fake().Count("mgr.SaveConfig"), 1);
  }
  {
    BadUserAccountDialog dialog(
        nullptr,
        "Your e-mail address or password could not be verified.  Please check them carefully and try again.  If you "
        "recently changed your password, please enter the new one below.",
        service_.Proxy(), [](const CStr&, const CStr&, const CStr&, bool&, CStr&) { return CStr(); });
    // The controls are made by this call, so it has to come before the fields are filled.
    dialog.CreateControls();
    TakeScreenshot(&dialog, kArea, "user-account");
    dialog.emailText->ChangeValue("   ");
    dialog.passwordText->ChangeValue("pw");
    std::string asked;
    // Starts as true, so the false checked below can only come from the call.
    bool transferred = true;
    // Called directly because this is the step wxDialog runs on OK: a false answer keeps the
    // dialog open.
    wxTEST_DIALOG(transferred = dialog.TransferDataFromWindow(), AnswerMessage(wxID_OK, asked));
    EXPECT_FALSE(transferred);
    EXPECT_EQ(asked, "Missing Information: Please enter both your email address and password.");
  }
}

TEST_F(CredentialDialogsTest, ThePasswordPanelStartsMaskedAndCarriesValuesWhenShown) {
  wxFrame frame(nullptr, wxID_ANY, "panel");
  auto* panel = new BucketPasswordPanel(&frame, wxID_ANY);
  frame.SetClientSize(panel->GetBestSize());
  frame.Show();
  EXPECT_FALSE(panel->showBox->GetValue());
  EXPECT_FALSE(panel->Showing());
  panel->SetPasswords("Secret", "secret");
  CStr password;
  // The two entries are compared exactly, so "Secret" and "secret" do not match and no password is
  // given out.
  EXPECT_FALSE(panel->GetPassword(password));  // differs only in case
  panel->SetPasswords("Secret", "Secret");
  // SetValue ticks the box without sending its event, so the event is sent by hand for the panel
  // to switch over.
  panel->showBox->SetValue(true);
  wxCommandEvent toggle(wxEVT_CHECKBOX, kIdShowPassword);
  toggle.SetEventObject(panel->showBox);
  panel->ProcessWindowEvent(toggle);
  EXPECT_TRUE(panel->Showing());
  EXPECT_TRUE(panel->GetPassword(password));
  // Set while the panel was masked and read after the switch, so the value was carried across.
  EXPECT_EQ(std::string(password.View()), "Secret");
  TakeScreenshot(&frame, kArea, "password-panel-shown");
}

TEST_F(CredentialDialogsTest, MissingDiskWithAndWithoutCandidates) {
  // Without candidates: no list, no "Apply to Online Disk".
  Fake().Script("mgr.GetBucketList", ScriptedAnswer::Return(BucketListText({"alpha", "beta"}).c_str()));
  {
    DesktopBucketNotFoundDialog dialog(nullptr, "beta", service_.Proxy());
    // Both disks the service lists are already configured, so no candidate is left and neither the
    // list nor its button is created. Code that uses list has to allow for null.
    EXPECT_EQ(dialog.list, nullptr);
    EXPECT_EQ(dialog.FindWindow(wxID_RESET), nullptr);
    EXPECT_EQ(dialog.MissingID(), 2);
    TakeScreenshot(&dialog, kArea, "missing-disk-no-candidates");
    Click(dialog, wxID_YES);  // no list: removing needs no selection
    EXPECT_EQ(dialog.GetReturnCode(), wxID_YES);
  }
  Fake().Script("mgr.GetBucketList",
                ScriptedAnswer::Return(BucketListText({"alpha", "gamma", "beta", "delta"}).c_str()));
  DesktopBucketNotFoundDialog dialog(nullptr, "beta", service_.Proxy());
  ASSERT_NE(dialog.list, nullptr);
  // alpha and beta drop out of the four, which leaves gamma at 0 and delta at 1.
  ASSERT_EQ(dialog.list->GetCount(), 2u);
  // rfind with position 0 tests only the beginning, so the text after the bracket is left open.
  EXPECT_EQ(dialog.list->GetString(0).utf8_string().rfind("gamma (", 0), 0u);
  TakeScreenshot(&dialog, kArea, "missing-disk-candidates");
  // Clears any selection the dialog starts with, so the click below meets an empty one.
  dialog.list->DeselectAll();
  ASSERT_EQ(dialog.GetSelectedBucket(), nullptr);
  std::string asked;
  wxTEST_DIALOG(Click(dialog, wxID_RESET), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(asked, "No Online Disk Selected: Please select an online disk for this configuration.");
  EXPECT_TRUE(dialog.IsShown());
  // Index 1 is delta, the name checked at the end.
  dialog.list->SetSelection(1);
  Click(dialog, wxID_RESET);
  EXPECT_EQ(dialog.GetReturnCode(), wxID_RESET);
  ASSERT_NE(dialog.GetSelectedBucket(), nullptr);
  EXPECT_EQ(std::string(dialog.GetSelectedBucket()->fileName.View()), "delta");
}

// gamma is not among the configured disks, so ShowModal reports that and returns by itself. One
// answer is scripted, for the message box, and none for a button of the dialog.
TEST_F(CredentialDialogsTest, AMissingDiskWithoutConfigurationEndsWithExit) {
  DesktopBucketNotFoundDialog dialog(nullptr, "gamma", service_.Proxy());
  std::string asked;
  int result = 0;
  wxTEST_DIALOG(result = dialog.ShowModal(), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(result, wxID_EXIT);
  EXPECT_EQ(asked, "Unexpected Error: Unable to find the configuration for the missing online disk, gamma");
}

}  // namespace
