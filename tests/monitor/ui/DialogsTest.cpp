// kd-test-labels: gui
// The monitor's shared dialogs on a display, each photographed: the error dialog and its
// panel, the start-up error dialog, the debug window, the about box, the proxy dialog and
// the password dialog.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/collpane.h>
#include <wx/hyperlink.h>
// wx/hyperlink.h brings the generic control on GTK.
#include <gmock/gmock.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/GenericPasswordDialog.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDMProxyDialog.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/ServiceNotRunningDialog.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/LayoutCheck.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kArea[] = "monitor-ui";

KDException Failure() {
  KDException e(xHTTPBadResult, "BucketLister.cpp", 120, "", "xHTTPBadResult", static_cast<const KDException*>(nullptr),
                "The storage server refused the listing of the disk's root folder");
  e.serverCode = "AccessDenied";
  e.serverMessage = "Access Denied";
  return e;
}

// A label's text with the line breaks of its wrapping (and its own) as blanks.
std::string Text(wxWindow* w) {
  std::string text = w ? w->GetLabel().utf8_string() : "<none>";
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

TEST(ErrorDialog, ExceptionDialogShowsTheFixedSentenceAndTheDetail) {
  KDException e(xServiceTransport, "Link.cpp", 10, "", "xServiceTransport", static_cast<const KDException*>(nullptr),
                "Connection refused");
  wxTEST_DIALOG(ShowExceptionDialog(kSeverityError, e, "Could not start the backup.", nullptr),
                ExpectModalShot<wxDialog>(wxID_OK, kArea, "exception-dialog", [](wxDialog& d) {
                  EXPECT_EQ(d.GetTitle(), "Kestrel Disk Server Edition Error");
                  EXPECT_EQ(d.GetName(), "dialog");
                  auto panels = FindAll<KDMErrorPanel>(&d);
                  ASSERT_EQ(panels.size(), 1u);
                  KDMErrorPanel* panel = panels[0];
                  EXPECT_THAT(Text(panel->messageLabel), HasSubstr("unable to communicate with the service."));
                  EXPECT_EQ(panel->messageLabel->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
                  EXPECT_EQ(Text(panel->detailLabel), "Connection refused");
                  ASSERT_NE(panel->detailsPane, nullptr);
                  EXPECT_TRUE(panel->detailsPane->IsCollapsed());
                  EXPECT_THAT(panel->reportText->GetValue().utf8_string(),
                              HasSubstr("Kestrel Disk Server Edition is unable to communicate with the service.  "
                                        "Please ensure that the service is running.\n\nError Details"));
                  EXPECT_THAT(panel->reportText->GetValue().utf8_string(), HasSubstr("xServiceTransport"))
                      << "the code is kept in the details";
                }));
}

TEST(ErrorDialog, DetailsClickShowsTheReportAndRefits) {
  const KDException e = Failure();
  const ErrorDialogTexts texts = MakeErrorDialogTexts(kSeverityWarning, e, "Could not list the online disk.", nullptr);
  wxDialog* dialog = MakeErrorDialog(nullptr, texts.title.c_str(), texts.message.c_str(), texts.detail.c_str(),
                                     texts.report.c_str(), nullptr, kSeverityWarning);
  KDMErrorPanel* panel = FindAll<KDMErrorPanel>(dialog)[0];
  // The sentence and the server's message; the codes are in the details.
  EXPECT_EQ(Text(panel->detailLabel), "The storage server refused the listing of the disk's root folder Access Denied");
  EXPECT_THAT(std::string(texts.report.c_str()), HasSubstr("xHTTPBadResult"));
  dialog->Show();
  PumpUntil([&] { return dialog->IsShownOnScreen(); });
  TakeScreenshot(dialog, kArea, "error-dialog-collapsed");
  const wxSize collapsed = dialog->GetSize();
  EXPECT_TRUE(panel->detailsPane->IsCollapsed());

  ClickAt(panel->detailsPane, wxPoint(20, 10));
  EXPECT_TRUE(PumpUntil([&] { return panel->detailsPane->IsExpanded(); }));
  EXPECT_TRUE(PumpUntil([&] { return dialog->GetSize().GetHeight() > collapsed.GetHeight() + 250; }));
  EXPECT_THAT(panel->reportText->GetValue().utf8_string(), HasSubstr("Server Error Code: AccessDenied"));
  TakeScreenshot(dialog, kArea, "error-dialog-expanded");

  // "Copy to Clipboard" puts the whole text of the box there.
  auto* copy = dynamic_cast<wxButton*>(dialog->FindWindow(kIdErrorPanelCopy));
  ASSERT_NE(copy, nullptr);
  ClickAt(copy, wxPoint(10, 10));
  wxString copied;
  EXPECT_TRUE(PumpUntil([&] {
    if (!wxTheClipboard->Open()) return false;
    wxTextDataObject data;
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT)) wxTheClipboard->GetData(data);
    wxTheClipboard->Close();
    copied = data.GetText();
    return !copied.empty();
  }));
  EXPECT_EQ(copied, panel->reportText->GetValue());
  dialog->Destroy();
  ProcessPendingEvents();
}

