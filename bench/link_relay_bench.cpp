// The relay connection. Round trips of 1 KiB and 200 KB through the relay stand-in
// (tests/standins/relay_standin.py over HTTPS, started here with a certificate made by
// the openssl tool) to its echo party, which answers with the same contents: time per
// round trip. And what a hostile stream costs the connection: a frame claiming 4 GiB, a
// zlib stream inflating to 1 GiB, 1000 replies nobody waits for and 32 partial messages
// that never end (2 MiB, kept: they are within the caps), fed to the parser; counters
// rss_growth_mb (resident memory after the feed less before it), pending, pending_mb and
// replies (what the connection still holds).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "link/relay/KDGatewayConnection.h"
#include "net/KestrelHosts.h"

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
      // A process group of its own lets the destructor kill the script together with anything it
      // spawned.
      setpgid(0, 0);
      // Covers a benchmark that dies without running the destructor, which would otherwise leave
      // the script running.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      close(out[0]);
      const std::string script = std::string(KD_SOURCE_DIR) + "/tests/standins/relay_standin.py";
      execlp("python3", "python3", script.c_str(), "--ticket", "bench", "--cert", cert.c_str(), "--key", key.c_str(),
             static_cast<char*>(nullptr));
      // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers copied
      // from the parent, and the closed pipe then ends the parent's read.
      _exit(127);
    }
    // While the parent held this write end, fgets would never see end of file if the child died
    // before printing its port.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "listening on 127.0.0.1:%d", &port_) == 1) break;
    }
    if (f) std::fclose(f);
    // Starting from the current settings changes the CA bundle alone and keeps the other fields.
    KestrelHostSettings settings = KestrelHosts::Get();
    settings.extraCABundle = cert.c_str();
    KestrelHosts::Set(settings);
  }
  ~Relay() {
    // Without a child pid_ is -1, and negating it would send the signal to process 1.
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
  // Declared before the connection, so it is destroyed after it.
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
  // The contents travel out and back, so an iteration at 1024 counts as 2048 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
  connection.Stop();
}
// Real time, because the work of the relay process does not show in this process's CPU time.
BENCHMARK(BM_RelayRoundTrip)->Arg(1024)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The total is passed separately from the contents, so a frame can claim more than it carries. The
// fragment length is 16 bits, which limits contents to 65535 bytes.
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

// Feeds the zeros in pieces of up to 1 MiB, so 1 GiB takes 1024 passes without ever being held in
// memory. Z_FINISH goes with the last piece only, and the inner loop repeats while the output
// buffer comes back full.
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

// The second field of statm is the resident size in pages, hence the multiplication. An unreadable
// file gives 0.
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
  // The fragments share message id 2 and count up from packet 1. The counter is 8 bits, so it
  // would wrap after 255 fragments, about 16.7 MB of compressed data.
  for (size_t at = 0; at < bomb.size(); at += 65535)
    stream += Frame(packet++, 5, 2, 2, bomb.substr(at, 65535), uint32_t(bomb.size()));
  for (uint32_t i = 0; i < 1000; i++) stream += Frame(255, 2, 3, 1000 + i, "late reply", 10);
  // Each message has its own id and delivers 65535 bytes of a claimed 64 MiB, so none can
  // complete.
  for (uint32_t i = 0; i < 32; i++) stream += Frame(255, 3, 2, 5000 + i, std::string(65535, 'p'), 1u << 26);

  int64_t growth = 0;
  int pending = 0, replies = 0;
  int64_t pendingBytes = 0;
  for (auto _ : state) {
    // A new connection per iteration starts the counts afresh. Connect is not called; the bytes go
    // straight to OnReceiveData.
    KDGatewayConnection connection([](const char*) { return CStr(); });
    const int64_t before = ResidentBytes();
    // Pieces of 16 KiB split the large frames across calls, so the parser must carry partial
    // frames over.
    for (size_t at = 0; at < stream.size(); at += 16384) {
      const size_t n = std::min<size_t>(16384, stream.size() - at);
      connection.OnReceiveData(stream.data() + at, int(n));
    }
    // The largest growth is kept, since later iterations may reuse memory the allocator already
    // holds and show less. It is read while the connection still exists, so what it retains is
    // included.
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
