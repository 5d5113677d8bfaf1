// The relay connector's network check, without windows: the monitor's proxy settings
// take the stored "gateway.proxy", and the online-check host is probed through them.
// While it cannot be reached, the user is asked for a proxy (the window's proxy dialog);
// a confirmed proxy becomes the monitor's and is stored under "gateway.proxy", and the
// probe is repeated; the dialog's cancel id ends the check. The process-wide online
// check takes the proxy at the start and at the end. User-interface thread.
#pragma once

#include <functional>

#include "foundation/base/CStr.h"

class ConfigProxyServer;
class GenericConfiguration;

namespace gateway_network_check {
constexpr char kProgressTitle[] = "Checking Network";
constexpr char kProgressMessage[] = "Checking Network Connectivity...";
constexpr char kTitle[] = "Network Not Found";
extern const char* const kMessage;
}  // namespace gateway_network_check

class GatewayNetworkCheck {
 public:
  // One probe through that proxy text ("" for none); true when the host answered.
  using Probe = std::function<bool(const CStr& proxyURL)>;
  // The proxy dialog, opened on proxyURL: answers the id it ended with; after the OK id,
  // proxyURL holds the proxy the user confirmed.
  using AskProxy = std::function<int(CStr& proxyURL)>;

  GatewayNetworkCheck(ConfigProxyServer& proxy, GenericConfiguration& settings) : proxy_(proxy), settings_(settings) {}

  // true once the host answered; false when the user chose the dialog's cancel id.
  // Any other end of the dialog probes again.
  bool Run(const Probe& probe, const AskProxy& askProxy);

 private:
  ConfigProxyServer& proxy_;
  GenericConfiguration& settings_;
};
