/*
 * Probes for a network connection and asks for a proxy after a failed probe, until a probe
 * succeeds or the dialog is cancelled. The stored proxy is loaded first, so one confirmed in an
 * earlier run is tried before a dialog appears.
 */
#include "monitor/connect/GatewayNetworkCheck.h"

#include <wx/defs.h>

#include "config/ConfigSections.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "net/http/KestrelOnlineCheck.h"

const char* const gateway_network_check::kMessage =
    "Kestrel Disk Server Edition failed to detect an Internet connection.\n\nIf you are currently connected, this "
    "may be due to a firewall or network proxy.  If you use a firewall, please configure it to allow outgoing "
    "connections by the Kestrel Disk Server Edition application.  If your network uses an HTTP proxy server, enter "
    "the proxy information below.  Clear all fields below if you do not have an HTTP proxy server.";

bool GatewayNetworkCheck::Run(const Probe& probe, const AskProxy& askProxy) {
  const CStr stored = settings_.GetValue(monitor_settings::kGatewayProxy, "");
  proxy_.SetProxyURL(stored.c_str());
  KestrelOnlineCheck::Global().SetProxy(stored.c_str());
  while (!probe(proxy_.GetProxyURL())) {
    CStr proxyURL = proxy_.GetProxyURL();
    const int answer = askProxy(proxyURL);
    if (answer == wxID_CANCEL) return false;
    // Only OK changes the proxy; an end that is neither OK nor cancel probes again with the old
    // one. The setting is written before the new proxy is probed, so it stays stored even if the
    // user cancels next.
    if (answer == wxID_OK) {
      proxy_.SetProxyURL(proxyURL.c_str());
      settings_.SetValue(monitor_settings::kGatewayProxy, proxyURL.c_str());
    }
  }
  KestrelOnlineCheck::Global().SetProxy(proxy_.GetProxyURL().c_str());
  return true;
}
