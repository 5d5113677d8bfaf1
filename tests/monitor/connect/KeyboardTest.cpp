// kd-test-labels: gui
// The keyboard in the relay connector's window: on its sign-in page and on its service
// page Tab goes through the page in reading order, one stop per control a person can see
// and use (none on the hidden pages), and every labelled control has a mnemonic of its own.
#include <gtest/gtest.h>
#include <wx/button.h>

#include <string>
#include <vector>

#include "monitor/connect/KDMGatewayConnector.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(Keyboard, TabGoesThroughEachPageOfTheConnectorInReadingOrder) {
  GenericConfiguration settings;
  settings.SetValue(monitor_settings::kGatewayUserName, "");
  auto* connector = new KDMGatewayConnector(settings);
  {
    SCOPED_TRACE("sign-in page");
    ExpectKeyboardRulesOf(*connector, {"userName", "password", "Remember e-mail address", "Cancel", "Login"});
  }
  connector->ShowServices();
  {
    SCOPED_TRACE("service page, searching");
    ExpectKeyboardRulesOf(*connector, {"listCtrl", "search", "Cancel"});
  }
  AvailableParty party;
  party.address.bytes[0] = 1;
  party.name = "alpha";
  party.ip = "192.168.1.20";
  party.hostName = "alpha.local";
  connector->servicePanel->SetParties({party});
  ASSERT_TRUE(connector->servicePanel->connectButton->IsEnabled());
  ASSERT_TRUE(PumpUntil([&] { return connector->servicePanel->connectButton->IsShownOnScreen(); }));
  {
    SCOPED_TRACE("service page, one service");
    ExpectKeyboardRulesOf(*connector, {"listCtrl", "search", "Cancel", "Connect"});
  }
  connector->Destroy();
  ProcessPendingEvents();
}

}  // namespace
