#include "tests/net/support/CFTestSupport.h"

#include "net/http/KestrelHosts.h"

ServiceStandin& SharedCloudFiles() {
  static const std::unique_ptr<ServiceStandin> standin = std::make_unique<ServiceStandin>(
      "cf_standin.py", SharedTestCA(), std::vector<std::string>{"--account", std::string(kCFUser) + ":" + kCFApiKey});
  return *standin;
}

void PointCloudFilesAtStandin() {
  TrustTestCA();
  // Copied after TrustTestCA, so that setting it back keeps the CA bundle.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.cloudFilesAuthHost = SharedCloudFiles().Host().c_str();
  KestrelHosts::Set(hosts);
}

std::unique_ptr<CFRequest> NewCFRequest(const std::string& container) {
  auto request = std::make_unique<CFRequest>();
  request->HTTP().SetRetrySleeper([](int) {});
  request->SetPauseSleeper([](int) {});
  CStr url, token;
  request->GetMossoAccountInfo(kCFUser, kCFApiKey, url, token);
  request->SetStorageEndpoint(url.c_str(), token.c_str(), false);
  if (!container.empty()) request->CreateAndSetBucket(container.c_str(), nullptr);
  return request;
}

void CFStandinTest::SetUp() {
  NetTest::SetUp();
  Standin().Clear();
  PointCloudFilesAtStandin();
}