TEST(ErrorDialog, PanelVariants) {
  wxDialog host(nullptr, wxID_ANY, "Panels");
  // Message equal to detail: one label in normal weight.
  auto* same = new KDMErrorPanel(&host, wxID_ANY, "Same text", "Same text", nullptr, "", kSeverityInfo);
  EXPECT_EQ(same->detailLabel, nullptr);
  EXPECT_EQ(same->messageLabel->GetFont().GetWeight(), wxFONTWEIGHT_NORMAL);
  EXPECT_EQ(same->detailsPane, nullptr);                       // no report: no details
  EXPECT_TRUE(FindAll<wxGenericHyperlinkCtrl>(same).empty());  // empty help link: none shown
  // A help link is shown with its label and address.
  auto* linked = new KDMErrorPanel(&host, wxID_ANY, "Message", "Detail", "Report", "https://127.0.0.1/help", 1);
  auto links = FindAll<wxGenericHyperlinkCtrl>(linked);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->GetLabel(), kErrorPanelHelpLabel);
  EXPECT_EQ(links[0]->GetURL(), "https://127.0.0.1/help");
  EXPECT_EQ(links[0]->GetVisitedColour(), wxColour(0, 0, 255));
}

TEST(ErrorDialog, SeverityIconsOverThePlainPicture) {
  const wxImage plain = LoadEmbeddedImage(kImageErrorBase);
  auto corner = [](const wxImage& i) {
    std::vector<int> v;
    for (int y = 4; y < 28; y += 6)
      for (int x = 4; x < 28; x += 6)
        v.insert(v.end(), {i.GetRed(x, y), i.GetGreen(x, y), i.GetBlue(x, y), i.GetAlpha(x, y)});
    return v;
  };
  std::vector<std::vector<int>> corners;
  for (int severity : {0, 1, 2, 3}) {
    const wxImage image = SeverityBitmap(severity).ConvertToImage();
    ASSERT_EQ(image.GetSize(), wxSize(48, 48)) << severity;
    corners.push_back(corner(image));
  }
  EXPECT_EQ(corners[3], corner(plain));  // severity 3: the plain picture
  for (int s : {0, 1, 2}) EXPECT_NE(corners[s], corner(plain)) << s;
  EXPECT_NE(corners[0], corners[1]);
  EXPECT_NE(corners[1], corners[2]);
  // The lower right corner, away from the icon, stays the plain picture's.
  EXPECT_EQ(SeverityBitmap(2).ConvertToImage().GetRed(40, 40), plain.GetRed(40, 40));
}

