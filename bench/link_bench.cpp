// The service link, one section per concern: events, the local endpoint, the relay.
//
// Events: the service's event queue at its cap of 10 MiB. "GetEvents" takes one reply
// of records (just under 128 KiB of 1 KiB records) from a full queue and writes the
// reply's events parameter; the taken records are put back untimed, so every take
// starts at 10 MiB. Notifications are queued into the full queue, each pushing the
// oldest out: debug lines (formatted as the service's proxy does), and drive mappings
// that are already waiting, which the de-duplication finds in its set. Reported as
// bytes and records per second.
//
// The service's local endpoint on its smallest call: "Ping" POSTed to /xmlrpc on
// keep-alive connections, measured by wrk (one thread, --latency) at 1, 10 and 50
// connections, beside the embedded HTTP server's own "pong" subclass answering the same
// POST without XML-RPC. The difference is the endpoint's share: the request checks, the
// caller record, the body budget, parsing and dispatching the call and writing its
// response. Servers and wrk are pinned as in http_bench (bench/BenchWrk.h, same
// environment variables); the reported time is the time per request.
// kd-bench-pair: BM_EndpointPing BM_DAVServerPostPong
//
// The relay connection. Round trips of 1 KiB and 200 KB through the relay stand-in
// (tests/standins/relay_standin.py over HTTPS, started here with a certificate made by
// the openssl tool) to its echo party, which answers with the same contents: time per
// round trip. And what a hostile stream costs the connection: a frame claiming 4 GiB, a
// zlib stream inflating to 1 GiB, 1000 replies nobody waits for and 32 partial messages
// that never end (2 MiB, kept: they are within the caps), fed to the parser; counters
// rss_growth_mb (resident memory after the feed less before it), pending, pending_mb and
// replies (what the connection still holds).
//
// The running service: the program in its service role (its own process, under a test
// root, on a free port, unconfigured), driven by wrk with Ping on 50 and 100 keep-alive
// connections of another user (nobody), pinned as above. Beside wrk an administrator's
// monitor polls "GetEvents" with its manager handle every 100 ms on a connection of its
// own: poll_p50_us, poll_p99_us and poll_max_us are those calls' times, polls their
// count. The endpoint serves each connection on one of its 50 workers for as long as
// the connection lasts, and one more is kept free for administrators: past 50 keep-alive
// connections (the poller's counted) other users' connections wait, which wrk does not
// count. BM_ServiceKeepAliveStarvation shows it without wrk: N
// connections of nobody each send one Ping and keep their connection; served and
// starved count those answered within 2 s and those not, admin_ping_us is an
// administrator's Ping meanwhile. BM_AdminCallsUnderConnectFlood: an administrator's
// calls while nobody reconnects to the shared socket as fast as it can, through the
// shared socket and through the administrators' own.
//
// A listing of 10,000 entries: the disk manager's listing of a local folder of 10,000
// files called in process, beside the same listing asked for through the monitor's
// manager proxy from the running service (its own process, as above): time per listing,
// entries, and reply_bytes (the listing's reply document). Both sides build the same
// DirectoryList and the link carries it in the form every listing uses, so the
// difference is the link's share of a listing of that size.
// kd-bench-pair: BM_ListingThroughProxy BM_ListingInProcess

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchWrk.h"
#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/CStr.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/events/KDEventFanout.h"
#include "link/events/KDEventRecords.h"
#include "link/manager/KDManagerProxy.h"
#include "link/relay/KDGatewayConnection.h"
#include "link/session/IKDSessionHost.h"
#include "link/session/KDServiceProxy.h"
#include "link/session/KDSessionGate.h"
#include "link/transport/KXRHTTPTransport.h"
#include "net/http/KestrelHosts.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/surface/SimpleEventQueue.h"

