/*
 * Sends a call's text through the relay to one fixed party and parses the reply into the caller's
 * response. The relay call and the parse share one try block, so either failure surfaces as a
 * transport error.
 */
#include "link/transport/KXRGatewayTransport.h"

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/transport/IKDGatewayCaller.h"
#include "link/transport/KXRException.h"

KXRGatewayTransport::KXRGatewayTransport(IKDGatewayCaller* connection, const KDGatewayAddress& party)
    : connection_(connection), party_(party) {}

void KXRGatewayTransport::Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) {
  if (party_.IsEmpty()) KD_THROW(xServiceTransport, "Remote service ID has not been set.");
  try {
    KD_ASSERT(connection_);
    const CStr reply = connection_->CallParty(party_, IKDGatewayCaller::kClassXMLRPC,
                                              IKDGatewayCaller::kOperationRequest, call.Text(), timeoutSeconds);
    response.FromXML(reply.c_str());
  } catch (const KDException& e) {
    throw TransportError(call, e);
  }
  // Stands after the try block so that the service's own exception reaches the caller unwrapped.
  if (response.IsFault()) throw KXRException(response.FaultString().c_str());
}
