// The WebDAV volume over a format 2.0 disk of s3rver (started here, on 127.0.0.1):
// - GET of a 1 MiB file through the volume, measured by wrk (one thread, keep-alive,
//   --latency) at 1 and 10 connections, beside the same size of object fetched from
//   s3rver directly; counters MB/s and those of bench/BenchWrk.h;
// - PROPFIND depth 1 of a folder of 1,000 files, one request per iteration (the first
//   run fills the disk's directory cache); counters entries/s and the answer's bytes.
// - the volume against nginx (Debian's, one worker, sendfile) serving the same bytes from
//   a local folder: GET of a 1 KiB file kept alive at 1, 10 and 64 connections, of a
//   100 MiB file on one connection, and of the 1 KiB file on a new connection per request
//   ("Connection: close", 10 connections); the files were read once through the disk
//   before (in its file cache, as a user's repeated reads are).
// - an administrator's GET of the 1 KiB file (wrk, one connection) alone and while 100
//   connections of another user (nobody, through setpriv: run as root) trickle request
//   bodies with the volume's credentials: the p50 and p99 latencies side by side.
// The volume runs in this process pinned to one core, wrk to another.
// Run: scripts/install-peers.sh build-release, then build-release/bench/bench_webdav_bench
// (KD_BENCH_S3RVER may name s3rver.js elsewhere; KD_HTTP_BENCH_SECONDS, KD_HTTP_BENCH_CORES
// as in bench/BenchWrk.h).
// kd-bench-pair: BM_VolumeGet1MiB BM_S3rverGet1MiB
// kd-bench-pair: BM_VolumeFiles BM_NginxVolumeFiles

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchWrk.h"
#include "davserver/volume/KDServer.h"
#include "foundation/port/KestrelFileOps.h"
#include "net/storage/S3Request.h"
#include "tools/LocalVault.h"

namespace {

using namespace benchwrk;

constexpr int64_t kFileSize = 1 << 20;
constexpr int64_t kSmallSize = 1024;
constexpr int64_t kLargeSize = int64_t(100) << 20;
constexpr int kFolderEntries = 1000;
constexpr char kBucket[] = "webdav-bench";
constexpr char kVault[] = "5d1c0e2b-8a47-4f39-b6e0-webdav-bench";
constexpr char kPassword[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// "kestreldisk:" and the password in Base64, for the other user's requests.
constexpr char kCredentials[] =
    "a2VzdHJlbGRpc2s6MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmYwMDExMjIzMzQ0NTU2Njc3ODg5OWFhYmJjY2RkZWVmZg==";

localvault::Servers& Server() {
  static localvault::Servers servers(std::getenv("KD_BENCH_S3RVER")
                                         ? std::getenv("KD_BENCH_S3RVER")
                                         : "build-release/peers/node_modules/s3rver/bin/s3rver.js");
  return servers;
}

// The files of the volume-against-nginx cases: "small" (1 KiB) and "large" (100 MiB).
const std::vector<std::pair<std::string, std::string>>& Files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"small", std::string(size_t(kSmallSize), 's')}, {"large", std::string(size_t(kLargeSize), 'l')}};
  return files;
}

// The same files in a local folder for nginx ("www"), with nginx's own folder; removed
// at exit.
struct NginxFolder {
  NginxFolder() : path(std::filesystem::temp_directory_path() / ("kd-webdav-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path / "www");
    for (const auto& [name, data] : Files()) std::ofstream(path / "www" / name, std::ios::binary) << data;
  }
  ~NginxFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& LocalFolder() {
  static const NginxFolder folder;
  return folder.path;
}

struct StringSource {
  const std::string* data;
  size_t at = 0;
  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* s = static_cast<StringSource*>(self);
    const size_t n = std::min(size_t(maximum), s->data->size() - s->at);
    memcpy(buffer, s->data->data() + s->at, n);
    s->at += n;
    *count = int(n);
    return true;
  }
};

// The disk with "/big.bin" (1 MiB) and "/many/" (1,000 small files), served by a volume
// at "/bench" on the server core; the same 1 MiB as the object "plain.bin" of the bucket.
class Volume {
 public:
  Volume() : vault_(Server(), kBucket, kVault) {
    const std::string big(size_t(kFileSize), 'x');
    Write("/big.bin", big);
    vault_.Disk().CreateDirectory("/many", 0);
    for (int i = 0; i < kFolderEntries; i++) Write("/many/file" + std::to_string(i) + ".txt", "small file\n");
    // The files nginx serves too, read once so that the disk's cache holds them.
    vault_.Disk().CreateDirectory("/files", 0);
    for (const auto& [name, data] : Files()) {
      Write("/files/" + name, data);
      vault_.Disk().ReadFile(("/files/" + name).c_str(), [](const char*, int, HTTPDataReceivedContext&) {}, nullptr,
                             true, false, 0);
    }
    S3Request plain;
    plain.SetCredentials("S3RVER", "S3RVER");
    plain.SetBucket(kBucket, true);
    StringSource source{&big};
    plain.WriteFile("plain.bin", kFileSize, StringSource::Read, &source, false, "x-amz-acl: public-read\r\n", nullptr);

    int serverCore, clientCore;
    Cores(serverCore, clientCore);
    const cpu_set_t all = PinTo(serverCore);
    server_ = std::make_unique<KDServer>(KDServer::kDefaultLogCapacity);
    server_->SetVerbose(false);
    server_->SetOnlineCheck([] { return true; });
    server_->AddListenSocket("127.0.0.1", 0);
    server_->AddDiskMapping(&vault_.Disk(), "/bench", true);
    server_->SetAccess({nullptr, kPassword});
    server_->Start();
    PinAll(all);
  }
  ~Volume() { server_->Stop(); }

