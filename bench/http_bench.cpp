// The embedded HTTP server against nginx on the smallest request: GET answered 200
// "pong" on keep-alive connections, measured by wrk (one thread, --latency) at 1, 10, 50
// and 64 connections. The server (its accept thread and workers) runs in this process
// pinned to one core, nginx (one worker, `return 200 "pong"`) is started here on a free
// port with a configuration in a temporary folder, pinned to the same core, and wrk runs
// pinned to another. The reported time is the time per request (1 / requests per
// second), so the pair ratio is nginx's rate over ours; counters: req_per_s, p50_us,
// p99_us, socket errors of wrk (timeouts: requests that got no answer in 2 s) and, for
// our server, the most connections seen waiting for a worker (a pool holds 50).
//
// KD_HTTP_BENCH_SECONDS (default 30) sets each run's length, KD_HTTP_BENCH_CORES
// (default "6,7") the server's and wrk's cores.
// kd-bench-pair: BM_DAVServerPong BM_NginxPong

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchWrk.h"
#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"

namespace {

using namespace benchwrk;

class PongClient : public DAVClient {
 public:
  void OnGet() override { SendResponse(200, "text/plain", "pong", 4); }
};

class PongServer : public DAVServer {
 public:
  PongServer() { SetVerbose(false); }
  DAVClient* NewClient() override { return new PongClient(); }
};

// nginx with one worker answering every request 200 "pong", in a temporary folder.
class Nginx {
 public:
  explicit Nginx(int core)
      : dir_(std::filesystem::temp_directory_path() / ("kd-http-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    const std::string d = dir_.string();
    std::ofstream(d + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\n"
                                     << "error_log " << d << "/error.log;\nevents { worker_connections 1024; }\n"
                                     << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n"
                                     << "  fastcgi_temp_path " << d << "/fastcgi;\n  proxy_temp_path " << d
                                     << "/proxy;\n"
                                     << "  scgi_temp_path " << d << "/scgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
                                     << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                     << "    location / { default_type text/plain; return 200 \"pong\"; }\n  }\n}\n";
    pid_ = Spawn(
        {"taskset", "-c", std::to_string(core), "nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, "");
    for (int i = 0; i < 100 && !Accepts(port_); i++) usleep(50000);
  }
  ~Nginx() {
    EndGroup(pid_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  int Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

void BM_DAVServerPong(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  // The accept thread and the workers it starts inherit this thread's core.
  const cpu_set_t all = PinTo(serverCore);
  PongServer server;
  server.AddListenSocket("127.0.0.1", 0);
  server.Start();
  PinAll(all);
  std::atomic<bool> running{true};
  std::atomic<int> maxPending{0};
  std::thread watch([&] {
    while (running) {
      maxPending = std::max(maxPending.load(), server.PendingConnections());
      usleep(100000);
    }
  });
  for (auto _ : state) Report(state, RunWrk(server.ListenPort(0), int(state.range(0)), clientCore));
  running = false;
  watch.join();
  state.counters["max_waiting"] = maxPending.load();
  server.Stop();
}
BENCHMARK(BM_DAVServerPong)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_NginxPong(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  Nginx nginx(serverCore);
  for (auto _ : state) Report(state, RunWrk(nginx.Port(), int(state.range(0)), clientCore));
}
BENCHMARK(BM_NginxPong)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
