// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSections.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "net/services/RemoteRequestSigner.h"
#include "net/storage/S3Request.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"

namespace {

// The ticket goes into queries: it needs encoding.
constexpr const char* kTicket = "ticket/with+special chars";
constexpr const char* kEncodedTicket = "ticket%2fwith%2bspecial+chars";

ServiceStandin& SigningServer() {
  static const std::unique_ptr<ServiceStandin> standin = std::make_unique<ServiceStandin>(
      "sign_standin.py", SharedTestCA(),
      std::vector<std::string>{"--ticket", kTicket, "--secret", S3rverPeer::kSecretKey});
  return *standin;
}

// A JSON list of n canned replies of one kind.
std::string Repeat(const std::string& reply, int n) {
  std::string out = "[";
  for (int i = 0; i < n; i++) out += (i ? ", " : "") + reply;
  return out + "]";
}

class RemoteSigning : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    SigningServer().Clear();
    TrustTestCA();
    signer_ = NewSigner(kTicket);
  }
  // A signer whose signing host is the stand-in, logged in with ticket.
  static std::unique_ptr<RemoteRequestSigner> NewSigner(const char* ticket) {
    auto signer =
        std::make_unique<RemoteRequestSigner>([](const char*) { return CStr(SigningServer().Host().c_str()); });
    signer->HTTP().SetRetrySleeper([](int) {});
    signer->SetLoginTicket(ticket);
    return signer;
  }
  void TearDown() override {
    signer_.reset();
    NetTest::TearDown();
  }
  std::string Reports() { return SigningServer().Control("/control/reports"); }

  std::unique_ptr<RemoteRequestSigner> signer_;
};

TEST_F(RemoteSigning, ManagedStorageRequestsAreSignedByTheServerAndSucceedOnS3rver) {
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  NewS3Request("")->CreateAndSetBucket("managed", nullptr);
  S3Request request;
  request.SetCredentials(S3rverPeer::kAccessKey, nullptr);  // no secret of its own
  request.SetRequestSigner(signer_.get());
  request.SetBucketID(42);
  request.HTTP().SetRetrySleeper([](int) {});
  request.SetBucket("managed", true);
  PutObject(request, "object", "signed bytes");
  ReadSink sink;
  ReadObject(request, "object", sink);
  EXPECT_EQ(sink.data, "signed bytes");
  EXPECT_EQ(TakeNames(request.GetObjectList("", nullptr, 0, nullptr)), std::vector<std::string>{"object"});

  const std::vector<SeenRequest> seen = SeenRequests(SigningServer());
  ASSERT_EQ(seen.size(), 3u);
  for (const SeenRequest& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, std::string("/kestreltools/signserver?loginticket=") + kEncodedTicket + "&bucketid=42");
  }
  // The body: the request path of a listing (empty for others), LF, the string to sign.
  EXPECT_TRUE(seen[0].body.starts_with("\nPUT\n\n")) << seen[0].body;
  EXPECT_TRUE(seen[2].body.starts_with("/managed?prefix=\nGET\n\n")) << seen[2].body;

  // The server's signature is the one the secret key gives.
  char remote[kS3SignatureBufferSize];
  char local[kS3SignatureBufferSize];
  signer_->SignRequest(1, "", "GET\n\n\nDate\n/managed/x", nullptr, remote);
  NewS3Request("")->SignRequest(1, "", "GET\n\n\nDate\n/managed/x", nullptr, local);
  EXPECT_STREQ(remote, local);
}

TEST_F(RemoteSigning, RefusedSigningFailsTheRequest) {
  const auto stranger = NewSigner("not the ticket");
  char signature[kS3SignatureBufferSize];
  KDException e;
  EXPECT_EQ(ThrownCode([&] { stranger->SignRequest(1, "", "x", nullptr, signature); }, &e), xRequestSignDenied);
  EXPECT_TRUE(std::string(e.errorDetails.View()).starts_with("Sign Request Failed")) << e.errorDetails.c_str();
  EXPECT_EQ(e.resultCode, 403);
  EXPECT_EQ(e.serverCode, "InvalidTicket");

  // Before a login there is no server to ask.
  RemoteRequestSigner unset;
  EXPECT_EQ(ThrownCode([&] { unset.SignRequest(1, "", "x", nullptr, signature); }), xNotConfigured);
}

TEST_F(RemoteSigning, SignatureIsCutToItsBuffer) {
  char signature[kS3SignatureBufferSize];
  SigningServer().Script(R"([{"status": 200, "body": ")" + std::string(100, 's') + R"("}])");
  signer_->SignRequest(1, "", "x", nullptr, signature);
  EXPECT_EQ(std::string(signature), std::string(63, 's'));
  SigningServer().Script(R"([{"status": 200, "body": "abc=\r\nInjected: 1"}])");
  signer_->SignRequest(1, "", "x", nullptr, signature);
  EXPECT_STREQ(signature, "abc=");
}

TEST_F(RemoteSigning, BucketListReloadAcceptsAnyStatus) {
  signer_->ReloadBucketList();
  EXPECT_EQ(SigningServer().Control("/control/reloads"), "1");
  EXPECT_EQ(SeenRequests(SigningServer()).back().path,
            std::string("/kestreltools/reloadbuckets?loginticket=") + kEncodedTicket);
  SigningServer().Script(R"([{"status": 404, "body": "gone"}])");
  signer_->ReloadBucketList();
}

