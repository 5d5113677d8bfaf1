// KDServiceClient: one connection of the service's local endpoint. A POST to "/xmlrpc"
// runs one XML-RPC call through the host's dispatcher, the body read while it is parsed
// (never buffered ahead), and is answered 200 with the response document, a fault
// included; GET and HEAD get 405. Requests a web page could make a browser send (an
// Origin header, a Host other than this computer at the endpoint's port, a plain-text,
// form or multipart body) are refused with 403 before anything is read. Used by the
// worker that serves the connection only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "davserver/DAVClient.h"
#include "foundation/xmlrpc/KXRCaller.h"

class KDServiceServer;

class KDServiceClient : public DAVClient {
 public:
  explicit KDServiceClient(KDServiceServer* server);
  ~KDServiceClient() override;

  bool BufferRequestBody() override { return false; }
  // Makes the caller record from what was known at accept: an administrator's
  // connection may take the worker the endpoint keeps for administrators.
  bool PrivilegedPeer() override;
  void OnGet() override;
  void OnPost() override;

  // The dispatcher's body source: up to capacity bytes of the body (45 s time-out).
  // Throws once the body passes the per-request cap.
  static bool ReadBody(char* buffer, size_t& length, size_t capacity, void* client);

  // The connection's caller record (made at accept, else with its first request).
  const KXRCaller& Caller() const { return caller_; }

  // Whether a request of that shape could come from a web page; the reason, else null.
  // host and contentType may be null (header missing); listenPort 0 is the Unix-domain
  // socket, where no Host is checked.
  static const char* BrowserShape(const char* origin, const char* host, const char* contentType, uint16_t listenPort);

 private:
  void MakeCaller();
  // Answers and, when the body was not read to its end, ends the connection after it.
  void Answer(int code, const char* contentType, const char* body);
  bool Read(char* buffer, size_t& length, size_t capacity);

  KDServiceServer* const owner_;
  KXRCaller caller_;
  bool callerMade_ = false;
  int64_t bodyRead_ = 0;  // bytes of this request's body delivered so far
};
