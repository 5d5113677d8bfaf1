// kd-test-labels: slow;torture
// Torture runs of two-way folder sync: a sync folder "/Sync" of a format 2.0 disk on
// s3rver behind the fault proxy, and two local trees standing for two computers (each
// with its own state database and caches folder). Each step edits both trees (files
// added, edited, cut short, renamed and deleted; folders added, renamed and deleted; the
// large file edited in its middle; a folder of many small files), then a worker syncs
// one side and is SIGKILLed at a random moment, by time or at a count of storage
// requests (step 0: aimed between an upload and its row). Side A's worker is the service:
// the disk manager of its settings file with the tree as a sync folder, whose sync
// manager runs the syncs; side B's runs one sync job. Each worker takes the change
// notices the other side's runs published, as the service does. Step 1 is scripted: B
// renames a folder while A edits a file below it, B deletes another file that A puts
// back as an older copy, and B syncs first; A's next sync has the upload of the edited
// file refused. Then both sides sync in turn to the end. After that the two trees and
// the online folder hold the same files and folders (each tree is compared with the
// online folder also when the trees still differ); every content either side wrote in
// the step and still held before the syncs is in some file of the converged tree (two
// changes keep both, one as a " - Conflict N" copy); a file deleted on one side is gone
// when the other side left it alone, and back with the other side's bytes when that side
// changed it; no download temporary is left, and no entry renamed aside as
// "<name>-<marker>.<ext>".
//
// KD_TORTURE_SEED and KD_TORTURE_STEPS choose the run (scripts/torture.sh); each failure
// names its seed and step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/KDWebServices.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/remote/BucketFileChangesProxy.h"
#include "service/remote/RemoteChangeQueue.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "sync/manager/SyncManager.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/TempDir.h"
#include "tests/torture/TortureSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCIStepCount = 6;
// The step that follows a script (SideEditor::ScriptedStep) instead of random edits.
constexpr int kScriptedStep = 1;
constexpr char kWorker[] = "SyncTortureWorker.DISABLED_Run";
// Side A's worker: the service.
constexpr char kServiceWorker[] = "SyncTortureWorker.DISABLED_Service";
// The service's clock runs this many times fast: the sync manager's 30 s before its first
// look take 0.3 s, its 5 s between looks 50 ms.
constexpr int kServiceClockFactor = 100;
constexpr int64_t kTimeBase = 1600000000;
// The most sync runs of the two sides, in turn, after a kill before they must agree.
constexpr int kMaxSettleRuns = 6;

void PointHostsAt(int s3Port, const std::string& checkURL) {
  PointS3At(s3Port, S3rverPeer::kXmlNamespace);
  UseOnlineCheckHost(checkURL);
}

BucketManagerStandIn::Factory Format20() { return DiskFactory(Backend::kFormat20S3, true); }

std::string MD5Of(const std::string& bytes) {
  CStr md5;
  MD5Hex(bytes.data(), bytes.size(), md5);
  return md5.c_str();
}

std::string RandomBytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t x = random();
    std::memcpy(&bytes[i], &x, std::min<size_t>(8, size - i));
  }
  return bytes;
}

size_t Below(std::mt19937_64& random, size_t n) { return n == 0 ? 0 : size_t(random() % n); }

bool IsStateFile(const std::string& relative) { return relative.find(".sync.db") != std::string::npos; }
bool IsTemporary(const std::string& relative) { return relative.find(".$$$restoring$$$") != std::string::npos; }

// The files and folders of a local tree as DigestTree gives them, without the state
// database's files and without download temporaries.
TreeDigest SyncedDigest(const std::string& root) {
  TreeDigest digest = DigestTree(root);
  for (auto it = digest.begin(); it != digest.end();)
    it = IsStateFile(it->first) || IsTemporary(it->first) ? digest.erase(it) : std::next(it);
  return digest;
}

std::vector<std::string> Temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& [path, value] : DigestTree(root))
    if (IsTemporary(path)) found.push_back(path);
  return found;
}

// A bucket whose name makes a format 2.0 disk of it, as the service tells formats apart.
std::string NewFormat20Bucket() {
  std::random_device device;
  std::string name = "kd2-";
  for (int i = 0; i < 32; i++) name += "0123456789abcdef"[device() % 16];
  name += "-us";
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  NewS3Request("")->CreateAndSetBucket(name.c_str(), nullptr);
  return name;
}