namespace events_bench {

namespace {

// ---- events

constexpr size_t kCap = 10485760;  // the service proxy's queue cap
constexpr size_t kTakeLimit = 131072;

// A debugPrint payload that makes a record of exactly 1 KiB.
std::string KiBPayload(int i) {
  const size_t frame = std::string("<event type=\"debugPrint\"></event>").size();
  std::string text = "12:00:00: line " + std::to_string(i) + " ";
  text.resize(1024 - frame, 'x');
  return text;
}

void FillToCap(SimpleEventQueue& queue) {
  for (int i = 0; queue.QueuedBytes() + 1024 <= kCap; i++) queue.AddEvent("debugPrint", KiBPayload(i).c_str(), false);
}

void BM_GetEventsTakeAt10MiB(benchmark::State& state) {
  SimpleEventQueue queue(kCap);
  FillToCap(queue);
  const std::string payload = KiBPayload(0);
  size_t bytes = 0;
  size_t records = 0;
  for (auto _ : state) {
    KXRMethodResponse response;
    const CStr taken = queue.TakeEvents(kTakeLimit);
    response.AddParamXML("events", taken.c_str());
    response.EndParams();
    benchmark::DoNotOptimize(response.Text().c_str());
    bytes += taken.Length();
    const size_t n = taken.Length() / 1024;
    records += n;
    state.PauseTiming();
    for (size_t i = 0; i < n; i++) queue.AddEvent("debugPrint", payload.c_str(), false);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(int64_t(records));
  state.counters["queued_MiB"] = double(queue.QueuedBytes()) / 1048576.0;
}
BENCHMARK(BM_GetEventsTakeAt10MiB);

void BM_AddEventAtCap_DebugPrint(benchmark::State& state) {
  SimpleEventQueue queue(kCap);
  FillToCap(queue);
  const CStr line("12:00:01: Uploading /home/user/Documents/report & notes.txt (24576 bytes)\n");
  for (auto _ : state) queue.AddEvent(KDEventRecords::kDebugPrint, KDEventRecords::DebugPrint(line), false);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["queued_MiB"] = double(queue.QueuedBytes()) / 1048576.0;
}
BENCHMARK(BM_AddEventAtCap_DebugPrint);

void BM_AddEventAtCap_MapDriveDeduplicated(benchmark::State& state) {
  SimpleEventQueue queue(kCap);
  FillToCap(queue);
  // 32 mappings sent over and over: after the first round each is found waiting.
  std::vector<CStr> mappings;
  for (int i = 0; i < 32; i++)
    mappings.push_back(KDEventRecords::MapDrive(CStr(("/disk" + std::to_string(i)).c_str()), 8080 + i, "/mnt/d", true));
  size_t i = 0;
  for (auto _ : state) queue.AddEvent(KDEventRecords::kMapDrive, mappings[i++ % mappings.size()], true);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AddEventAtCap_MapDriveDeduplicated);

}  // namespace

}  // namespace events_bench

namespace endpoint_bench {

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
      : path_(
            (std::filesystem::temp_directory_path() / ("kd-wrk-ping-" + std::to_string(getpid()) + ".lua")).string()) {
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
BENCHMARK(BM_DAVServerPostPong)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace endpoint_bench

namespace relay_bench {

namespace {

const KDGatewayAddress kEcho = [] {
  KDGatewayAddress a;
  for (uint8_t& b : a.bytes) b = 0xEE;
  return a;
}();

// The relay stand-in with a self-signed certificate for 127.0.0.1, trusted by every
// HTTPS client while it runs.
class Relay {
 public:
  Relay() : dir_(std::filesystem::temp_directory_path() / ("kd-relay-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      close(out[0]);
      const std::string script = std::string(KD_SOURCE_DIR) + "/tests/standins/relay_standin.py";
      execlp("python3", "python3", script.c_str(), "--ticket", "bench", "--cert", cert.c_str(), "--key", key.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "listening on 127.0.0.1:%d", &port_) == 1) break;
    }
    if (f) std::fclose(f);
    KestrelHostSettings settings = KestrelHosts::Get();
    settings.extraCABundle = cert.c_str();
    KestrelHosts::Set(settings);
  }
  ~Relay() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    KestrelHosts::Reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  int Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

void BM_RelayRoundTrip(benchmark::State& state) {
  SetDebugLevel(0);
  Relay relay;
  if (!relay.Port()) {
    state.SkipWithError("the relay stand-in did not start");
    return;
  }
  const std::string host = "127.0.0.1:" + std::to_string(relay.Port());
  KDGatewayConnection connection([host](const char*) { return CStr(host.c_str()); });
  connection.SetTicket("bench");
  connection.Connect();
  const CStr contents(std::string_view(std::string(size_t(state.range(0)), 'r')));
  for (auto _ : state) {
    const CStr reply = connection.CallParty(kEcho, 3, 2, contents, 30);
    if (reply.Length() != contents.Length()) state.SkipWithError("short reply");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
  connection.Stop();
}
BENCHMARK(BM_RelayRoundTrip)->Arg(1024)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string Frame(uint8_t packet, uint8_t cls, uint16_t op, uint32_t id, const std::string& contents, uint32_t total) {
  KDGatewayMessage m;
  m.fragmentLength = uint16_t(contents.size());
  m.totalLength = total;
  m.packetNumber = packet;
  m.messageClass = cls;
  m.operation = op;
  m.messageId = id;
  uint8_t header[KDGatewayMessage::kHeaderLength];
  m.WriteHeader(header);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + contents;
}

std::string ZerosDeflated(int64_t n) {
  z_stream z{};
  deflateInit(&z, 1);
  std::string out;
  std::vector<unsigned char> zeros(1 << 20), buffer(1 << 16);
  for (int64_t left = n;;) {
    const auto take = unsigned(std::min<int64_t>(left, int64_t(zeros.size())));
    z.next_in = zeros.data();
    z.avail_in = take;
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = unsigned(buffer.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_RelayHostileStream(benchmark::State& state) {
  SetDebugLevel(0);
  std::string stream = Frame(0, 2, 2, 1, std::string(65535, 'x'), 0xFFFFFFFFu);
  const std::string bomb = ZerosDeflated(int64_t(1) << 30);
  uint8_t packet = 1;
  for (size_t at = 0; at < bomb.size(); at += 65535)
    stream += Frame(packet++, 5, 2, 2, bomb.substr(at, 65535), uint32_t(bomb.size()));
  for (uint32_t i = 0; i < 1000; i++) stream += Frame(255, 2, 3, 1000 + i, "late reply", 10);
  for (uint32_t i = 0; i < 32; i++) stream += Frame(255, 3, 2, 5000 + i, std::string(65535, 'p'), 1u << 26);

  int64_t growth = 0;
  int pending = 0, replies = 0;
  int64_t pendingBytes = 0;
  for (auto _ : state) {
    KDGatewayConnection connection([](const char*) { return CStr(); });
    const int64_t before = ResidentBytes();
    for (size_t at = 0; at < stream.size(); at += 16384) {
      const size_t n = std::min<size_t>(16384, stream.size() - at);
      connection.OnReceiveData(stream.data() + at, int(n));
    }
    growth = std::max<int64_t>(growth, ResidentBytes() - before);
    pending = connection.PendingCount();
    pendingBytes = connection.PendingBytes();
    replies = connection.ReplyCount();
  }
  state.counters["rss_growth_mb"] = double(growth) / (1 << 20);
  state.counters["pending"] = pending;
  state.counters["pending_mb"] = double(pendingBytes) / (1 << 20);
  state.counters["replies"] = replies;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_RelayHostileStream)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace relay_bench

namespace service_bench {

namespace {

using namespace benchwrk;

constexpr int kNobody = 65534;

// The program in its service role on a free port, every folder under a root of its own;
// ended with SIGTERM (SIGKILL when it does not stop) and its root removed.
class ServiceProcess {
 public:
  ServiceProcess()
      : root_(std::filesystem::temp_directory_path() / ("kd-service-bench-" + std::to_string(getpid()))),
        port_(FreePort()) {
    std::filesystem::create_directories(root_);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("KESTRELDISK_ROOT", root_.c_str(), 1);
      FILE* out = freopen((root_ / "service.log").c_str(), "w", stderr);
      (void)out;
      const std::string port = "--servicePort=" + std::to_string(port_);
      execl(KD_SERVICE_PROGRAM, KD_SERVICE_PROGRAM, "--service", port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); i++) usleep(50000);
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int i = 0;
      while (waitpid(pid_, nullptr, WNOHANG) != pid_ && i++ < 100) usleep(100000);
      if (i > 100) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  bool Running() const { return pid_ > 0 && Accepts(port_); }
  int Port() const { return port_; }
  // A path of the service's, under its root.
  std::string UnderRoot(const char* path) const { return root_.string() + path; }

 private:
  std::filesystem::path root_;
  int port_;
  pid_t pid_ = -1;
};

// Sends one call through the transport; false on any failure.
bool Call(KXRHTTPTransport& transport, KXRMethodCall& call, KXRMethodResponse& response) {
  call.EndParams();
  try {
    transport.Send(call, response, 30);
    return true;
  } catch (const KDException&) {
    return false;
  }
}

// An administrator's monitor: greets, retains the manager and polls "GetEvents" with its
// handle every 100 ms until stopped; keeps each poll's time.
class Poller {
 public:
  explicit Poller(int port) : transport_("127.0.0.1", port, KXRTransport::kServicePath) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Poller() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  void Report(benchmark::State& state) {
    Stop();
    std::sort(micros_.begin(), micros_.end());
    const auto at = [&](double q) { return micros_.empty() ? 0.0 : micros_[size_t(q * double(micros_.size() - 1))]; };
    state.counters["polls"] = double(micros_.size());
    state.counters["poll_failures"] = failures_;
    state.counters["poll_p50_us"] = at(0.5);
    state.counters["poll_p99_us"] = at(0.99);
    state.counters["poll_max_us"] = at(1.0);
  }

 private:
  void Loop() {
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", KDServiceProxy::kMajorVersion);
    hello.AddParam("minor", KDServiceProxy::kMinorVersion);
    KXRMethodResponse greeted, retained;
    KXRMethodCall retain("ManagerRetain");
    if (!Call(transport_, hello, greeted) || !Call(transport_, retain, retained)) {
      failures_++;
      return;
    }
    const int handle = retained.GetIntParam("objectHandle");
    while (!stop_.load()) {
      KXRMethodCall poll("GetEvents");
      poll.AddParam("optionalManagerHandle", handle);
      poll.AddParam("lastLoggerModifiedTime", 0LL);
      KXRMethodResponse events;
      const auto start = std::chrono::steady_clock::now();
      if (Call(transport_, poll, events)) {
        micros_.push_back(double(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
      } else {
        failures_++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  KXRHTTPTransport transport_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<double> micros_;  // the poller's thread until Stop
  double failures_ = 0;
};

void BM_ServicePing(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  SetDebugLevel(0);
  const cpu_set_t all = PinTo(serverCore);
  ServiceProcess service;  // the service's threads stay on its core
  PinAll(all);
  if (!service.Running()) {
    state.SkipWithError("the service did not start");
    return;
  }
  endpoint_bench::PingScript script;
  // wrk runs as nobody.
  std::filesystem::permissions(script.Path(), std::filesystem::perms(0644));
  const std::string url = "http://127.0.0.1:" + std::to_string(service.Port()) + "/xmlrpc";
  for (auto _ : state) {
    Poller poller(service.Port());
    const WrkResult r = RunWrk(url, int(state.range(0)), clientCore, script.Path(), kNobody);
    Report(state, r);
    poller.Report(state);
  }
}
BENCHMARK(BM_ServicePing)->Arg(50)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ServiceKeepAliveStarvation(benchmark::State& state) {
  SetDebugLevel(0);
  ServiceProcess service;
  if (!service.Running()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const std::string body =
      "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params></params></methodCall>";
  const std::string request = "POST /xmlrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.Port()) +
                              "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  for (auto _ : state) {
    std::vector<int> fds;
    {
      // Sockets made as nobody are nobody's to the endpoint.
      ScopedFsIdentity nobody(kNobody, kNobody);
      for (int i = 0; i < state.range(0); i++) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(service.Port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
          fds.push_back(fd);
        else
          close(fd);
      }
    }
    for (int fd : fds) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Answered within 2 s: a reply's first bytes have come.
    int served = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<bool> answered(fds.size(), false);
    while (std::chrono::steady_clock::now() < end && served < int(fds.size())) {
      for (size_t i = 0; i < fds.size(); i++) {
        char buffer[4096];
        if (!answered[i] && recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
          answered[i] = true;
          served++;
        }
      }
      usleep(10000);
    }
    KXRHTTPTransport admin("127.0.0.1", service.Port(), KXRTransport::kServicePath);
    KXRMethodCall ping("Ping");
    KXRMethodResponse pong;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Call(admin, ping, pong);
    const double adminMicros =
        double(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    for (int fd : fds) close(fd);
    state.counters["connections"] = double(fds.size());
    state.counters["served"] = served;
    state.counters["starved"] = double(fds.size()) - served;
    state.counters["admin_ping_us"] = ok ? adminMicros : -1;
  }
}
BENCHMARK(BM_ServiceKeepAliveStarvation)->Arg(50)->Arg(51)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Nobody reconnects to the shared Unix-domain socket as fast as it can from four
// processes (python through setpriv) while an administrator makes 40 Pings, each on a
// connection of its own, through the shared socket (argument 0) or the administrators'
// socket (1): failed counts the calls that failed, p50_us, p99_us and max_us their times.
void BM_AdminCallsUnderConnectFlood(benchmark::State& state) {
  SetDebugLevel(0);
  ServiceProcess service;
  if (!service.Running() || geteuid() != 0) {
    state.SkipWithError("needs root and the service");
    return;
  }
  const std::string shared = service.UnderRoot("/var/lib/kestreldisk/service.sock");
  const std::string admin = service.UnderRoot("/var/lib/kestreldisk/service-admin.sock");
  static const char kFlood[] =
      "import os, socket, sys\n"
      "for _ in range(3):\n"
      "    if os.fork() == 0: break\n"
      "while True:\n"
      "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "    try: s.connect(sys.argv[1])\n"
      "    except OSError: pass\n"
      "    s.close()\n";
  const pid_t flood = fork();
  if (flood == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string uid = "--reuid=" + std::to_string(kNobody), gid = "--regid=" + std::to_string(kNobody);
    execlp("setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "/usr/bin/python3", "-c", kFlood,
           shared.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(500000);  // the flood under way
  for (auto _ : state) {
    std::vector<double> micros;
    int failed = 0;
    for (int i = 0; i < 40; i++) {
      KXRHTTPTransport transport(state.range(0) ? admin.c_str() : shared.c_str(), KXRTransport::kServicePath);
      KXRMethodCall ping("Ping");
      KXRMethodResponse pong;
      const auto start = std::chrono::steady_clock::now();
      if (!Call(transport, ping, pong)) failed++;
      micros.push_back(double(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
    }
    std::sort(micros.begin(), micros.end());
    state.counters["failed"] = failed;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
  }
  kill(-flood, SIGKILL);
  waitpid(flood, nullptr, 0);
}
BENCHMARK(BM_AdminCallsUnderConnectFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a listing through the manager proxy

constexpr int kListingEntries = 10000;

// A folder of kListingEntries small files, removed afterwards.
class ListingFolder {
 public:
  ListingFolder() : path_(std::filesystem::temp_directory_path() / ("kd-listing-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
    for (int i = 0; i < kListingEntries; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%05d.txt", i);
      std::ofstream(path_ / name) << "x";
    }
  }
  ~ListingFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The reply's size: the listing as the service writes it.
double ReplyBytes(const DirectoryList& list) {
  KXRMethodResponse response;
  response.AddParam("return", &list);
  response.EndParams();
  return double(response.Text().Length());
}

void BM_ListingInProcess(benchmark::State& state) {
  ListingFolder folder;
  KDEventFanout events;  // no receivers: events go nowhere
  KestrelDiskManager manager(&events, nullptr);
  std::unique_ptr<DirectoryList> list;
  for (auto _ : state) {
    list = manager.GetLocalDirectoryListing(folder.Path().c_str(), true);
    benchmark::DoNotOptimize(list.get());
  }
  state.counters["entries"] = list ? double(list->Count()) : 0;
  state.counters["reply_bytes"] = list ? ReplyBytes(*list) : 0;
}
BENCHMARK(BM_ListingInProcess)->Unit(benchmark::kMillisecond);

void BM_ListingThroughProxy(benchmark::State& state) {
  ListingFolder folder;
  ServiceProcess service;
  if (!service.Running()) {
    state.SkipWithError("the service did not start");
    return;
  }
  KXRTransport::ResetTransport();
  KXRTransport::SetServiceAddress("127.0.0.1", service.Port());
  std::unique_ptr<DirectoryList> list;
  {
    KXRHTTPTransport transport("127.0.0.1", service.Port(), KXRTransport::kServicePath);
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", KDServiceProxy::kMajorVersion);
    hello.AddParam("minor", KDServiceProxy::kMinorVersion);
    KXRMethodResponse greeted;
    if (!Call(transport, hello, greeted)) {
      state.SkipWithError("Hello failed");
      return;
    }
    KDManagerProxy proxy(nullptr);
    try {
      proxy.ManagerRetain();
      for (auto _ : state) {
        list = proxy.GetLocalDirectoryListing(folder.Path().c_str(), true);
        benchmark::DoNotOptimize(list.get());
      }
    } catch (const KDException& e) {
      state.SkipWithError(e.errorDetails.c_str());
    }
  }
  KXRTransport::ResetTransport();
  state.counters["entries"] = list ? double(list->Count()) : 0;
  state.counters["reply_bytes"] = list ? ReplyBytes(*list) : 0;
}
BENCHMARK(BM_ListingThroughProxy)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace service_bench
