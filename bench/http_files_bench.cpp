// The embedded HTTP server against nginx serving files of a folder: GET of a 1 KiB file
// on keep-alive connections at 1, 10 and 64 connections, GET of a 100 MiB file on one
// connection, and GET of the 1 KiB file on a new connection per request ("Connection:
// close", 10 connections), all measured by wrk (one thread, --latency). Our server is a
// DAVServer whose GET reads the named file of the folder (pread into a buffer the size of
// the read, sent after the head) and that looks up each connection's peer as the volume
// does; nginx (one worker, sendfile on) serves the same folder.
// Both run pinned to one core, wrk to another, as in bench/BenchWrk.h. The reported time
// is the time per request, so the pair ratio is nginx's rate over ours; counters as in
// bench/BenchWrk.h, and MB_per_s for the 100 MiB file.
//
// KD_HTTP_BENCH_SECONDS (default 30) sets each run's length, KD_HTTP_BENCH_CORES
// (default "6,7") the server's and wrk's cores.
// kd-bench-pair: BM_DAVServerFiles BM_NginxFiles

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchWrk.h"
#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"

namespace {

using namespace benchwrk;

constexpr int64_t kLargeSize = int64_t(100) << 20;
constexpr size_t kPiece = size_t(1) << 20;

// The folder both servers serve: "small" (1 KiB) and "large" (100 MiB); removed at exit.
struct BenchFolder {
  BenchFolder() : path(std::filesystem::temp_directory_path() / ("kd-http-files-bench-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(path / "www");
    std::ofstream(path / "www" / "small") << std::string(1024, 's');
    std::ofstream large(path / "www" / "large");
    const std::string block(kPiece, 'l');
    for (int64_t n = 0; n < kLargeSize; n += int64_t(kPiece)) large << block;
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& Folder() {
  static const BenchFolder folder;
  return folder.path;
}

class FileClient : public DAVClient {
 public:
  void OnGet() override {
    const std::string path = (Folder() / "www").string() + Path();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      SendTextResponse(404, "Not found");
      return;
    }
    const size_t first = size_t(std::min<int64_t>(st.st_size, int64_t(kPiece)));
    std::unique_ptr<char[]> buffer(new char[first]);
    const ssize_t got = first ? pread(fd, buffer.get(), first, 0) : 0;
    if (got != ssize_t(first)) {
      close(fd);
      SendTextResponse(500, "Read failed");
      return;
    }
    if (int64_t(first) == st.st_size) {
      SendResponse(200, "application/octet-stream", buffer.get(), int64_t(first));
    } else {
      SendResponse(200, "application/octet-stream", nullptr, st.st_size);
      WriteText(buffer.get(), int(first));
      for (int64_t at = int64_t(first); at < st.st_size;) {
        const ssize_t n = pread(fd, buffer.get(), first, at);
        if (n <= 0) break;
        WriteText(buffer.get(), int(n));
        at += n;
      }
    }
    close(fd);
  }
};

class FileServer : public DAVServer {
 public:
  // Each connection's peer is looked up, as the volume and the service's endpoint do.
  FileServer() {
    SetVerbose(false);
    SetIdentifyPeers(true);
  }
  DAVClient* NewClient() override { return new FileClient(); }
};

// The cases: 0-2 the small file kept alive at 1, 10, 64 connections; 3 the large file on
// one connection; 4 the small file on a new connection per request.
void Measure(benchmark::State& state, int port, int core) {
  MeasureFileCase(state, "http://127.0.0.1:" + std::to_string(port), core, Folder().string(), kLargeSize);
}

void BM_DAVServerFiles(benchmark::State& state) {
  Folder();
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  // The event loop and the workers it starts inherit this thread's core.
  const cpu_set_t all = PinTo(serverCore);
  FileServer server;
  server.AddListenSocket("127.0.0.1", 0);
  server.Start();
  PinAll(all);
  Measure(state, server.ListenPort(0), clientCore);
  server.Stop();
}
BENCHMARK(BM_DAVServerFiles)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NginxFiles(benchmark::State& state) {
  Folder();
  int serverCore, clientCore;
  Cores(serverCore, clientCore);
  Nginx nginx((Folder() / "www").string(), (Folder() / "nginx").string(), serverCore);
  Measure(state, nginx.Port(), clientCore);
}
BENCHMARK(BM_NginxFiles)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