// One computer's edits of its tree in a step. Every write gets a time of its own within
// the step's range (two sides never write the same time: equal times count as synced).
class SideEditor {
 public:
  SideEditor(std::string root, int side, int step) : root_(std::move(root)), side_(side), step_(step) {}

  static int64_t StepStart(int step) { return kTimeBase + int64_t(step) * 100000; }

  // The course of seed 71007: B renames a top folder (one that holds a file in a folder
  // below it, the deepest such file of the tree both agreed on); A edits that file. B
  // syncs first, so to A the folder is deleted remotely with a change below it. Beside
  // it, B deletes another file that A puts back as an older copy (other bytes, a time
  // before any the sides recorded): to A its remote copy is gone while its local time
  // went back, a change of A's that must go up, not a deletion.
  std::vector<std::string> ScriptedStep(std::mt19937_64& random, const TreeDigest& agreed) {
    std::string file;
    for (const auto& [path, value] : agreed)
      if (value[0] == 'f' && std::count(path.begin(), path.end(), '/') > std::count(file.begin(), file.end(), '/'))
        file = path;
    if (file.empty()) return {"no file in a folder: nothing scripted"};
    const std::string folder = file.substr(0, file.find('/'));
    std::string older;
    for (const auto& [path, value] : agreed)
      if (value[0] == 'f' && path.rfind(folder + "/", 0) != 0 && path != "large.bin" && older.empty()) older = path;
    std::vector<std::string> done;
    if (side_ == 1) {
      const std::string to = Name("m");
      fs::rename(root_ + "/" + folder, root_ + "/" + to);
      done.push_back("rename folder " + folder + " to " + to);
      if (!older.empty()) {
        fs::remove(root_ + "/" + older);
        done.push_back("delete " + older);
      }
      return done;
    }
    std::string bytes = ReadWholeFile(root_ + "/" + file);
    const size_t at = Below(random, bytes.size() + 1);
    const std::string piece = RandomBytes(random, 1 + Below(random, 30000));
    bytes.replace(at, std::min(piece.size(), bytes.size() - at), piece);
    Write(file, bytes);
    done.push_back("edit " + file);
    if (!older.empty()) {
      const std::string path = root_ + "/" + older;
      WriteWholeFile(path, RandomBytes(random, 1 + Below(random, 20000)));
      const int64_t time = kTimeBase - 1000 + step_;
      const struct timeval times[2] = {{time_t(time), 0}, {time_t(time), 0}};
      utimes(path.c_str(), times);
      done.push_back("put back an older copy of " + older);
    }
    return done;
  }

  std::vector<std::string> Edit(std::mt19937_64& random, bool first) {
    Scan();
    std::vector<std::string> done;
    if (first) {
      for (const char* f : {"a", "a/deep", "b", "c"}) fs::create_directories(root_ + "/" + f);
      folders_ = {"", "a", "a/deep", "b", "c"};
      const TortureScale scale = TortureScale::FromEnvironment();
      for (int i = 0; i < scale.smallFiles; i++) NewFile(random, PickFolder(random), Below(random, 20000));
      Write("large.bin", RandomBytes(random, size_t(scale.largeFile)));
      done.push_back("made " + std::to_string(scale.smallFiles) + " small files and large.bin");
      return done;
    }
    const int changes = 2 + int(Below(random, 4));
    for (int c = 0; c < changes; c++) {
      const int what = int(Below(random, 11));
      if (what <= 1 || files_.size() < 4) {
        done.push_back("add " + NewFile(random, PickFolder(random), Below(random, 100000)));
      } else if (what <= 3) {
        const std::string f = PickFile(random);
        std::string bytes = ReadWholeFile(root_ + "/" + f);
        const size_t at = Below(random, bytes.size() + 1);
        const std::string piece = RandomBytes(random, 1 + Below(random, 30000));
        if (random() % 3 == 0 && at < bytes.size())
          bytes.resize(at);
        else  // at the end this appends: every edit changes the bytes
          bytes.replace(at, std::min(piece.size(), bytes.size() - at), piece);
        Write(f, bytes);
        done.push_back("edit " + f);
      } else if (what == 4) {
        const std::string from = PickFile(random);
        const std::string to = Join(PickFolder(random), Name("r"));
        fs::rename(root_ + "/" + from, root_ + "/" + to);
        done.push_back("rename " + from + " to " + to);
        Scan();
      } else if (what == 5) {
        const std::string f = PickFile(random);
        fs::remove(root_ + "/" + f);
        done.push_back("delete " + f);
        Scan();
      } else if (what == 6) {
        const std::string folder = Join(PickFolder(random), Name("n"));
        fs::create_directories(root_ + "/" + folder);
        const int count = random() % 3 ? 3 : 25;  // now and then many small files
        for (int i = 0; i < count; i++) NewFile(random, folder, Below(random, 5000));
        done.push_back("add folder " + folder + " with " + std::to_string(count) + " files");
        Scan();
      } else if (what == 7 && folders_.size() > 2) {
        const std::string from = folders_[1 + Below(random, folders_.size() - 1)];
        const std::string to = Name("m");
        fs::rename(root_ + "/" + from, root_ + "/" + to);
        done.push_back("rename folder " + from + " to " + to);
        Scan();
      } else if (what == 8 && folders_.size() > 4) {
        const std::string gone = folders_[1 + Below(random, folders_.size() - 1)];
        fs::remove_all(root_ + "/" + gone);
        done.push_back("delete folder " + gone);
        Scan();
      } else if (fs::exists(root_ + "/large.bin") && fs::file_size(root_ + "/large.bin") > 65536) {
        std::string bytes = ReadWholeFile(root_ + "/large.bin");
        const size_t at = Below(random, bytes.size() - 65536);
        bytes.replace(at, 65536, RandomBytes(random, 65536));
        Write("large.bin", bytes);
        done.push_back("edit large.bin at " + std::to_string(at));
      }
    }
    return done;
  }