TEST_F(RemoteSigning, TheSigningHostIsLookedUpOnceWithTheProxy) {
  std::vector<std::string> lookups;
  RemoteRequestSigner signer([&](const char* proxy) {
    lookups.emplace_back(proxy);
    return CStr(SigningServer().Host().c_str());
  });
  ConfigProxyServer proxy("proxyServer");
  proxy.SetProxyURL("http://127.0.0.1:9");
  signer.SetProxy(proxy);
  signer.SetLoginTicket("first");
  signer.SetLoginTicket(kTicket);
  EXPECT_EQ(lookups, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_EQ(std::string(signer.SigningHost().View()), SigningServer().Host());
}

// By default the host is the backend option "signingserver".
TEST_F(RemoteSigning, TheSigningHostIsABackendOption) {
  HttpStandin optionsHost;
  optionsHost.SetOptions("<options><signingserver>" + SigningServer().Host() + "</signingserver></options>");
  UseOnlineCheckHost(optionsHost.BaseURL());
  BackendOptions::Get().Reset();
  RemoteRequestSigner signer;
  signer.SetLoginTicket(kTicket);
  BackendOptions::Get().Reset();
  EXPECT_EQ(std::string(signer.SigningHost().View()), SigningServer().Host());
  char signature[kS3SignatureBufferSize];
  signer.SignRequest(1, "", "x", nullptr, signature);
  EXPECT_EQ(std::strlen(signature), 28u);
}

// Traffic is reported once it passes 100000 bytes; a flush needs at least 20000.
TEST_F(RemoteSigning, BandwidthIsReportedAtItsThresholds) {
  signer_->ReportBandwidth(7, kBandwidthRead, 5000);
  signer_->ReportBandwidth(7, kBandwidthGatewayWrite, 95000);
  EXPECT_EQ(Reports(), "[]");  // exactly 100000: not yet
  signer_->ReportBandwidth(7, kBandwidthRead, 1);
  EXPECT_EQ(Reports(), R"(["7,rd,5001|7,plcwr,95000|"])");
  EXPECT_EQ(signer_->PendingBytes(), 0);
  EXPECT_EQ(SeenRequests(SigningServer()).back().path,
            std::string("/kestreltools/bwreport2?loginticket=") + kEncodedTicket);

  SigningServer().Clear();
  signer_->ReportBandwidth(3, kBandwidthWrite, 19999);
  signer_->FlushBandwidthReports();
  EXPECT_EQ(Reports(), "[]");
  EXPECT_EQ(signer_->PendingBytes(), 19999);
  // Records go by bucket id modulo 5, each chain in order of first use; counters of 0
  // are left out; a category outside the table counts as "un".
  signer_->ReportBandwidth(5, kBandwidthRead, 0);
  signer_->ReportBandwidth(8, 12, 1);
  signer_->ReportBandwidth(5, kBandwidthGatewayRead, 1);
  signer_->FlushBandwidthReports();
  EXPECT_EQ(Reports(), R"(["5,plcrd,1|3,wr,19999|8,un,1|"])");

  // What is left at the end is sent by the destructor.
  signer_->ReportBandwidth(9, kBandwidthWrite, 20000);
  signer_.reset();
  EXPECT_EQ(Reports(), R"(["5,plcrd,1|3,wr,19999|8,un,1|", "9,wr,20000|"])");
}

// The clock of the hold-off; it outlives the online checker that a lost connection starts.
class RemoteSigningOnClock : public RemoteSigning {
 protected:
  ManualClock clock_;
};

TEST_F(RemoteSigningOnClock, FailedReportsKeepTheUsage) {
  // A report whose connection is lost (its body was sent, so it is not repeated).
  SigningServer().Script(R"([{"fault": "reset"}])");
  signer_->ReportBandwidth(1, kBandwidthRead, 100001);
  EXPECT_EQ(signer_->PendingBytes(), 100001);
  EXPECT_EQ(SeenRequests(SigningServer()).size(), 1u);

  // Traffic does not wait on the server again for a while; a flush still tries.
  signer_->ReportBandwidth(1, kBandwidthRead, 1);
  EXPECT_EQ(SeenRequests(SigningServer()).size(), 1u);
  clock_.Advance(RemoteRequestSigner::kReportHoldOff.count() + 1);
  signer_->ReportBandwidth(1, kBandwidthRead, 1);
  EXPECT_EQ(Reports(), R"(["1,rd,100003|"])");

  SigningServer().Script(R"([{"fault": "reset"}])");
  signer_->ReportBandwidth(2, kBandwidthWrite, 30000);
  signer_->FlushBandwidthReports();
  EXPECT_EQ(signer_->PendingBytes(), 30000);
  signer_->FlushBandwidthReports();
  EXPECT_EQ(signer_->PendingBytes(), 0);

  // A reply the server refuses still ends the report.
  SigningServer().Script(Repeat(R"({"status": 500, "body": "busy"})", 6));
  signer_->ReportBandwidth(3, kBandwidthWrite, 30000);
  signer_->FlushBandwidthReports();
  EXPECT_EQ(signer_->PendingBytes(), 0);
}

// Storage threads book traffic at once; every byte ends up in exactly one report.
TEST_F(RemoteSigning, ConcurrentBookingLosesNothing) {
  std::vector<GuardedThread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) signer_->ReportBandwidth(t, kBandwidthRead, 1000);
    });
  }
  for (GuardedThread& t : threads) t.join();
  signer_.reset();
  const std::string reports = Reports();
  int64_t total = 0;
  for (size_t at = reports.find(",rd,"); at != std::string::npos; at = reports.find(",rd,", at + 1))
    total += std::atoll(reports.c_str() + at + 4);
  EXPECT_EQ(total, 4 * 50 * 1000);
}

}  // namespace
