// KXRTransport: how the monitor's calls reach the service. One transport serves the
// whole process: plain HTTP to the service's local endpoint (KXRHTTPTransport), or the
// relay to a remote service (KXRGatewayTransport). The process-wide state is guarded by
// one mutex; any thread may call every operation, and several threads send through one
// transport at once. A transport replaced or reset while calls run through it lives on
// until the last of them returns.
#pragma once

#include <memory>

#include "foundation/base/KDException.h"
#include "link/transport/KDGatewayAddress.h"

class IKDGatewayCaller;
class KXRMethodCall;
class KXRMethodResponse;

class KXRTransport {
 public:
  // The path of the service's local endpoint.
  static constexpr const char* kServicePath = "/xmlrpc";

  virtual ~KXRTransport() = default;

  // Sends an ended call and fills the response from the reply. A failure to reach the
  // service throws "xServiceTransport" (TransportError); a fault throws the exception
  // it carries (KXRException).
  virtual void Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) = 0;

  // The service's address and port for the HTTP transport made next; a transport that
  // exists already keeps its own.
  static void SetServiceAddress(const char* address, int port);
  // The current transport, made for the service address when there is none
  // ("xServiceTransport" "Internal error: service address is empty." without one). The
  // caller's reference keeps it alive through its Send.
  static std::shared_ptr<KXRTransport> GetTransport();
  // Makes a relay transport to that party current; the connection is not owned and must
  // outlive every transport made for it.
  static void UseGatewayTransport(IKDGatewayCaller* connection, const KDGatewayAddress& party);
  // Makes an HTTP transport to the service's Unix-domain socket at socketPath current.
  static void UseLocalTransport(const char* socketPath);
  // Makes that transport current (a test's scripted transport).
  static void UseTransport(std::shared_ptr<KXRTransport> transport);
  // Drops the current transport and empties the service address.
  static void ResetTransport();

  // The report key that every transport error carries (the monitor's link errors
  // replace each other under it); 0 until set.
  static void SetLinkReportKey(int key);
  static int LinkReportKey();

 protected:
  // "xServiceTransport" "Transport error during <method>" with the cause as inner
  // exception and the link report key.
  static KDException TransportError(const KXRMethodCall& call, const KDException& cause);
};
