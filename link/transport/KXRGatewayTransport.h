// KXRGatewayTransport: sends calls through the relay to a remote service, as XML-RPC
// requests to its party address. Any thread may send, several at once.
#pragma once

#include "link/transport/KDGatewayAddress.h"
#include "link/transport/KXRTransport.h"

class KXRGatewayTransport : public KXRTransport {
 public:
  // The connection is not owned.
  KXRGatewayTransport(IKDGatewayCaller* connection, const KDGatewayAddress& party);

  // Without a party address: "xServiceTransport" "Remote service ID has not been set.".
  // A failure of the relay call or a reply that is no method response is a transport
  // error.
  void Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) override;

  const KDGatewayAddress& Party() const { return party_; }

 private:
  IKDGatewayCaller* const connection_;
  const KDGatewayAddress party_;
};