  int Port() const { return server_->ListenPort(0); }

 private:
  void Write(const std::string& path, const std::string& data) {
    StringSource source{&data};
    vault_.Disk().WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, nullptr,
                            nullptr, nullptr, 0, nullptr);
  }

  localvault::Vault vault_;
  std::unique_ptr<KDServer> server_;
};

Volume& TheVolume() {
  static Volume volume;
  return volume;
}

// Skips the case when the storage peer did not start.
bool PeerStarted(benchmark::State& state) {
  if (Server().Error().empty()) return true;
  state.SkipWithError(Server().Error().c_str());
  return false;
}

std::string VolumeURL(const char* path) { return "http://127.0.0.1:" + std::to_string(TheVolume().Port()) + path; }

void ReportBytes(benchmark::State& state, const WrkResult& r) {
  Report(state, r);
  state.counters["MB/s"] = r.requestsPerSecond * double(kFileSize) / 1e6;
}

void BM_VolumeGet1MiB(benchmark::State& state) {
  if (!PeerStarted(state)) return;
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  const std::string url = VolumeURL("/bench/big.bin");
  for (auto _ : state) ReportBytes(state, RunWrk(url, int(state.range(0)), clientCore));
}
BENCHMARK(BM_VolumeGet1MiB)->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_S3rverGet1MiB(benchmark::State& state) {
  if (!PeerStarted(state)) return;
  TheVolume();  // the object
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().S3Port()) + "/" + kBucket + "/plain.bin";
  for (auto _ : state) ReportBytes(state, RunWrk(url, int(state.range(0)), clientCore));
}
BENCHMARK(BM_S3rverGet1MiB)->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_VolumeFiles(benchmark::State& state) {
  if (!PeerStarted(state)) return;
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  const std::string base = VolumeURL("/bench/files");
  MeasureFileCase(state, base, clientCore, LocalFolder().string(), kLargeSize);
}
BENCHMARK(BM_VolumeFiles)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NginxVolumeFiles(benchmark::State& state) {
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  Nginx nginx((LocalFolder() / "www").string(), (LocalFolder() / "nginx").string(), serverCore);
  MeasureFileCase(state, "http://127.0.0.1:" + std::to_string(nginx.Port()), clientCore, LocalFolder().string(),
                  kLargeSize);
}
BENCHMARK(BM_NginxVolumeFiles)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same cases, the volume and nginx measured in turns (CompareFileCase): the ratio
// under the same load.
void BM_VolumeAgainstNginx(benchmark::State& state) {
  if (!PeerStarted(state)) return;
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  const std::string base = VolumeURL("/bench/files");
  Nginx nginx((LocalFolder() / "www").string(), (LocalFolder() / "nginx").string(), serverCore);
  CompareFileCase(state, base, "http://127.0.0.1:" + std::to_string(nginx.Port()), clientCore, LocalFolder().string());
}
BENCHMARK(BM_VolumeAgainstNginx)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The administrator's GET with 0 or 100 slow bodies of another user going on.
void BM_VolumeGetUnderSlowBodies(benchmark::State& state) {
  if (!PeerStarted(state)) return;
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  const int port = TheVolume().Port();
  const int slow = int(state.range(0));
  pid_t helper = -1;
  const std::string output = (LocalFolder() / "slow-bodies.txt").string();
  if (slow > 0) {
    if (geteuid() != 0) {
      state.SkipWithError("needs root to hold the bodies as another user");
      return;
    }
    helper = Spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3",
                    "tests/davserver/volume/slow_bodies.py", std::to_string(port), std::to_string(slow), kCredentials},
                   output);
    bool holding = false;
    for (int i = 0; i < 600 && !holding; i++) {
      std::string text;
      ReadWholeFileBytes(output.c_str(), text);
      holding = text.find("holding") != std::string::npos;
      if (!holding) usleep(50000);
    }
    if (!holding) {
      EndGroup(helper);
      state.SkipWithError("the slow bodies did not start (run from the source folder)");
      return;
    }
  }
  for (auto _ : state) Report(state, RunWrk(VolumeURL("/bench/files/small"), 1, clientCore));
  EndGroup(helper);
}
BENCHMARK(BM_VolumeGetUnderSlowBodies)->Arg(0)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One PROPFIND of depth 1 over a keep-alive connection; answers the bytes of the answer.
size_t PropFind(int fd, int port) {
  const std::string request = "PROPFIND /bench/many/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n";
  if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return 0;
  std::string answer;
  size_t wanted = std::string::npos;
  char buffer[65536];
  while (answer.size() < wanted) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return 0;
    answer.append(buffer, size_t(n));
    const size_t head = answer.find("\r\n\r\n");
    if (wanted == std::string::npos && head != std::string::npos) {
      const size_t at = answer.find("Content-Length: ");
      wanted = head + 4 + (at == std::string::npos ? 0 : std::stoul(answer.substr(at + 16)));
    }
  }
  return answer.size();
}

void BM_VolumePropFindDepth1Of1000(benchmark::State& state) {
  if (!PeerStarted(state)) return;
  const int port = TheVolume().Port();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect to the volume");
    close(fd);
    return;
  }
  size_t bytes = PropFind(fd, port);  // fills the directory cache
  for (auto _ : state) bytes = PropFind(fd, port);
  close(fd);
  if (bytes == 0) state.SkipWithError("PROPFIND failed");
  state.counters["entries/s"] =
      benchmark::Counter(double(kFolderEntries + 1), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_VolumePropFindDepth1Of1000)->Unit(benchmark::kMillisecond);

}  // namespace
