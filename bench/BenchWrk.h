// wrk as the load of the HTTP benchmarks: a server in this process pinned to one core,
// wrk (one thread, keep-alive, --latency) pinned to another, the time per request
// reported as the iteration time (1 / requests per second) with the counters req_per_s,
// p50_us, p99_us, errors and timeouts (requests with no answer in 2 s). Header-only.
//
// KD_HTTP_BENCH_SECONDS (default 30) sets each run's length, KD_HTTP_BENCH_CORES
// (default "6,7") the server's and wrk's cores.
#pragma once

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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace benchwrk {

inline int Seconds() {
  const char* text = getenv("KD_HTTP_BENCH_SECONDS");
  return text && atoi(text) > 0 ? atoi(text) : 30;
}

inline void Cores(int& server, int& client) {
  server = 6;
  client = 7;
  if (const char* text = getenv("KD_HTTP_BENCH_CORES")) sscanf(text, "%d,%d", &server, &client);
}

// Runs the calling thread (and the threads it starts from now on) on one core; answers
// the previous set for PinAll.
inline cpu_set_t PinTo(int core) {
  cpu_set_t all, one;
  sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  sched_setaffinity(0, sizeof one, &one);
  return all;
}

inline void PinAll(const cpu_set_t& all) { sched_setaffinity(0, sizeof all, &all); }

inline int FreePort() {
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

inline bool Accepts(int port) {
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
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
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

inline void EndGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(100000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct WrkResult {
  double requestsPerSecond = 0;
  double p50us = 0;
  double p99us = 0;
  double errors = 0;
  double timeouts = 0;
  std::string output;
};

inline double Microseconds(const std::string& value) {
  const double number = atof(value.c_str());
  if (value.find("us") != std::string::npos) return number;
  if (value.find("ms") != std::string::npos) return number * 1000;
  return number * 1e6;  // seconds
}

// wrk against url with that many connections; script: a Lua file for wrk's -s ("" none).
// asUser >= 0 runs wrk as that user (uid and gid, no other groups) when this process is
// root, so a server that tells its callers apart sees someone else.
inline WrkResult RunWrk(const std::string& url, int connections, int core, const std::string& script = "",
                        int asUser = -1, int seconds = 0) {
  const std::string out =
      (std::filesystem::temp_directory_path() / ("kd-wrk-" + std::to_string(getpid()) + ".txt")).string();
  std::vector<std::string> argv = {
      "taskset",  "-c", std::to_string(core),        "wrk", "-t",
      "1",        "-c", std::to_string(connections), "-d",  std::to_string(seconds > 0 ? seconds : Seconds()) + "s",
      "--latency"};
  if (asUser >= 0 && geteuid() == 0) {
    const std::string id = std::to_string(asUser);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  if (!script.empty()) argv.insert(argv.end(), {"-s", script});
  argv.push_back(url);
  const pid_t pid = Spawn(argv, out);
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

inline WrkResult RunWrk(int port, int connections, int core) {
  return RunWrk("http://127.0.0.1:" + std::to_string(port) + "/ping", connections, core);
}

inline void Report(benchmark::State& state, const WrkResult& r) {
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

// nginx (Debian's) with one worker serving root, its configuration and logs in dir
// (made here), pinned to core; stopped with the object.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& dir, int core) {
    std::filesystem::create_directories(dir);
    port_ = FreePort();
    const std::string& d = dir;
    std::ofstream(d + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\n"
                                     << "error_log " << d << "/error.log;\nevents { worker_connections 1024; }\n"
                                     << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                                     << "  keepalive_requests 1000000;\n  client_body_temp_path " << d << "/body;\n"
                                     << "  fastcgi_temp_path " << d << "/fastcgi;\n  proxy_temp_path " << d
                                     << "/proxy;\n"
                                     << "  scgi_temp_path " << d << "/scgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
                                     << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                     << "    root " << root << ";\n"
                                     << "    default_type application/octet-stream;\n  }\n}\n";
    pid_ = Spawn(
        {"taskset", "-c", std::to_string(core), "nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, "");
    for (int i = 0; i < 100 && !Accepts(port_); i++) usleep(50000);
  }
  ~Nginx() { EndGroup(pid_); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  int Port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// The file cases of a server against nginx, by the benchmark's argument: 0-2 "/small"
// (1 KiB) kept alive at 1, 10, 64 connections; 3 "/large" (largeSize bytes) on one
// connection (counter MB_per_s); 4 "/small" on a new connection per request ("Connection:
// close", 10 connections; its wrk script goes into scratch). base: "http://host:port" and
// any path prefix.
inline const char* FileCaseLabel(int which) {
  static const char* const labels[] = {"1KiB c1", "1KiB c10", "1KiB c64", "100MiB c1", "1KiB new conn c10"};
  return labels[which];
}

// One wrk run of a file case (seconds: its length, 0 for Seconds()).
inline WrkResult RunFileCase(const std::string& base, int which, int core, const std::string& scratch,
                             int seconds = 0) {
  static const int counts[] = {1, 10, 64, 1, 10};
  std::string script;
  if (which == 4) {
    script = scratch + "/close.lua";
    std::ofstream(script) << "wrk.headers[\"Connection\"] = \"close\"\n";
  }
  return RunWrk(base + (which == 3 ? "/large" : "/small"), counts[which], core, script, -1, seconds);
}

inline void MeasureFileCase(benchmark::State& state, const std::string& base, int core, const std::string& scratch,
                            int64_t largeSize) {
  const int which = int(state.range(0));
  for (auto _ : state) {
    const WrkResult r = RunFileCase(base, which, core, scratch);
    Report(state, r);
    if (which == 3) state.counters["MB_per_s"] = r.requestsPerSecond * double(largeSize) / 1e6;
  }
  state.SetLabel(FileCaseLabel(which));
}

// A file case run on a server and on nginx in turns (KD_HTTP_BENCH_ROUNDS turns, default
// 5, of KD_HTTP_BENCH_SECONDS each, default here 3), so that both meet the same load of
// a shared machine: counters server and nginx (medians, req/s) and the ratio of each
// turn's pair (median, min, max).
inline void CompareFileCase(benchmark::State& state, const std::string& base, const std::string& nginxBase, int core,
                            const std::string& scratch) {
  const int which = int(state.range(0));
  const char* roundsText = getenv("KD_HTTP_BENCH_ROUNDS");
  const int rounds = roundsText && atoi(roundsText) > 0 ? atoi(roundsText) : 5;
  const int seconds = getenv("KD_HTTP_BENCH_SECONDS") ? Seconds() : 3;
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    for (int i = 0; i < rounds; i++) {
      const WrkResult a = RunFileCase(base, which, core, scratch, seconds);
      const WrkResult b = RunFileCase(nginxBase, which, core, scratch, seconds);
      if (a.requestsPerSecond <= 0 || b.requestsPerSecond <= 0) {
        state.SkipWithError(("wrk measured nothing: " + a.output + b.output).c_str());
        return;
      }
      ours.push_back(a.requestsPerSecond);
      theirs.push_back(b.requestsPerSecond);
      ratios.push_back(a.requestsPerSecond / b.requestsPerSecond);
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.SetIterationTime(1.0 / median(ours));
    state.counters["server"] = median(ours);
    state.counters["nginx"] = median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
  state.SetLabel(FileCaseLabel(which));
}

}  // namespace benchwrk