 private:
  static std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  std::string Name(const char* kind) {
    return std::string(kind) + (side_ ? "B" : "A") + std::to_string(step_) + "-" + std::to_string(++serial_);
  }
  void Scan() {
    files_.clear();
    folders_ = {""};
    for (const auto& [path, value] : SyncedDigest(root_)) {
      if (value == "d")
        folders_.push_back(path);
      else if (value[0] == 'f')
        files_.push_back(path);
    }
  }
  std::string PickFolder(std::mt19937_64& random) const { return folders_[Below(random, folders_.size())]; }
  std::string PickFile(std::mt19937_64& random) const { return files_[Below(random, files_.size())]; }
  void Write(const std::string& relative, const std::string& bytes) {
    const std::string path = root_ + "/" + relative;
    WriteWholeFile(path, bytes);
    const int64_t time = StepStart(step_) + side_ * 50000 + ++serial_;
    const struct timeval times[2] = {{time_t(time), 0}, {time_t(time), 0}};
    utimes(path.c_str(), times);
  }
  std::string NewFile(std::mt19937_64& random, const std::string& folder, size_t size) {
    const std::string relative = Join(folder, Name("f"));
    Write(relative, RandomBytes(random, size));
    files_.push_back(relative);
    return relative;
  }

  std::string root_;
  int side_;
  int step_;
  int serial_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

// The contents a side wrote in the step and still holds: md5 -> one of its paths.
std::map<std::string, std::string> WrittenInStep(const std::string& root, int step) {
  std::map<std::string, std::string> written;
  for (const auto& [path, value] : SyncedDigest(root)) {
    if (value[0] != 'f') continue;
    struct stat st {};
    if (stat((root + "/" + path).c_str(), &st) != 0) continue;
    if (st.st_mtime >= SideEditor::StepStart(step) && st.st_mtime < SideEditor::StepStart(step + 1))
      written[value.substr(value.rfind(' ') + 1)] = path;
  }
  return written;
}

// The first difference of one side's tree from the online folder, told as what the step
// did: before is the tree both sides agreed on before it, edited this side's tree after
// its edits, otherEdited the other side's. "" when they agree.
std::string OnlineDifference(const std::string& side, const std::string& otherSide, const TreeDigest& tree,
                             const TreeDigest& online, const TreeDigest& before, const TreeDigest& edited,
                             const TreeDigest& otherEdited) {
  for (const auto& [path, value] : online) {
    const auto here = tree.find(path);
    if (here == tree.end()) {
      if (before.count(path) && !edited.count(path))
        return path + " was deleted (or renamed away) on side " + side + " and stays online";
      return path + " is online but not on side " + side;
    }
    if (here->second != value)
      return path + " differs on side " + side + " (" + here->second + ") from online (" + value + ")";
  }
  for (const auto& [path, value] : tree) {
    if (online.count(path)) continue;
    if (before.count(path) && !otherEdited.count(path))
      return path + " was deleted (or renamed away) on side " + otherSide + " and is gone online, but stays on side " +
             side;
    return path + " is on side " + side + " but not online";
  }
  return "";
}

class SyncTorture : public TortureNetTest {
 protected:
  // The online folder as a fresh computer reads it, in DigestTree's form.
  TreeDigest RemoteDigest(const std::string& bucket) {
    PointHostsAt(proxy_->Port(), check_->BaseURL());
    TestSettings settings;
    BucketManagerStandIn manager(Format20());
    KestrelDiskBase& disk = manager.Start(settings.AddDisk(bucket));
    TreeDigest digest;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& path,
                                                                           const std::string& relative) {
      bool found = false;
      std::unique_ptr<DirectoryList> listing = disk.GetDirectoryListing(path.c_str(), &found);
      if (!listing) return;
      for (const DirectoryEntry* e = listing->First(); e; e = DirectoryList::Next(e)) {
        const std::string name = e->LeafName();
        if (e->isDirectory) {
          digest[relative + name] = "d";
          walk(path + "/" + name, relative + name + "/");
        } else {
          StringSink sink;
          try {
            disk.ReadFile((path + "/" + name).c_str(), StringSink::Write, &sink, false, true, 0);
            digest[relative + name] = "f " + std::to_string(sink.data.size()) + " " + MD5Of(sink.data);
          } catch (const KDException& e) {
            // Listed but not readable: a difference that names its path and the error.
            digest[relative + name] = std::string("unreadable: ") + e.codeString.c_str() + " " + e.errorDetails.c_str();
          }
        }
      }
    };
    walk("/Sync", "");
    manager.Stop();
    return digest;
  }
};

