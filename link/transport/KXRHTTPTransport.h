// KXRHTTPTransport: sends calls as plain HTTP POSTs to the service's local endpoint (its
// TCP port or its Unix-domain socket), over one client that keeps its connection. Any thread may send, several at once
// (the client serialises nothing it need not).
#pragma once

#include "foundation/base/CStr.h"
#include "link/transport/KXRTransport.h"
#include "net/http/KestrelHTTP.h"

class KXRHTTPTransport : public KXRTransport {
 public:
  // The largest reply held: the service's own answers can be far beyond what a remote
  // host may send (one "backupsel.Think" can carry 100,000 files).
  static constexpr int64_t kMaxReplyBytes = int64_t(256) << 20;

  KXRHTTPTransport(const char* address, int port, const char* path);
  // To the service's Unix-domain socket at socketPath (the service checks no Host there).
  KXRHTTPTransport(const char* socketPath, const char* path);

  // POSTs the call's text as "text/xml". A failed request, or a reply status outside
  // 2xx (the service answers every call, faults included, with 200), is a transport
  // error; a reply that is no method response throws "xXMLParseFailed".
  void Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) override;

  const CStr& Host() const { return host_; }
  const CStr& Path() const { return path_; }
  const CStr& SocketPath() const { return socketPath_; }

 private:
  const CStr host_;  // "address:port"
  const CStr path_;
  const CStr socketPath_;  // empty over TCP
  KestrelHTTP http_;
};
