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

#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"

namespace {

class PongClient : public DAVClient {
 public:
  void OnGet() override { SendResponse(200, "text/plain", "pong", 4); }
};

class PongServer : public DAVServer {
 public:
  PongServer() { SetVerbose(false); }
  DAVClient* NewClient() override { return new PongClient(); }
};

int Seconds() {
  const char* text = getenv("KD_HTTP_BENCH_SECONDS");
  return text && atoi(text) > 0 ? atoi(text) : 30;
}

void Cores(int& server, int& client) {
  server = 6;
  client = 7;
  if (const char* text = getenv("KD_HTTP_BENCH_CORES")) sscanf(text, "%d,%d", &server, &client);
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Starts argv in a process group of its own, ended with the parent.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!output.empty()) {
      FILE* f = freopen(output.c_str(), "w", stdout);
      (void)f;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void EndGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(100000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// nginx with one worker answering every request 200 "pong", in a temporary folder.
class Nginx {
 public:
  explicit Nginx(int core) : dir_(std::filesystem::temp_directory_path() / ("kd-http-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    const std::string d = dir_.string();
    std::ofstream(d + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\n"
                                     << "error_log " << d << "/error.log;\nevents { worker_connections 1024; }\n"
                                     << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n"
                                     << "  fastcgi_temp_path " << d << "/fastcgi;\n  proxy_temp_path " << d << "/proxy;\n"
                                     << "  scgi_temp_path " << d << "/scgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
                                     << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                     << "    location / { default_type text/plain; return 200 \"pong\"; }\n  }\n}\n";
    pid_ = Spawn({"taskset", "-c", std::to_string(core), "nginx", "-p", d, "-e", d + "/error.log", "-c",
                  d + "/nginx.conf"},
                 "");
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

struct WrkResult {
  double requestsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  double errors = 0;
  double timeouts = 0;
  std::string output;
};

double Microseconds(const std::string& value) {
  const double number = atof(value.c_str());
  if (value.find("us") != std::string::npos) return number;
  if (value.find("ms") != std::string::npos) return number * 1000;
  return number * 1e6;  // seconds
}

WrkResult RunWrk(int port, int connections, int core) {
  const std::string out =
      (std::filesystem::temp_directory_path() / ("kd-wrk-" + std::to_string(getpid()) + ".txt")).string();
  const pid_t pid = Spawn({"taskset", "-c", std::to_string(core), "wrk", "-t", "1", "-c", std::to_string(connections),
                           "-d", std::to_string(Seconds()) + "s", "--latency",
                           "http://127.0.0.1:" + std::to_string(port) + "/ping"},
                          out);
  waitpid(pid, nullptr, 0);
  WrkResult r;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    r.output += line + "\n";
    char value[64];
    int connect = 0, read = 0, write = 0, timeout = 0;
    if (sscanf(line.c_str(), "Requests/sec: %lf", &r.requestsPerSecond) == 1) continue;
    if (sscanf(line.c_str(), " 50%% %63s", value) == 1) r.p50us = Microseconds(value);
    if (sscanf(line.c_str(), " 99%% %63s", value) == 1) r.p99us = Microseconds(value);
    if (sscanf(line.c_str(), " Socket errors: connect %d, read %d, write %d, timeout %d", &connect, &read, &write,
               &timeout) == 4) {
      r.errors = connect + read + write;
      r.timeouts = timeout;
    }
  }
  std::filesystem::remove(out);
  return r;
}

void Report(benchmark::State& state, const WrkResult& r) {
  if (r.requestsPerSecond <= 0) {
    state.SkipWithError(("wrk measured nothing: " + r.output).c_str());
    return;
  }
  state.SetIterationTime(1.0 / r.requestsPerSecond);
  state.counters["req_per_s"] = r.requestsPerSecond;
  state.counters["p50_us"] = r.p50us;
  state.counters["p99_us"] = r.p99us;
  state.counters["errors"] = r.errors;
  state.counters["timeouts"] = r.timeouts;
}

void BM_DAVServerPong(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  CPU_SET(serverCore, &one);
  // The accept thread and the workers it starts inherit this thread's core.
  sched_setaffinity(0, sizeof one, &one);
  PongServer server;
  server.AddListenSocket("127.0.0.1", 0);
  server.Start();
  sched_setaffinity(0, sizeof all, &all);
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
BENCHMARK(BM_DAVServerPong)->Arg(1)->Arg(10)->Arg(50)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NginxPong(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  Nginx nginx(serverCore);
  for (auto _ : state) Report(state, RunWrk(nginx.Port(), int(state.range(0)), clientCore));
}
BENCHMARK(BM_NginxPong)->Arg(1)->Arg(10)->Arg(50)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
