/*
 * Posts a call's text to the service over TCP or a Unix-domain socket, chosen by the constructor,
 * and parses the body into the caller's response.
 */
#include "link/transport/KXRHTTPTransport.h"

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/transport/KXRException.h"

KXRHTTPTransport::KXRHTTPTransport(const char* address, int port, const char* path)
    : host_(CStr::Format("%s:%d", address, port)), path_(path) {
  http_.SetReuseConnection(true);
  http_.SetMaxHeldBody(kMaxReplyBytes);
}

KXRHTTPTransport::KXRHTTPTransport(const char* socketPath, const char* path)
    : host_("localhost"), path_(path), socketPath_(socketPath) {
  http_.SetReuseConnection(true);
  http_.SetUnixSocketPath(socketPath);
}

void KXRHTTPTransport::Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) {
  KestrelHTTPResult result;
  // The bad status is thrown inside the block so that the catch wraps it too: a 503 arrives as a
  // transport error whose cause reads "HTTP status 503".
  try {
    http_.Post(result, false, host_.c_str(), path_.c_str(), "Content-Type: text/xml", call.Text(), timeoutSeconds);
    // Not the service: it answers every call with 200.
    if (!IsHTTPSuccess(result.status))
      throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult",
                        CStr::Format("HTTP status %d", result.status).c_str(), ReplyForException(result));
  } catch (const KDException& e) {
    throw TransportError(call, e);
  }
  // Outside the try block, so a parse failure keeps its own type here.
  response.FromXML(result.body.c_str());
  if (response.IsFault()) throw KXRException(response.FaultString().c_str());
}
