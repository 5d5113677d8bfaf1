// The service's local endpoint on its smallest call: "Ping" POSTed to /xmlrpc on
// keep-alive connections, measured by wrk (one thread, --latency) at 1, 10 and 50
// connections, beside the embedded HTTP server's own "pong" subclass answering the same
// POST without XML-RPC. The difference is the endpoint's share: the request checks, the
// caller record, the body budget, parsing and dispatching the call and writing its
// response. Servers and wrk are pinned as in http_bench (bench/BenchWrk.h, same
// environment variables); the reported time is the time per request.
// kd-bench-pair: BM_EndpointPing BM_DAVServerPostPong

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchWrk.h"
#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/session/IKDSessionHost.h"
#include "link/session/KDSessionGate.h"
#include "service/manager/KestrelDiskManager.h"

namespace {

using namespace benchwrk;

const char* const kPing =
    "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params></params></methodCall>";

// The session host around the endpoint: a dispatcher with the session gate, no manager.
class BenchHost : public IKDSessionHost {
 public:
  BenchHost() { dispatcher_.SetCallGate(&gate_); }
  KXRDispatcher& Dispatcher() override { return dispatcher_; }
  KDSessionGate& Sessions() override { return gate_; }
  void SetManager(std::unique_ptr<KestrelDiskManager>) override {}
  KestrelDiskManagerDelegate* ManagerDelegate() override { return nullptr; }
  CStr ConfigurationFolder() override { return CStr("/nonexistent/"); }

 private:
  KXRDispatcher dispatcher_;
  KDSessionGate gate_;
};

// Answers a POST with "pong" after reading its body, as the endpoint reads it.
class PostPongClient : public DAVClient {
 public:
  bool BufferRequestBody() override { return false; }
  void OnPost() override {
    char buffer[4096];
    int count = 0;
    while (GetSocketData(buffer, count, sizeof buffer, kBodyTimeout)) {
    }
    SendResponse(200, "text/plain", "pong", 4);
  }
};

class PostPongServer : public DAVServer {
 public:
  PostPongServer() { SetVerbose(false); }
  DAVClient* NewClient() override { return new PostPongClient(); }
};

// wrk's script: every request a POST of Ping.
class PingScript {
 public:
  PingScript()
      : path_((std::filesystem::temp_directory_path() / ("kd-wrk-ping-" + std::to_string(getpid()) + ".lua")).string()) {
    std::ofstream(path_) << "wrk.method = \"POST\"\nwrk.body = '" << kPing
                         << "'\nwrk.headers[\"Content-Type\"] = \"text/xml\"\n";
  }
  ~PingScript() { std::filesystem::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

template <class Server>
void RunPings(benchmark::State& state, Server& server) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  PingScript script;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.ListenPort(0)) + "/xmlrpc";
  for (auto _ : state) Report(state, RunWrk(url, int(state.range(0)), clientCore, script.Path()));
  server.Stop();
}

void BM_EndpointPing(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  BenchHost host;
  const cpu_set_t all = PinTo(serverCore);
  KDServiceServer server(&host);
  server.AddListenSocket("127.0.0.1", 0);
  server.Start();
  PinAll(all);
  RunPings(state, server);
}
BENCHMARK(BM_EndpointPing)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DAVServerPostPong(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  const cpu_set_t all = PinTo(serverCore);
  PostPongServer server;
  server.AddListenSocket("127.0.0.1", 0);
  server.Start();
  PinAll(all);
  RunPings(state, server);
}
BENCHMARK(BM_DAVServerPostPong)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
