// The local endpoint running in a test: the session host of the session tests, the
// endpoint on a free port of 127.0.0.1 and on its Unix-domain socket under the test
// root, and a raw HTTP client for it. One test thread drives it.
#pragma once

#include <string>
#include <vector>

#include "link/endpoint/KDServiceServer.h"
#include "tests/link/session/SessionTestSupport.h"

// One answer of the endpoint.
struct Reply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  bool Has(const std::string& text) const { return body.find(text) != std::string::npos; }
  // The answer is a method response without fault.
  bool Ok() const;
  // The answer is a fault whose exception has this identifier ("xXMLParseFailed").
  bool Fault(const char* identifier) const;
};

// The text of a call with string parameters.
std::string CallText(const std::string& method, const std::vector<std::pair<std::string, std::string>>& params = {});
std::string HelloText();

class RunningEndpoint {
 public:
  RunningEndpoint();
  ~RunningEndpoint();

  int Port() const { return port_; }
  const std::string& SocketPath() const { return socketPath_; }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(port_); }
  SessionService& Service() { return service_; }
  KDServiceServer& Server() { return server_; }

  // A new connection over TCP or over the Unix-domain socket.
  int Connect(bool local) const;
  // A POST of body to path with these header lines (each without its line end); Host and
  // Content-Length are added unless given.
  std::string Post(const std::string& body, std::vector<std::string> headers = {"Content-Type: text/xml"},
                   const std::string& path = "/xmlrpc") const;

 private:
  SessionService service_;
  KDServiceServer server_{&service_};
  int port_ = 0;
  std::string socketPath_;
};

// A Ping whose body is sent in two parts: start is the head and the body up to
// "<methodCall>", rest is that many spaces and the rest of the call. A connection that
// has sent start holds a worker while the endpoint reads its body.
struct SlowPing {
  std::string start;
  std::string rest;
};
SlowPing SplitPing(const RunningEndpoint& endpoint, size_t padding);

// Sends a request on the connection (as far as the endpoint reads it) and reads one
// answer.
Reply Exchange(int fd, const std::string& request);
