// Shared by the Cloud Files tests: the one Cloud Files stand-in of a test program (over
// TLS, trusted through the test CA), a fixture that points the hosts at it, and requests
// authenticated against it. Used from the test thread; requests may then be shared.
#pragma once

#include <memory>
#include <string>

#include "net/storage/CFRequest.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ServiceStandin.h"

constexpr const char* kCFUser = "kestrel";
constexpr const char* kCFApiKey = "cf-api-key";

// The test program's Cloud Files stand-in, started on first use.
ServiceStandin& SharedCloudFiles();

// Points the Cloud Files authentication host at the stand-in and trusts the test CA.
void PointCloudFilesAtStandin();

// A new request authenticated at the stand-in, its retry pauses skipped; with a
// container name, that container is created and selected.
std::unique_ptr<CFRequest> NewCFRequest(const std::string& container = "");

// The Cloud Files stand-in, cleared before each test.
class CFStandinTest : public NetTest {
 protected:
  void SetUp() override;
  static ServiceStandin& Standin() { return SharedCloudFiles(); }
};