TEST(ErrorDialog, PictureWithTheOkIdActsLikeOk) {
  wxDialog dialog(nullptr, wxID_ANY, "Clickable picture");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* picture = new KDStaticBitmap(&dialog, wxID_OK, SeverityBitmap(kSeverityInfo));
  sizer->Add(picture, 0, wxALL, 20);
  dialog.SetSizerAndFit(sizer);
  dialog.Show();
  PumpUntil([&] { return dialog.IsShownOnScreen(); });
  ClickAt(picture, wxPoint(24, 24));
  EXPECT_TRUE(PumpUntil([&] { return !dialog.IsShown(); }));
}

struct StartupCase {
  const char* name;
  bool retry;
  bool restart;
  bool exception;
  bool moreInfo;
  const char* helpURL;
  const char* helpLabel;
  std::vector<std::string> buttons;
  std::vector<std::string> links;
};

TEST(StartupDialog, Variants) {
  const KDException e = Failure();
  const StartupCase cases[] = {
      {"startup-exit-only", false, false, false, false, nullptr, nullptr, {"E&xit"}, {}},
      {"startup-retry",
       true,
       false,
       true,
       false,
       nullptr,
       nullptr,
       {"&Retry", "E&xit"},
       {"Click here for detailed error information"}},
      {"startup-setup",
       false,
       true,
       true,
       true,
       nullptr,
       nullptr,
       {"Restart First Time &Setup", "E&xit"},
       {"Click here for more information about this error", "Click here for detailed error information"}},
      {"startup-all",
       true,
       true,
       true,
       true,
       "https://127.0.0.1/servermanual",
       "Read the server manual",
       {"&Retry", "Restart First Time &Setup", "E&xit"},
       {"Read the server manual", "Click here for more information about this error",
        "Click here for detailed error information"}},
      {"startup-help-address",
       false,
       false,
       false,
       true,
       "https://127.0.0.1/servermanual",
       nullptr,
       {"E&xit"},
       {"https://127.0.0.1/servermanual"}},
  };
  for (const StartupCase& c : cases) {
    StartupExceptionDialog dialog(nullptr, "Unable to connect to the service",
                                  "Kestrel Disk Server Edition could not reach its service. Make sure that the "
                                  "service is running on this computer, then choose Retry.",
                                  c.restart, c.exception ? &e : nullptr, c.helpURL, c.helpLabel, c.retry, c.moreInfo);
    EXPECT_EQ(dialog.GetTitle(), "Error during Kestrel Disk Server Edition startup") << c.name;
    EXPECT_EQ(LabelsOf<wxButton>(&dialog), c.buttons) << c.name;
    // The safe choice first and the default, "Exit" last (GNOME's order).
    auto* chosen = dynamic_cast<wxButton*>(dialog.GetDefaultItem());
    ASSERT_NE(chosen, nullptr) << c.name;
    EXPECT_EQ(chosen->GetLabel().utf8_string(), c.buttons.front()) << c.name;
    EXPECT_EQ(LabelsOf<wxGenericHyperlinkCtrl>(&dialog), c.links) << c.name;
    if (c.moreInfo && c.exception) {
      EXPECT_THAT(FindAll<wxGenericHyperlinkCtrl>(&dialog)[c.helpURL ? 1 : 0]->GetURL().utf8_string(),
                  HasSubstr("urlindex=AccessDenied"));
    }
    TakeScreenshot(&dialog, kArea, c.name);
    dialog.Hide();
  }
}

