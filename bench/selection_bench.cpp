// The job oracle's background count over 100,000 files (100 folders of 1,000, names with
// ten extensions), with and without per-type counting, beside the backup search alone over
// the same tree with a collector that only counts.
// The selection controller over the link beside in process: expanding a folder of 10,000
// subfolders (step 0) and selecting a folder of 250,000 files (step 1); over the link the
// time runs to the last replayed event, and bytes_per_think is what one "backupsel.Think"
// answer carries on average (its events element as the monitor parsed it).
// kd-bench-pair: BM_SelectionOverLink BM_SelectionInProcess
// Run: build-release/bench/bench_selection_bench (items/s = files/s).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "backup/search/BackupDirectorySearch.h"
#include "bench/BenchWrk.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/selection/BackupSelectionProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/selection/BackupJobOracle.h"
#include "service/selection/BackupSelectionController.h"
#include "service/selection/LocalSelectionView.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kFiles = kFolders * kFilesPerFolder;
const char* const kExtensions[] = {".txt", ".jpg", ".JPG", ".pdf", ".mp3", ".c", ".docx", ".png", "", ".tar"};

// The folder tree, made once: empty files, so the walk is what is measured.
class Tree {
 public:
  Tree() {
    const char* dir = std::getenv("TMPDIR");
    top = std::string(dir && *dir ? dir : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-selection";
    for (int d = 0; d < kFolders; d++) {
      const std::string folder = top + "/folder" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; f++)
        std::ofstream(folder + "/file" + std::to_string(f) + kExtensions[f % 10]);
    }
  }
  ~Tree() { fs::remove_all(top); }