TEST_F(SyncTorture, BothSidesConvergeWithoutLosingWritesThroughRandomKills) {
  const uint64_t seed = EnvNumber("KD_TORTURE_SEED", 20261214);
  const int steps = int(EnvNumber("KD_TORTURE_STEPS", kCIStepCount));
  TempDir work("synctorture");
  const std::string roots[2] = {work.File("A"), work.File("B")};
  const std::string caches[2] = {work.File("cachesA"), work.File("cachesB")};
  // Each computer's folders of the paths layer (its log among them).
  const std::string homes[2] = {work.File("homeA"), work.File("homeB")};
  for (int side = 0; side < 2; side++)
    for (const std::string& folder : {roots[side], caches[side], homes[side]}) fs::create_directories(folder);
  const std::string bucket = NewFormat20Bucket();
  // The service's notification host: an HTTPS server that answers every request 404.
  // Broadcasts reach a server (one that cannot connect marks the whole process offline,
  // and each return online resyncs every folder with its listings dropped) and nothing
  // comes back (the notices between the sides are the notice files).
  HttpStandinOptions notifyOptions;
  notifyOptions.tls = &SharedTestCA();
  HttpStandin notify(notifyOptions);
  const auto worker = [](int side) { return side == 0 ? kServiceWorker : kWorker; };
  const auto env = [&](int side) {
    return std::vector<std::string>{"KESTRELDISK_ROOT=" + homes[side],
                                    "KD_TORTURE_ROOT=" + roots[side],
                                    "KD_TORTURE_CACHES=" + caches[side],
                                    "KD_TORTURE_BUCKET=" + bucket,
                                    "KD_TORTURE_S3PORT=" + std::to_string(proxy_->Port()),
                                    "KD_TORTURE_CHECK=" + check_->BaseURL(),
                                    std::string("KD_TORTURE_SIDE=") + (side ? "B" : "A"),
                                    "KD_TORTURE_NOTICES=" + work.Path(),
                                    "KD_TORTURE_NOTIFY=127.0.0.1:" + std::to_string(notify.Port()),
                                    "KD_TORTURE_CA=" + SharedTestCA().CAFile()};
  };
  KillTally tally{0, 4000, 60};
  std::vector<std::string> failures;
  for (int step = 0; step < steps && failures.empty(); step++) {
    std::mt19937_64 random = StepRandom(seed, step);
    KillPlan plan = RandomKill(random, tally.cleanMilliseconds, tally.cleanRequests);
    if (step == 0) {
      // Between an upload and its row: the data of the second file uploaded is cut, so a
      // row recorded before its upload names a file storage never got.
      plan = KillPlan{};
      plan.kind = KillPlan::kMatch;
      plan.value = 2;
      plan.match = "/FILES/";
    }
    // Step 1 is scripted (ScriptedStep): B renames a folder and syncs first. Later steps
    // kill the service (A) and the sync job (B) in turn.
    const int killedSide = step == 0 ? 0 : step == kScriptedStep ? 1 : 1 - step % 2;
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " (sync, side " +
                              (killedSide ? "B" : "A") + ", " + plan.Describe() + ")";
    const auto fail = [&](const std::string& what) {
      failures.push_back(where + ": " + what + "\n  replay: bash scripts/torture.sh --workload sync --seed " +
                         std::to_string(seed) + " --steps " + std::to_string(step + 1));
    };
    try {
      // Both computers change their trees; step 0 fills A, B starts empty. The trees agreed
      // before (the last step converged).
      const TreeDigest before = SyncedDigest(roots[0]);
      std::string scriptedEdit;  // the file A edits in the scripted step
      for (int side = 0; side < (step == 0 ? 1 : 2); side++) {
        SideEditor editor(roots[side], side, step);
        const std::vector<std::string> lines =
            step == kScriptedStep ? editor.ScriptedStep(random, before) : editor.Edit(random, step == 0);
        for (const std::string& line : lines) {
          std::printf("torture: %s: %c %s\n", where.c_str(), side ? 'B' : 'A', line.c_str());
          if (step == kScriptedStep && side == 0 && line.rfind("edit ", 0) == 0) scriptedEdit = line.substr(5);
        }
      }
      const TreeDigest after[2] = {SyncedDigest(roots[0]), SyncedDigest(roots[1])};
      // The contents each side wrote in the step and still holds: md5 -> "A/<path>" or "B/<path>".
      std::map<std::string, std::string> written;
      for (int side = 0; side < 2; side++)
        for (const auto& [md5, path] : WrittenInStep(roots[side], step))
          written.emplace(md5, (side ? "B/" : "A/") + path);

      RunCountedWorker(worker(killedSide), env(killedSide), plan, *proxy_, tally, where);

      // Both sides sync in turn, the killed one first, until their trees agree (at least
      // once each after the kill).
      bool settled = false;
      for (int run = 0; run < kMaxSettleRuns && !settled; run++) {
        const int side = (killedSide + run) % 2;
        if (run == 1 && !scriptedEdit.empty()) {
          // A's first sync after B's rename, with the upload of the file A edited refused
          // (the pointers of the file and of the folders above it answered 500, so the
          // folder is not made again either): the run also finds that file's folder
          // deleted remotely and must keep it. Its failure reports are expected.
          KillPlan refused;
          std::string rules;
          const auto refuse = [&](const std::string& text) {
            rules += std::string(rules.empty() ? "" : ", ") + R"({"match": ")" + text +
                     R"(", "fault": "status", "code": 500, "times": -1})";
          };
          for (size_t at = 0, end; at < scriptedEdit.size(); at = end + 1) {
            end = std::min(scriptedEdit.find('/', at), scriptedEdit.size());
            const std::string leaf = scriptedEdit.substr(at, end - at);
            const std::string kind = end == scriptedEdit.size() ? "/file/" : "/dir/";
            refuse(kind + leaf + "/");
            refuse(kind + leaf + " ");
          }
          refused.faults = "[" + rules + "]";
          const std::string ended = RunWorker(worker(side), env(side), refused, *proxy_, nullptr, nullptr);
          std::printf("torture: %s: A synced with the upload of %s refused: ended %s\n", where.c_str(),
                      scriptedEdit.c_str(), ended.c_str());
          if (ended != "exit 0" && ended != "exit 1") {
            fail("the sync of side A with an upload refused ended " + ended);
            break;
          }
          continue;
        }
        const std::string ended = RunWorker(worker(side), env(side), KillPlan{}, *proxy_, nullptr, nullptr);
        if (ended != "exit 0") {
          fail(std::string("a clean sync of side ") + (side ? "B" : "A") + " ended " + ended);
          break;
        }
        settled = run >= 1 && DigestDifference(SyncedDigest(roots[0]), SyncedDigest(roots[1])).empty();
      }
      if (!failures.empty()) break;
      // Each tree against the online folder, also when the trees still differ: a file one
      // side deleted that stays online is told as such.
      const TreeDigest trees[2] = {SyncedDigest(roots[0]), SyncedDigest(roots[1])};
      const TreeDigest online = RemoteDigest(bucket);
      std::string onlineDifference;
      for (int side = 0; side < 2 && onlineDifference.empty(); side++)
        onlineDifference = OnlineDifference(side ? "B" : "A", side ? "A" : "B", trees[side], online, before,
                                            after[side], after[1 - side]);
      const TreeDigest& a = trees[0];
      if (!settled) {
        fail("the trees differ after " + std::to_string(kMaxSettleRuns) + " syncs: " + DigestDifference(a, trees[1]) +
             (onlineDifference.empty() ? "" : "; against the online folder: " + onlineDifference));
        break;
      }
      // A file one side no longer holds (deleted, or renamed away) is gone when the other
      // side left it alone or no longer holds it either; it comes back with the other
      // side's bytes when that side changed it. A conflict copy made in the sync may take
      // the freed name for other bytes: that is a new file, not the old one come back.
      for (const auto& [path, value] : before) {
        if (value[0] != 'f') continue;
        for (int side = 0; side < 2; side++) {
          if (after[side].count(path)) continue;
          const auto other = after[1 - side].find(path);
          const auto now = a.find(path);
          if (other == after[1 - side].end() || other->second == value) {
            const bool newConflictCopy =
                now != a.end() && now->second != value && path.find(" - Conflict ") != std::string::npos;
            if (now != a.end() && !newConflictCopy)
              fail(path + " was deleted on one side, left alone on the other, and came back");
          } else if (now == a.end() || now->second != other->second) {
            fail(path + " was deleted on one side and changed on the other, but did not come back as changed");
          }
        }
      }
      if (!onlineDifference.empty()) fail("the online folder differs from the trees: " + onlineDifference);
      std::set<std::string> held;
      for (const auto& [path, value] : a)
        if (value[0] == 'f') held.insert(value.substr(value.rfind(' ') + 1));
      for (const auto& [md5, path] : written)
        if (!held.count(md5)) fail("the content written to " + path + " (" + md5 + ") is in no file");
      for (int side = 0; side < 2; side++)
        for (const std::string& t : Temporaries(roots[side])) fail(std::string("left behind: ") + t);
      // An entry renamed aside as "<name>-<marker>.<ext>" (two pointers of one name).
      static const std::regex aside("(^|/)[^/]*-[0-9a-f]{32}(\\.[^./]*)?$");
      for (const TreeDigest* digest : {&a, &online})
        for (const auto& [path, value] : *digest)
          if (std::regex_search(path, aside)) fail("a duplicate name: " + path + (digest == &a ? "" : " (online)"));
      const long conflicts = std::count_if(
          a.begin(), a.end(), [](const auto& e) { return e.first.find(" - Conflict ") != std::string::npos; });
      std::printf("torture: %s: converged, %zu entries, %ld conflict copies, %zu contents of the step kept\n",
                  where.c_str(), a.size(), conflicts, written.size());
      std::fflush(stdout);
    } catch (...) {
      // A driver that throws names the exception with its seed, step and replay.
      fail("the driver threw " + CurrentExceptionText());
      break;
    }
  }
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::printf("torture: sync, seed %llu, %d steps, %d kills, %zu failures\n", static_cast<unsigned long long>(seed),
              steps, tally.kills, failures.size());
}