TEST(StartupDialog, RetryEndsWithRetryAndDetailsOpenTheReport) {
  const KDException e = Failure();
  StartupExceptionDialog dialog(nullptr, "Unable to load the configuration", "The configuration could not be read.",
                                true, &e, nullptr, nullptr, true, false);
  dialog.Show();
  PumpUntil([&] { return dialog.IsShownOnScreen(); });
  // The detailed-information link opens a text window with the report, and no address.
  wxGenericHyperlinkCtrl* details =
      dialog.FindWindow(kIdStartupErrorDetails)
          ? dynamic_cast<wxGenericHyperlinkCtrl*>(dialog.FindWindow(kIdStartupErrorDetails))
          : nullptr;
  ASSERT_NE(details, nullptr);
  ClickAt(details, wxPoint(10, details->GetSize().GetHeight() / 2));
  KDMDebugDialog* report = nullptr;
  EXPECT_TRUE(PumpUntil([&] {
    auto found = FindAll<KDMDebugDialog>(&dialog);
    report = found.empty() ? nullptr : found[0];
    return report != nullptr;
  }));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->GetTitle(), "Error Details");
  EXPECT_TRUE(report->destroyOnClose);
  EXPECT_THAT(report->textCtrl->GetValue().utf8_string(), HasSubstr("Startup error details"));
  EXPECT_THAT(report->textCtrl->GetValue().utf8_string(), HasSubstr("Informational Details"));
  report->SetSize(560, 380);
  TakeScreenshot(report, kArea, "startup-error-details");
  report->Close();
  ProcessPendingEvents();

  wxButton* retry = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_RETRY));
  ASSERT_NE(retry, nullptr);
  dialog.Raise();
  ClickAt(retry, wxPoint(10, 10));
  EXPECT_TRUE(PumpUntil([&] { return !dialog.IsShown(); }));
  EXPECT_EQ(dialog.GetReturnCode(), wxID_RETRY);
}

TEST(DebugWindow, LogWindowHidesTemporaryWindowGoes) {
  KDMDebugDialog log(nullptr, wxID_ANY, "Debug Log");
  EXPECT_FALSE(log.verboseCheck->IsShown());
  EXPECT_FALSE(log.clearButton->IsShown());
  log.verboseCheck->Show();
  log.clearButton->Show();
  log.Layout();
  std::vector<int> levels;
  log.setDebugLevel = [&](int level) { levels.push_back(level); };
  for (int i = 0; i < 12; i++)
    log.textCtrl->AppendText(wxString::Format("12:00:%02d: Checking online disk \"Backups\" (step %d)\n", i, i));
  log.SetSize(600, 320);
  TakeScreenshot(&log, kArea, "debug-window");
  EXPECT_GE(log.GetSize().GetWidth(), 490);

  log.verboseCheck->SetValue(true);
  wxCommandEvent toggled(wxEVT_CHECKBOX, kIdDebugVerbose);
  toggled.SetEventObject(log.verboseCheck);
  toggled.SetInt(1);
  log.verboseCheck->ProcessWindowEvent(toggled);
  log.verboseCheck->SetValue(false);
  toggled.SetInt(0);
  log.verboseCheck->ProcessWindowEvent(toggled);
  EXPECT_EQ(levels, (std::vector<int>{5, 3}));

  // Closing the log window hides it; it keeps its text.
  log.Close();
  ProcessPendingEvents();
  EXPECT_FALSE(log.IsShown());
  EXPECT_THAT(log.textCtrl->GetValue().utf8_string(), HasSubstr("step 11"));

  // A temporary window destroys itself.
  bool destroyed = false;
  KDMDebugDialog* temporary = KDMDebugDialog::ShowText(nullptr, "Connection Test", "Connected in 12 ms");
  temporary->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& e) {
    if (e.GetEventObject() == temporary) destroyed = true;
    e.Skip();
  });
  EXPECT_TRUE(temporary->IsShown());
  temporary->Close();
  EXPECT_TRUE(PumpUntil([&] { return destroyed; }));
}

