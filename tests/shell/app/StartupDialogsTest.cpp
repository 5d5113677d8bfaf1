// kd-test-labels: gui
// The start-up error dialogs on a display, as the start-up error handling shows them
// through the application's prompts: one photograph per dialog, and the answer each
// button gives. The first-time setup is the monitor's setup wizard, with the relay login
// when the service is reached through the relay.
#include <wx/msgdlg.h>

#include <string>

#include "foundation/base/KDException.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/wizard/KDMSetupWizard.h"
#include "monitor/wizard/SetupWizards.h"
#include "shell/app/MonitorAppWindows.h"
#include "shell/app/StartupErrorHandler.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

constexpr char kArea[] = "startup-errors";

KDException Failure(int code, const char* id, const char* message, const char* serverCode = "",
                    const char* serverMessage = "") {
  KDException e(code, "Start.cpp", 1, "", id, static_cast<const KDException*>(nullptr), message);
  e.serverCode = serverCode;
  e.serverMessage = serverMessage;
  return e;
}

TEST(StartupDialogs, EachStartupErrorDialogAndItsAnswer) {
  TempDir dir;
  MonitorAppWindows app(LocalEndpoint{CStr((dir.Path() + "/none.sock").c_str()), CStr()});
  RecordingService service;
  ServeConfiguration(service.Transport(), SettingsWith({TestDisk("alpha")}));
  struct Case {
    const char* shot;
    KDException e;
    int button;
    int answer;
    const char* title;
  };
  const Case cases[] = {
      {"socket", Failure(3, "xCreateSocketFailed", "Address in use"), wxID_CANCEL, 0,
       "Error while creating local socket"},
      {"connection-failed", Failure(4, "xConnectFailed", "Could not connect to 127.0.0.1:9"), wxID_RETRY, 1,
       "Connection failed"},
      {"not-signed-up", Failure(9, "xHTTPBadResult", "403 Forbidden", "NotSignedUp", "Not signed up"), wxID_OK, 2,
       "Amazon returned an error while accessing your account"},
      {"storage-error", Failure(9, "xHTTPBadResult", "500", "InternalError", "We encountered an internal error"),
       wxID_CANCEL, 0, "Your online disk could not be connected"},
      {"general", Failure(7, "xFileNotFound", "The file /var/lib/kestreldisk/x was not found"), wxID_RETRY, 1,
       "An error occurred during startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    StartupErrorHandler handler(app.OnScreenPrompts(), service.Proxy(), 0);
    int answer = -1;
    wxTEST_DIALOG(answer = handler.Handle(c.e),
                  ExpectModalShot<StartupExceptionDialog>(c.button, kArea, c.shot, [&](StartupExceptionDialog& d) {
                    EXPECT_EQ(d.GetTitle(), "Error during Kestrel Disk Server Edition startup");
                    EXPECT_NE(wxWindow::FindWindowByLabel(wxString::FromUTF8(c.title), &d), nullptr);
                  }));
    EXPECT_EQ(answer, c.answer);
  }

  // A missing disk the configuration does not know: the dialog says so, then the
  // start-up error dialog offers a restart.
  StartupErrorHandler handler(app.OnScreenPrompts(), service.Proxy(), 0);
  int answer = -1;
  wxTEST_DIALOG(answer = handler.Handle(Failure(90, "xBucketNotFound", "gamma")),
                wxExpectModal<wxMessageDialog>(wxID_OK).Describe("Unexpected Error"),
                ExpectModalShot<StartupExceptionDialog>(wxID_OK, kArea, "online-disk-not-found"));
  EXPECT_EQ(answer, 2);
}

TEST(StartupDialogs, TheFirstTimeSetupIsTheSetupWizard) {
  TempDir dir;
  MonitorAppWindows app(LocalEndpoint{CStr((dir.Path() + "/none.sock").c_str()), CStr()});
  RecordingService service;
  // The wizard opens on its first page without signing anything in; cancelled there, it
  // ends cancelled.
  service.Transport().Script("mgr.Login", ScriptedAnswer::Fault(xFailed, "The account service refused the login"));
  int restoreBucketID = -1;
  int result = 0;
  wxTEST_DIALOG(result = app.OnScreenPrompts().RunFirstTimeSetup(service.Proxy(), restoreBucketID),
                wxExpectDismissableModal<KDMFirstTimeServerSetupWizard>(wxID_CANCEL).Describe("the setup wizard"));
  EXPECT_EQ(result, wxID_CANCEL);
  EXPECT_EQ(restoreBucketID, 0);
  EXPECT_EQ(service.Transport().Count("mgr.Login"), 0);
  ProcessPendingEvents();

  // The relay login goes to the wizard only while the service is reached through the relay.
  app.SetRelayUserName("relay.user@example.com");
  WizardRelayAccount account;
  EXPECT_FALSE(app.RelayAccount(account));
  app.Core().ConnectorDone("alpha");
  app.GatewayConnection();
  ASSERT_TRUE(app.RelayAccount(account));
  EXPECT_EQ(std::string(account.userName.View()), "relay.user@example.com");
}

}  // namespace