class WorkerHost : public SyncJobHost {
 public:
  explicit WorkerHost(std::string cache) : cache_(std::move(cache)) {}
  const std::atomic<bool>& AbortFlag() const override { return abort_; }
  const char* CacheDirectory() const override { return cache_.c_str(); }
  void ResetSyncFolderDatabase(const char* localRoot) override { SyncManager::ResetSyncFolderDatabaseFiles(localRoot); }
  void DeleteSyncDatabaseSideFiles(const char* localRoot) override { SyncManager::DeleteDatabaseSideFiles(localRoot); }
  void SyncFoldersChanged(const char*) override {}
  void Pause(int) override {}

 private:
  std::atomic<bool> abort_{false};
  std::string cache_;
};

// The change notices between the two computers: each side's flushes of changed folders
// are appended to its file as they are published (a killed process published what its
// flushes had published), and a side takes the other's notices since it last looked.
class NoticeFiles : public IObserver<KestrelStringArray, int> {
 public:
  NoticeFiles(const std::string& folder, const std::string& side, const std::string& other)
      : published_(folder + "/" + side + ".notices"),
        received_(folder + "/" + other + ".notices"),
        taken_(folder + "/" + side + ".taken") {}

  void Notify(int, std::unique_ptr<KestrelStringArray> paths) override {
    std::string lines;
    for (int i = 0; i < paths->Count(); i++) lines += std::string((*paths)[i]->c_str()) + "\n";
    std::FILE* file = std::fopen(published_.c_str(), "a");
    if (!file) return;
    std::fwrite(lines.data(), 1, lines.size(), file);
    std::fclose(file);
  }