TEST(DebugWindow, ClearAsksThenDeletesTheLogFile) {
  TestRoot root;
  ResetMonitorLogPath();
  AppendToLogFile("a line of the debug log\n");
  const std::string path = GetMonitorLogPath().c_str();
  ASSERT_TRUE(std::filesystem::exists(path));
  KDMDebugDialog log(nullptr, wxID_ANY, "Debug Log");
  log.textCtrl->SetValue("a line of the debug log\n");
  wxCommandEvent clear(wxEVT_BUTTON, kIdDebugClear);
  wxTEST_DIALOG(log.ProcessWindowEvent(clear),
                wxExpectModal<wxMessageDialog>(wxCANCEL).Describe("This will clear all debug log messages."));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(log.textCtrl->IsEmpty());
  std::string asked;
  wxTEST_DIALOG(log.ProcessWindowEvent(clear), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(asked, "Clear Debug Log: This will clear all debug log messages.");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(log.textCtrl->IsEmpty());
  ResetMonitorLogPath();
}

TEST(AboutBox, ShowsPictureNameVersionAndLink) {
  wxDialog dialog(nullptr, wxID_ANY, "About Kestrel Disk Server Edition");
  ShowAboutBox(&dialog);
  EXPECT_THAT(LabelsOf<wxStaticText>(&dialog), ElementsAre("Kestrel Disk Server Edition Monitor", "Version: 3.23.0.0"));
  ASSERT_EQ(FindAll<wxStaticBitmap>(&dialog).size(), 1u);
  EXPECT_EQ(FindAll<wxStaticBitmap>(&dialog)[0]->GetBitmap().GetSize(), wxSize(96, 96));
  ASSERT_EQ(FindAll<wxGenericHyperlinkCtrl>(&dialog).size(), 1u);
  TakeScreenshot(&dialog, kArea, "about-box");
}

// The about box once had no button and took no key: a person could leave it only through
// the window's frame.
TEST(AboutBox, EndsByItsCloseButtonAndByEscape) {
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Close");
    wxDialog dialog(nullptr, wxID_ANY, "About Kestrel Disk Server Edition");
    ShowAboutBox(&dialog);
    std::vector<wxButton*> buttons = FindAll<wxButton>(&dialog);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0]->GetLabel(), "&Close");
    RealModals real([&](wxDialog* d) { return d == &dialog; },
                    [&] {
                      if (escape) {
                        wxKeyEvent key(wxEVT_CHAR_HOOK);
                        key.m_keyCode = WXK_ESCAPE;
                        key.SetEventObject(&dialog);
                        dialog.GetEventHandler()->ProcessEvent(key);
                      } else {
                        wxCommandEvent click(wxEVT_BUTTON, buttons[0]->GetId());
                        click.SetEventObject(buttons[0]);
                        buttons[0]->GetEventHandler()->ProcessEvent(click);
                      }
                    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(real.Shown(), 1);
  }
}

// The monitor opened before its service: it says so, with the command that starts the
// service, and retries by itself once the service answers.
TEST(ServiceNotRunning, SaysWhatStartsTheServiceAndRetriesOnceItAnswers) {
  int asked = 0;
  ServiceNotRunningDialog dialog(nullptr, true, [&] { return ++asked >= 2; });
  EXPECT_EQ(dialog.GetTitle(), "Service Not Running");
  std::vector<std::string> labels;
  for (std::string label : LabelsOf<wxStaticText>(&dialog)) {
    std::replace(label.begin(), label.end(), '\n', ' ');  // wrapped to the dialog's width
    labels.push_back(label);
  }
  EXPECT_THAT(labels,
              ElementsAre("The Kestrel Disk Server Edition service is not running on this computer; an administrator "
                          "starts it with this command, and the monitor connects as soon as it runs:",
                          "sudo systemctl enable --now kestreldisk.service"));
  EXPECT_THAT(LabelsOf<wxButton>(&dialog), ElementsAre("&Connect to Another Computer...", "E&xit", "&Retry"));
  TakeScreenshot(&dialog, kArea, "service-not-running");
  ExpectSoundLayout(&dialog, "Service Not Running");
  RealModals real([&](wxDialog* d) { return d == &dialog; }, [] {});
  EXPECT_EQ(dialog.ShowModal(), wxID_RETRY);
  EXPECT_EQ(asked, 2);
  // Without the relay there is no other computer to offer.
  ServiceNotRunningDialog local(nullptr, false, {});
  EXPECT_THAT(LabelsOf<wxButton>(&local), ElementsAre("E&xit", "&Retry"));
}

constexpr char kNetworkNotFound[] =
    "Kestrel Disk Server Edition failed to detect an Internet connection.\n\nIf you are currently connected, this may "
    "be due to a firewall or network proxy.  If you use a firewall, please configure it to allow outgoing connections "
    "by the Kestrel Disk Server Edition application.  If your network uses an HTTP proxy server, enter the proxy "
    "information below.  Clear all fields below if you do not have an HTTP proxy server.";

