// Shared by the storage-gateway tests: the gateway stand-in (tests/standins/
// gateway_standin.py) over TLS with the test CA, carrying its pre-signed requests out
// against the program's s3rver; a fixture that trusts the CA and points S3 at s3rver;
// gateway requests wired to an S3Request; sources of content from memory. Used from the
// test thread; sources may be read by request threads.
#pragma once

#include <memory>
#include <string>

#include "net/S3KestrelServerRequest.h"
#include "tests/net/S3TestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"

constexpr const char* kGatewayTicket = "ticket with/slash+plus";
constexpr const char* kMachineKey = "6f1c2d3e-machine";

class GatewayStandin {
 public:
  // Serves HTTPS with the CA's certificate; S3 in path style goes to s3Port.
  GatewayStandin(const TestCA& ca, int s3Port);
  int Port() const { return process_.Port(); }
  // "127.0.0.1:<port>", the form of the gateway setting.
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

  // Control requests over the plain control listener.
  void Clear();
  // Canned replies for the next tool calls: JSON list of {"status": n, "headers":
  // [...], "body": "text"} or {"body_b64": ...} or {"fault": "reset"}.
  void Script(const std::string& json);
  std::vector<SeenRequest> Requests();
  // A control path ("/control/config?blocksize=4" ...); answers the body.
  std::string Control(const std::string& pathAndQuery, const std::string& body = "");
  std::string Output() { return process_.Output(); }

 private:
  PeerProcess process_;
  int controlPort_ = 0;
};

// S3 at the shared s3rver, the test CA trusted, one gateway stand-in for the program.
class GatewayTest : public S3rverTest {
 protected:
  void SetUp() override;
  static GatewayStandin& Gateway();
  static const TestCA& CA();
  // A gateway request on storage (retry pauses skipped, pauses counted in pauses_).
  std::unique_ptr<S3KestrelServerRequest> NewGateway(S3Request& storage, const std::string& host = "");

  int pauses_ = 0;
};

// Content from memory for the gateway's source callbacks; with failAt set, the source
// answers false once that many bytes were delivered.
struct ContentSource {
  explicit ContentSource(std::string bytes) : data(std::move(bytes)) {}
  static bool Read(char* buffer, int* got, int wanted, void* self);
  std::string data;
  size_t at = 0;
  size_t failAt = std::string::npos;
};