  // The folders the other side's notices named since the last call of this side, each
  // once, with the mark of what was taken moved past them.
  std::vector<std::string> Take() {
    const std::string all = fs::exists(received_) ? ReadWholeFile(received_) : std::string();
    const size_t from = fs::exists(taken_) ? size_t(std::stoull("0" + ReadWholeFile(taken_))) : 0;
    const size_t to = all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1;
    std::set<std::string> folders;
    for (size_t at = std::min(from, to); at < to;) {
      const size_t end = all.find('\n', at);
      folders.insert(all.substr(at, end - at));
      at = end + 1;
    }
    taken_at_ = to;
    return {folders.begin(), folders.end()};
  }
  // Called once the taken notices were applied.
  void MarkTaken() { WriteWholeFile(taken_, std::to_string(taken_at_)); }

 private:
  std::string published_, received_, taken_;
  size_t taken_at_ = 0;
};

// The worker: one whole two-way sync of a computer's tree (its own caches folder and
// state database) with "/Sync" of the format 2.0 disk; a run with errors fails.
TEST(SyncTortureWorker, DISABLED_Run) {
  if (*Env("KD_TORTURE_DEBUG")) SetDebugLevel(5);
  PointHostsAt(std::atoi(Env("KD_TORTURE_S3PORT")), Env("KD_TORTURE_CHECK"));
  TestSettings settings(Env("KD_TORTURE_CACHES"));
  BucketConfig& config = settings.AddDisk(Env("KD_TORTURE_BUCKET"));
  BucketManagerStandIn manager(Format20());
  KestrelDiskBase& disk = manager.Start(config);
  // The other computer's changes since this one last ran, as the service applies the
  // change notices it receives: the listings of the folders they name are compared with
  // storage again.
  const std::string side = Env("KD_TORTURE_SIDE");
  NoticeFiles notices(Env("KD_TORTURE_NOTICES"), side, side == "A" ? "B" : "A");
  disk.Directories().FlushObservers().AddObserver(&notices, 0);
  for (const std::string& folder : notices.Take()) {
    try {
      disk.OnRemoteFileChange(
          FileChangeEvent(folder.c_str(), kChangeKindDirectory, kChangeChanged, kChangeSourceRemote));
    } catch (const KDException& e) {
      KD_LOG(3, "The notice of %s: %s", folder.c_str(), e.errorDetails.c_str());
    }
  }
  notices.MarkTaken();
  BackupDirectoryConfig folder;
  folder.directoryName.value = Env("KD_TORTURE_ROOT");
  folder.basePath.value = "/Sync";
  WorkerHost host(settings.CacheFolder());
  {
    QueuedSyncOperation operation(folder, &disk, nullptr, false, 0);
    SyncJob job(operation, host);
    try {
      job.Run();
    } catch (const KDException& e) {
      ADD_FAILURE() << "the run failed: " << e.codeString.c_str() << " " << e.errorDetails.c_str();
    }
    EXPECT_EQ(job.ErrorCount(), 0);
  }
  manager.Stop();  // its last flush publishes too
}