TEST(ProxyDialog, FieldsFromAndToTheURLPasswordMasked) {
  KDMProxyDialog dialog(nullptr, "Network Not Found", kNetworkNotFound);
  dialog.proxyURL = "socks5://ann:s3cret@proxy.example:1080";
  dialog.TransferDataToWindow();
  KDMProxyPanel* p = dialog.panel;
  EXPECT_EQ(p->serverText->GetValue(), "proxy.example:1080");
  EXPECT_EQ(p->userNameText->GetValue(), "ann");
  EXPECT_EQ(p->passwordText->GetValue(), "s3cret");
  EXPECT_TRUE(p->passwordText->HasFlag(wxTE_PASSWORD));
  EXPECT_FALSE(p->plainPasswordText->HasFlag(wxTE_PASSWORD));
  TakeScreenshot(&dialog, kArea, "proxy-network-not-found");
  EXPECT_TRUE(p->passwordText->IsShownOnScreen());
  EXPECT_FALSE(p->plainPasswordText->IsShownOnScreen());
  EXPECT_EQ(LabelsOf<wxButton>(&dialog), (std::vector<std::string>{"Exit", "&Verify"}));

  // "Show" puts the same password in plain text; what the user types there is kept.
  ClickAt(p->showPasswordCheck, wxPoint(8, p->showPasswordCheck->GetSize().GetHeight() / 2));
  EXPECT_TRUE(PumpUntil([&] { return p->plainPasswordText->IsShownOnScreen(); }));
  EXPECT_FALSE(p->passwordText->IsShown());
  EXPECT_EQ(p->plainPasswordText->GetValue(), "s3cret");
  TakeScreenshot(&dialog, kArea, "proxy-password-shown");
  p->plainPasswordText->SetValue("n3w");
  EXPECT_TRUE(dialog.TransferDataFromWindow());
  EXPECT_STREQ(dialog.proxyURL.c_str(), "http://ann:n3w@proxy.example:1080");
  p->ShowPassword(false);
  EXPECT_EQ(p->passwordText->GetValue(), "n3w");

  // Unchanged fields give the same URL with the scheme http; no server, no proxy.
  dialog.proxyURL = "socks5://ann:s3cret@proxy.example:1080";
  dialog.TransferDataToWindow();
  dialog.TransferDataFromWindow();
  EXPECT_STREQ(dialog.proxyURL.c_str(), "http://ann:s3cret@proxy.example:1080");
  p->serverText->SetValue("");
  dialog.TransferDataFromWindow();
  EXPECT_STREQ(dialog.proxyURL.c_str(), "");
}

TEST(PasswordDialog, EnterInEitherFieldEndsWithOkValuesAsTyped) {
  for (bool inUserName : {true, false}) {
    GenericPasswordDialog dialog("Restore Destination",
                                 "The service could not open the restore destination \\\\nas\\backups. Enter a user "
                                 "name and password that can write to it.");
    dialog.Show();
    PumpUntil([&] { return dialog.IsShownOnScreen(); });
    wxUIActionSimulator sim;
    ClickAt(dialog.userNameText, wxPoint(10, 10));
    sim.Text(" ann ");
    ProcessPendingEvents();
    if (!inUserName) {
      ClickAt(dialog.passwordText, wxPoint(10, 10));
      sim.Text(" pw 1 ");
      ProcessPendingEvents();
      TakeScreenshot(&dialog, kArea, "password-dialog");
    }
    sim.Char(WXK_RETURN);
    EXPECT_TRUE(PumpUntil([&] { return !dialog.IsShown(); })) << inUserName;
    EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
    EXPECT_STREQ(dialog.GetUsername().c_str(), " ann ");
    EXPECT_STREQ(dialog.GetPassword().c_str(), inUserName ? "" : " pw 1 ");
  }
}

}  // namespace
