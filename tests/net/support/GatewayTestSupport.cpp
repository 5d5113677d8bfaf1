#include "tests/net/support/GatewayTestSupport.h"

#include <cstring>

GatewayStandin::GatewayStandin(const TestCA& ca, int s3Port)
    : ServiceStandin(
          "gateway_standin.py", ca,
          {"--ticket", kGatewayTicket, "--s3", "s3.localhost:" + std::to_string(s3Port), "--cafile", ca.CAFile()}) {}

void GatewayTest::SetUp() {
  S3rverTest::SetUp();
  TrustTestCA();
  Gateway().Clear();
}

void CFGatewayTest::SetUp() {
  GatewayTest::SetUp();
  SharedCloudFiles().Clear();
  PointCloudFilesAtStandin();
}

GatewayStandin& SharedGateway() {
  static const std::unique_ptr<GatewayStandin> gateway =
      std::make_unique<GatewayStandin>(SharedTestCA(), SharedS3rver().Port());
  return *gateway;
}

GatewayStandin& GatewayTest::Gateway() { return SharedGateway(); }

namespace {

template <class Flavour, class Storage>
std::unique_ptr<Flavour> Wired(Storage& storage, const std::string& host, int& pauses) {
  auto gateway = std::make_unique<Flavour>();
  gateway->SetStorageRequest(&storage);
  gateway->SetLoginTicket(kGatewayTicket);
  gateway->SetPlusServer(CStr(host.c_str()));
  gateway->HTTP().SetRetrySleeper([](int) {});
  // The lambda refers to the fixture's counter, so the request must not be used after the fixture
  // is gone.
  gateway->SetPauseSleeper([&pauses](int) { pauses++; });
  return gateway;
}

}  // namespace

std::unique_ptr<S3KestrelServerRequest> GatewayTest::NewGateway(S3Request& storage, const std::string& host) {
  return Wired<S3KestrelServerRequest>(storage, host.empty() ? Gateway().Host() : host, pauses_);
}

std::unique_ptr<CFKestrelServerRequest> GatewayTest::NewGateway(CFRequest& storage, const std::string& host) {
  return Wired<CFKestrelServerRequest>(storage, host.empty() ? Gateway().Host() : host, pauses_);
}

bool ContentSource::Read(char* buffer, int* got, int wanted, void* self) {
  auto* source = static_cast<ContentSource*>(self);
  if (source->at >= source->failAt) return false;
  size_t n = std::min(size_t(wanted), source->data.size() - source->at);
  // With failAt 10 and 8 bytes wanted, the calls deliver 8, then 2, then answer false. Without
  // failAt, the end of the data is a true answer with 0 bytes.
  n = std::min(n, source->failAt - source->at);
  std::memcpy(buffer, source->data.data() + source->at, n);
  source->at += n;
  *got = int(n);
  return true;
}