// Whether a sync of the service failed somewhere, from what it reported: "" when not.
std::string SyncFailures(RecordingEvents& log) {
  std::string failures;
  for (const RecordingEvents::Report& r : log.Reports()) {
    const bool failed =
        r.message.rfind("Failed to sync", 0) == 0 || (r.type == kReportError && r.message.rfind("Sync:", 0) == 0);
    if (failed) failures += "\n  " + r.message + ": " + r.details;
  }
  for (const std::string& line : log.Lines())
    if (line.find("Sync: Failed") != std::string::npos || line.find("Sync: Skipping") != std::string::npos)
      failures += "\n  " + line;
  return failures;
}

// Side A as the service runs it: the disk manager of the settings file in
// KESTRELDISK_ROOT (the first run writes it: the disk, its sync folder of the tree and
// the caches folder), on a clock kServiceClockFactor times fast. The other side's
// notices arrive as received notices do (the notice proxy, carried out by the manager's
// Tick, which drops the folders' listings and queues their syncs); the manager is ticked
// until its sync manager has run the full sync of its start and what was queued since,
// and is idle. A sync that reported a failure fails the run.
TEST(SyncTortureWorker, DISABLED_Service) {
  SetDebugLevel(*Env("KD_TORTURE_DEBUG") ? 5 : std::max(DebugLevel(), 3));  // the sync's failures are reported at 3
  PointHostsAt(std::atoi(Env("KD_TORTURE_S3PORT")), Env("KD_TORTURE_CHECK"));
  // No account service: nothing answers there. The notification host is the driver's.
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.webServicesHost = nowhere.c_str();
  hosts.notificationHost = Env("KD_TORTURE_NOTIFY");
  hosts.extraCABundle = Env("KD_TORTURE_CA");
  KestrelHosts::Set(hosts);
  KDWebServices::SetRetryPause([](int) {});
  ScaledClock scaled(kServiceClockFactor);
  // Online from the start, as the service's first check finds it.
  KestrelOnlineCheck::Global().IsOnline(false);
  if (!SettingsFileExists(kServiceSettingsFileName, kSettingsLocationMachine)) {
    TestSettings settings(Env("KD_TORTURE_CACHES"));
    BucketConfig& disk = settings.AddDisk(Env("KD_TORTURE_BUCKET"));
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.value = Env("KD_TORTURE_ROOT");
    folder->basePath.value = "/Sync";
    disk.syncConfig.Append(folder);
    SaveSettingsFile(kServiceSettingsFileName, settings.Root(), 0);
  }
  const std::string side = Env("KD_TORTURE_SIDE");
  NoticeFiles notices(Env("KD_TORTURE_NOTICES"), side, side == "A" ? "B" : "A");
  RecordingManagerEvents sink;
  SetDiskManagerEventsSink(&sink);  // the reports of the syncs
  const auto wall = [] { return GetCurrentTime(); };
  {
    KestrelDiskManager manager(&sink, nullptr, wall);
    UseManagerTestSeams(manager, wall);
    // The seams' disk hook, which also records the disk's notices from its start on (the
    // first flush pass announces what a killed process left unannounced).
    manager.SetBucketManagerHook([wall, &notices](BucketManager& bucket) {
      bucket.SetWallClock(wall);
      bucket.SetDiskHook([wall, &notices](KestrelDiskBase& d) {
        if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&d)) WithoutPauses(s3);
        d.SetArchiveClock(wall);
        d.Directories().FlushObservers().AddObserver(&notices, 0);
      });
    });
    ASSERT_TRUE(manager.LoadConfig(nullptr, false, nullptr));
    manager.Startup();
    ASSERT_EQ(manager.BucketManagerCount(), 1);
    BucketManager* disk = nullptr;
    manager.ForEachBucketManager([&disk](BucketManager& d) { disk = &d; });
    ASSERT_TRUE(disk && disk->Disk() && disk->Sync() && manager.RemoteChangeProxy());
    // The other side's notices in one, as the gateway would hand them on.
    const CStr channel = BucketManager::GetFileChangeChannel(*disk->Config());
    KestrelStringArray received;
    for (const std::string& folder : notices.Take()) received.Add(folder.c_str());
    if (received.Count())
      manager.RemoteChangeProxy()->OnPingwellEvent(BuildFileChangeNotice(channel, received), channel);
    manager.Tick(wall());  // carries them out
    notices.MarkTaken();
    SyncManager& sync = *disk->Sync();
    // Idle three looks in a row: the operation the start queued was taken, and whatever
    // came after it (the notices, the local monitor's events of the run's own changes).
    int idle = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (idle < 3 && std::chrono::steady_clock::now() < until) {
      manager.Tick(wall());
      const bool quiet = manager.RemoteChanges().Pending() == 0 && sync.QueuedCount() == 0 && !sync.IsRunning();
      idle = quiet ? idle + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(idle, 3) << "the sync manager was still busy after three minutes";
    manager.Shutdown();  // its last flush publishes too
  }
  SetDiskManagerEventsSink(nullptr);
  PingwellClientSingleton::ShutdownIfStarted();
  KestrelOnlineCheck::ResetGlobal();
  KDWebServices::SetRetryPause(nullptr);
  const std::string failures = SyncFailures(sink.Log());
  EXPECT_TRUE(failures.empty()) << "the service's syncs reported failures:" << failures;
}

}  // namespace
