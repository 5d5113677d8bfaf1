#include "tests/net/GatewayTestSupport.h"

#include <cstring>

#include "net/KestrelHosts.h"

namespace {

// The port a TLS stand-in announced for its plain control listener.
int ControlPort(PeerProcess& process) {
  const std::string marker = "control on 127.0.0.1:";
  const std::string output = process.Output();
  const size_t at = output.find(marker);
  return at == std::string::npos ? process.Port() : std::atoi(output.c_str() + at + marker.size());
}

}  // namespace

GatewayStandin::GatewayStandin(const TestCA& ca, int s3Port) {
  process_.Start({"python3", TestSourceDir() + "/tests/standins/gateway_standin.py", "--ticket", kGatewayTicket,
                  "--s3", "s3.localhost:" + std::to_string(s3Port), "--cafile", ca.CAFile(), "--cert", ca.CertFile(),
                  "--key", ca.KeyFile()},
                 "listening on 127.0.0.1:");
  controlPort_ = ControlPort(process_);
}

void GatewayStandin::Clear() { Control("/control/clear"); }

void GatewayStandin::Script(const std::string& json) { RawHttpRequest(controlPort_, "POST", "/control/script", json); }

std::string GatewayStandin::Control(const std::string& pathAndQuery, const std::string& body) {
  return RawHttpRequest(controlPort_, body.empty() ? "GET" : "POST", pathAndQuery, body);
}

void GatewayTest::SetUp() {
  S3rverTest::SetUp();
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.extraCABundle = CA().CAFile().c_str();
  KestrelHosts::Set(hosts);
  Gateway().Clear();
}

const TestCA& GatewayTest::CA() {
  static const std::unique_ptr<TestCA> ca = std::make_unique<TestCA>();
  return *ca;
}

GatewayStandin& GatewayTest::Gateway() {
  static const std::unique_ptr<GatewayStandin> gateway =
      std::make_unique<GatewayStandin>(CA(), SharedS3rver().Port());
  return *gateway;
}

std::unique_ptr<S3KestrelServerRequest> GatewayTest::NewGateway(S3Request& storage, const std::string& host) {
  auto gateway = std::make_unique<S3KestrelServerRequest>();
  gateway->SetStorageRequest(&storage);
  gateway->SetLoginTicket(kGatewayTicket);
  gateway->SetPlusServer(CStr((host.empty() ? Gateway().Host() : host).c_str()));
  gateway->HTTP().SetRetrySleeper([](int) {});
  gateway->SetPauseSleeper([this](int) { pauses_++; });
  return gateway;
}

bool ContentSource::Read(char* buffer, int* got, int wanted, void* self) {
  auto* source = static_cast<ContentSource*>(self);
  if (source->at >= source->failAt) return false;
  size_t n = std::min(size_t(wanted), source->data.size() - source->at);
  n = std::min(n, source->failAt - source->at);
  std::memcpy(buffer, source->data.data() + source->at, n);
  source->at += n;
  *got = int(n);
  return true;
}

std::vector<SeenRequest> GatewayStandin::Requests() { return ParseSeenRequests(Control("/control/requests")); }