  std::string top;
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

std::unique_ptr<BackupJobConfig> TreeJob() {
  auto job = std::make_unique<BackupJobConfig>();
  auto* folder = new BackupDirectoryConfig();
  folder->directoryName.Set(TheTree().top.c_str());
  job->AddBackupDirectory(folder);
  return job;
}

class CountingFinder : public BackupSearchFileFinder {
 public:
  void OnFile(const char*, const KFoundFile& entry, int reason, bool&) override {
    if (reason == kIncluded) {
      files++;
      bytes += entry.fileSize;
    }
  }
  bool OnDirectory(const char*, const KFoundFile&, int, bool&) override { return true; }
  int files = 0;
  int64_t bytes = 0;
};

void BM_BackupSearch(benchmark::State& state) {
  std::unique_ptr<BackupJobConfig> job = TreeJob();
  for (auto _ : state) {
    CountingFinder finder;
    BackupDirectorySearch search(job->backupDirectories.First(), false);
    search.Search(&finder, false, nullptr, false, true, true, true);
    if (finder.files != kFiles) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BackupSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OracleEnumeration(benchmark::State& state) {
  BackupJobOracle oracle(TreeJob());
  const bool countTypes = state.range(0) != 0;
  for (auto _ : state) {
    oracle.StartBackupEnumeration(*oracle.Job().backupDirectories.First(), countTypes);
    while (oracle.BackupEnumerationActive()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    int count = 0;
    int64_t size = 0;
    oracle.GetEnumerationCounts(count, size);
    if (count != kFiles) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_OracleEnumeration)->ArgName("countTypes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the selection controller over the link

constexpr int kSubfolders = 10000;
constexpr int kBigFolderFiles = 250000;

// "wide" with 10,000 empty subfolders, "big" with 250,000 empty files; made once.
class SelectionTree {
 public:
  SelectionTree() {
    const char* dir = std::getenv("TMPDIR");
    top = std::string(dir && *dir ? dir : "/tmp") + "/kd-bench-" + std::to_string(getpid()) + "-selection-link";
    for (int i = 0; i < kSubfolders; i++) fs::create_directories(top + "/wide/folder" + std::to_string(i));
    fs::create_directories(top + "/big");
    for (int i = 0; i < kBigFolderFiles; i++) std::ofstream(top + "/big/file" + std::to_string(i) + ".txt");
  }
  ~SelectionTree() { fs::remove_all(top); }
  std::string Step(int step) const { return top + (step == 0 ? "/wide" : "/big"); }

  std::string top;
};

SelectionTree& TheSelectionTree() {
  static SelectionTree tree;
  return tree;
}

// A view that keeps what it is shown and counts the nodes and files.
class CountingView : public LocalSelectionView {
 public:
  uint32_t AddFolderTreeNode(uint32_t id, uint32_t parent, int kind, const char* name, const char* path,
                             bool placeholder, int state, int type, const char* data) override {
    nodes++;
    return LocalSelectionView::AddFolderTreeNode(id, parent, kind, name, path, placeholder, state, type, data);
  }
  void AddFiles(const KFoundBackupFileList& list) override {
    files += list.Count();
    LocalSelectionView::AddFiles(list);
  }
  uint32_t NodeOfPath(const std::string& path) {
    for (uint32_t id = 1; id < 100000; id++) {
      const SelectionTreeNode* node = FindNode(id);
      if (node && std::string(node->path.View()) == path) return id;
      if (!node && id > uint32_t(nodes) + 1) break;
    }
    return 0;
  }
  int nodes = 0;
  int files = 0;
};

// The measured call of a step: expand the wide folder, or select the big one.
void RunStep(IBackupSelectionController& controller, CountingView& view, int step) {
  const uint32_t node = view.NodeOfPath(TheSelectionTree().Step(step));
  if (step == 0)
    controller.ExpandPlaceholderParent(node);
  else
    controller.OnSelectedNodeChanged(node, true);
}

bool StepDone(const CountingView& view, int step, int nodesBefore) {
  return step == 0 ? view.nodes - nodesBefore >= kSubfolders : view.files >= kBigFolderFiles;
}

void BM_SelectionInProcess(benchmark::State& state) {
  const int step = int(state.range(0));
  const std::string path = TheSelectionTree().Step(step);
  for (auto _ : state) {
    state.PauseTiming();
    auto controller = std::make_unique<BackupSelectionController>();
    CountingView view;
    controller->Init(&view, std::make_unique<BackupJobConfig>(), nullptr, CStr(""));
    controller->ExpandPath(CStr(path.c_str()));
    const int nodesBefore = view.nodes;
    state.ResumeTiming();
    RunStep(*controller, view, step);
    if (!StepDone(view, step, nodesBefore)) state.SkipWithError("the view missed calls");
    state.PauseTiming();
    controller.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectionInProcess)->ArgName("step")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service in process, every folder under a root of its own, its endpoint on a free
// loopback port; the transport points at it and this process has said Hello.
class LinkService {
 public:
  LinkService() : root_(TheSelectionTree().top + "-service") {
    fs::create_directories(root_);
    setenv("KESTRELDISK_ROOT", root_.c_str(), 1);
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.onlineCheckURL = "http://127.0.0.1:9/";  // nothing answers: the service stays offline
    KestrelHosts::Set(hosts);
    KestrelOnlineCheck::ResetGlobal();
    KDService::Options options;
    options.port = benchwrk::FreePort();
    service_ = std::make_unique<KDService>(options, nullptr, [](KestrelDiskManager& manager) {
      manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
      manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    });
    service_->Tick();  // starts the endpoint
    KXRTransport::ResetTransport();
    KXRTransport::SetServiceAddress("127.0.0.1", options.port);
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", KDServiceProxy::kMajorVersion);
    hello.AddParam("minor", KDServiceProxy::kMinorVersion);
    hello.EndParams();
    KXRMethodResponse response;
    KXRTransport::GetTransport()->Send(hello, response, 20);
  }
  ~LinkService() {
    KXRTransport::ResetTransport();
    service_.reset();
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
    unsetenv("KESTRELDISK_ROOT");
    fs::remove_all(root_);
  }

 private:
  std::string root_;
  std::unique_ptr<KDService> service_;
};

// One "backupsel.Think", replayed on view; the bytes of its events.
double ThinkOnce(BackupSelectionProxy& proxy, CountingView& view) {
  KXRMethodCall call("backupsel.Think");
  call.AddParam("objectHandle", proxy.ObjectHandle());
  call.EndParams();
  KXRMethodResponse response;
  KXRTransport::GetTransport()->Send(call, response, 60);
  const KXMLElement* events = response.FindParam("events");
  const double bytes = events && events->children.First() ? double(events->GetSerializedSize()) : 0;
  BackupSelectionProxy::ReplayResponse(response, view);
  return bytes;
}

void BM_SelectionOverLink(benchmark::State& state) {
  const int step = int(state.range(0));
  const std::string path = TheSelectionTree().Step(step);
  double thinks = 0, bytes = 0;
  try {
    LinkService service;
    for (auto _ : state) {
      state.PauseTiming();
      std::unique_ptr<BackupSelectionProxy> proxy = BackupSelectionProxy::Create();
      CountingView view;
      proxy->Init(&view, std::make_unique<BackupJobConfig>(), nullptr, CStr(""));
      proxy->ExpandPath(CStr(path.c_str()));
      while (ThinkOnce(*proxy, view) > 0) {
      }
      const int nodesBefore = view.nodes;
      state.ResumeTiming();
      RunStep(*proxy, view, step);
      while (!StepDone(view, step, nodesBefore)) {
        bytes += ThinkOnce(*proxy, view);
        thinks++;
      }
      state.PauseTiming();
      proxy.reset();
      state.ResumeTiming();
    }
  } catch (const KDException& e) {
    const std::string why = std::string(e.errorDetails.View()) +
                            (e.Inner() ? ": " + std::string(e.Inner()->errorDetails.View()) : std::string());
    state.SkipWithError(why.c_str());
  }
  state.counters["thinks"] = benchmark::Counter(thinks, benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_think"] = thinks > 0 ? bytes / thinks : 0;
}
BENCHMARK(BM_SelectionOverLink)->ArgName("step")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
