#include "tests/net/NetTestSupport.h"

#include <cctype>
#include <cstdio>

#include "foundation/port/KestrelLog.h"
#include "net/KestrelHosts.h"
#include "net/KestrelOnlineCheck.h"
#include "tests/support/PeerProcess.h"

namespace {

void PointHostsAtLoopback() {
  KestrelHostSettings hosts;
  hosts.onlineCheckURL = CStr::Format("http://127.0.0.1:%d", FreeLoopbackPort());
  KestrelHosts::Set(hosts);
}

// Also for tests outside a NetTest fixture: no request of a test program leaves the
// machine, and the online checker is stopped before the program ends.
class LoopbackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { PointHostsAtLoopback(); }
  void TearDown() override { KestrelOnlineCheck::ResetGlobal(); }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

}  // namespace

void NetTest::SetUp() { PointHostsAtLoopback(); }

void NetTest::TearDown() {
  KestrelOnlineCheck::ResetGlobal();
  PointHostsAtLoopback();
  SetDebugLevel(3);
}

void TLSStandinNetTest::SetUpTestSuite() {
  ca_ = std::make_unique<TestCA>();
  server_ = std::make_unique<HttpStandin>(HttpStandinOptions{ca_.get(), false, ""});
}

void TLSStandinNetTest::TearDownTestSuite() {
  server_.reset();
  ca_.reset();
}

void TLSStandinNetTest::SetUp() {
  NetTest::SetUp();
  server_->Clear();
  TrustBundle(ca_->CAFile());
}

void TLSStandinNetTest::TrustBundle(const std::string& path) {
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.extraCABundle = path.c_str();
  KestrelHosts::Set(hosts);
}

std::string QueryEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += char(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}
