// Shared by the storage-gateway tests: the gateway stand-in (tests/standins/
// gateway_standin.py) over TLS with the test CA, carrying its pre-signed requests out
// against the program's s3rver and Cloud Files stand-in; a fixture that trusts the CA
// and points S3 and Cloud Files at them; gateway requests wired to a storage request;
// sources of content from memory. Used from the test thread; sources may be read by
// request threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/gateway/CFKestrelServerRequest.h"
#include "net/gateway/S3KestrelServerRequest.h"
#include "tests/net/support/CFTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/ServiceStandin.h"

constexpr const char* kGatewayTicket = "ticket with/slash+plus";
constexpr const char* kMachineKey = "6f1c2d3e-machine";

// The gateway stand-in over TLS with the test CA; S3 in path style goes to s3Port, https
// storage URLs (the Cloud Files stand-in's) are trusted through the CA.
class GatewayStandin : public ServiceStandin {
 public:
  GatewayStandin(const TestCA& ca, int s3Port);
  std::vector<SeenRequest> Requests() { return SeenRequests(*this); }
};

// The gateway stand-in of the test program, started on first use.
GatewayStandin& SharedGateway();

// S3 at the shared s3rver, the test CA trusted, one gateway stand-in for the program.
class GatewayTest : public S3rverTest {
 protected:
  void SetUp() override;
  static GatewayStandin& Gateway();
  // A gateway request on storage (retry pauses skipped, pauses counted in pauses_).
  std::unique_ptr<S3KestrelServerRequest> NewGateway(S3Request& storage, const std::string& host = "");
  std::unique_ptr<CFKestrelServerRequest> NewGateway(CFRequest& storage, const std::string& host = "");

  int pauses_ = 0;
};

// The same with the Cloud Files stand-in cleared and its hosts pointed at.
class CFGatewayTest : public GatewayTest {
 protected:
  void SetUp() override;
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
