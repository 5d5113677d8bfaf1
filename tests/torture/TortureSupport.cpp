/*
 * Supports tests that change a folder tree at random, back it up in worker processes that may be
 * killed partway, and then check what survived. A seeded generator drives the tree changes and the
 * choice of kill point; the worker runs behind a proxy whose request count can trigger the kill.
 * Afterwards the checks open the vault again, compare its rows with the stored objects, and
 * restore backups to compare them with digests of the tree. Most checks return an empty string for
 * success and a readable reason otherwise. The restore check carries its history from call to call
 * in a KeptBackups, so it has to run while the tree still looks as the newest backup saw it.
 */
#include "tests/torture/TortureSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "backup/engine/RestoreFileList.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestChild.h"

namespace fs = std::filesystem;

// An unset variable and an empty one look the same to the caller, and the result is never null.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The fallback serves only an unset or empty variable. Text without leading digits gives 0 rather
// than the fallback, and "12x" gives 12.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Each step gets a generator that depends on the seed and the step number alone, so a step's
// random stream does not depend on how much the steps before it drew. The seed goes in as two
// halves because seed_seq keeps 32 bits of each value: 0x100000002 becomes the words 2 and 1.
std::mt19937_64 StepRandom(uint64_t seed, int step) {
  std::seed_seq sequence{uint32_t(seed), uint32_t(seed >> 32), uint32_t(step)};
  return std::mt19937_64(sequence);
}

// Only the exact value "large" selects 300 small files and a 40 MiB large file; an unset variable
// or other text gives 40 files and 6 MiB.
TortureScale TortureScale::FromEnvironment() {
  const char* scale = std::getenv("KD_TORTURE_SCALE");
  if (scale && std::string(scale) == "large") return {300, 40 * 1048576};
  return {40, 6 * 1048576};
}

namespace {

// Fills eight bytes per draw, then the tail with one draw per byte. For size 13 the main loop
// writes bytes 0 to 7 and the tail loop starts at 13 & ~7 = 8 and writes 8 to 12.
std::string RandomBytes(std::mt19937_64& random, int64_t size) {
  std::string bytes(size_t(size), '\0');
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t x = random();
    std::memcpy(&bytes[i], &x, 8);
  }
  for (size_t i = bytes.size() & ~size_t(7); i < bytes.size(); i++) bytes[i] = char(random());
  return bytes;
}

// Gives 0 to n - 1. For n of 0 or less it gives 0 and draws nothing from the generator.
int64_t Below(std::mt19937_64& random, int64_t n) { return n <= 0 ? 0 : int64_t(random() % uint64_t(n)); }

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// True only for paths strictly inside the folder. The slash test keeps neighbours with a common
// prefix apart: "a/x" is under "a", while "ab/x" and "a" itself are not.
bool Under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

void TortureTree::Write(const std::string& relative, const std::string& bytes, int step) {
  const std::string path = root_ + "/" + relative;
  WriteWholeFile(path, bytes);
  // Steps follow each other within seconds: each write gets a time of its own.
  const int64_t time = 1600000000 + int64_t(step) * 10000 + ++serial_;
  // Whole seconds, with the microseconds at zero, so two writes differ even where times are kept
  // to the second. With step 2 and serial_ raised to 7 the file gets 1600020007.
  const struct timeval times[2] = {{time_t(time), 0}, {time_t(time), 0}};
  utimes(path.c_str(), times);
}

std::string TortureTree::NewFile(int step, std::mt19937_64& random, const std::string& folder, int64_t size) {
  // Uses serial_ + 1 without raising it, because Write raises it right after: with serial_ at 11
  // in step 3 the file is "f3-12" and its time ends in 30012. The shared counter keeps generated
  // names from colliding.
  const std::string relative = Join(folder, "f" + std::to_string(step) + "-" + std::to_string(serial_ + 1));
  Write(relative, RandomBytes(random, size), step);
  files_.push_back(relative);
  return relative;
}

std::string TortureTree::PickFolder(std::mt19937_64& random) const {
  return folders_[size_t(Below(random, int64_t(folders_.size())))];
}

// Brings both lists in line with the disk once a folder is gone, nested files and folders
// included. A stale entry would make a later edit or rename work on a path that no longer exists.
void TortureTree::Forget(const std::string& folder) {
  files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const std::string& f) { return Under(f, folder); }),
               files_.end());
  folders_.erase(std::remove_if(folders_.begin(), folders_.end(),
                                [&](const std::string& f) { return f == folder || Under(f, folder); }),
                 folders_.end());
}

// Step 0 builds the tree and has to come first, since the later steps pick from files_ and
// folders_. The returned lines describe each change in order, for the test's output.
std::vector<std::string> TortureTree::Step(int step, std::mt19937_64& random) {
  std::vector<std::string> done;
  if (step == 0) {
    fs::create_directories(root_);
    // The empty name stands for the root and stays at index 0: additions go to the end, and the
    // picks for folder renames and deletions start at index 1.
    folders_ = {"", "a", "a/deep", "b", "c"};
    for (const std::string& f : folders_) fs::create_directories(root_ + "/" + f);
    for (int i = 0; i < scale_.smallFiles; i++) NewFile(step, random, PickFolder(random), Below(random, 20000));
    // large.bin is not entered in files_, so the random edits, renames and deletions of small
    // files cannot pick it. The last branch below can therefore rely on it being there.
    Write("large.bin", RandomBytes(random, scale_.largeFile), step);
    done.push_back("made " + std::to_string(scale_.smallFiles) + " small files and large.bin");
    return done;
  }
  // Three to six changes per step.
  const int changes = 3 + int(Below(random, 4));
  for (int c = 0; c < changes; c++) {
    const int what = int(Below(random, 10));
    // Fewer than four files forces an addition whatever was drawn, so the branches below that pick
    // from files_ never face an empty list.
    if (what <= 1 || files_.size() < 4) {
      done.push_back("add " + NewFile(step, random, PickFolder(random), Below(random, 100000)));
    } else if (what <= 3) {
      const std::string f = files_[size_t(Below(random, int64_t(files_.size())))];
      std::string bytes = ReadWholeFile(root_ + "/" + f);
      // The extra 1 lets the position be the very end of the file, and keeps an empty file valid
      // with position 0.
      const int64_t at = Below(random, int64_t(bytes.size()) + 1);
      const std::string piece = RandomBytes(random, 1 + Below(random, 30000));
      // Either overwrites from the position or cuts the file there. An overwrite running past the
      // end makes the file grow: at 90 in a file of 100 bytes, a piece of 30 replaces the last 10
      // and leaves 120. A cut at 0 leaves an empty file.
      if (random() % 2)
        bytes.replace(size_t(at), std::min(piece.size(), bytes.size() - size_t(at)), piece);
      else
        bytes.resize(size_t(at));
      Write(f, bytes, step);
      done.push_back("edit " + f);
    } else if (what == 4) {
      const size_t i = size_t(Below(random, int64_t(files_.size())));
      const std::string to = Join(PickFolder(random), "r" + std::to_string(step) + "-" + std::to_string(++serial_));
      // A rename keeps the file's modification time, unlike the edits, which go through Write.
      fs::rename(root_ + "/" + files_[i], root_ + "/" + to);
      done.push_back("rename " + files_[i] + " to " + to);
      files_[i] = to;
    } else if (what == 5) {
      const size_t i = size_t(Below(random, int64_t(files_.size())));
      fs::remove(root_ + "/" + files_[i]);
      done.push_back("delete " + files_[i]);
      files_.erase(files_.begin() + long(i));
    } else if (what == 6) {
      const std::string folder = Join(PickFolder(random), "n" + std::to_string(step) + "-" + std::to_string(++serial_));
      fs::create_directories(root_ + "/" + folder);
      folders_.push_back(folder);
      for (int i = 0; i < 3; i++) NewFile(step, random, folder, Below(random, 5000));
      done.push_back("add folder " + folder);
    } else if (what == 7 && folders_.size() > 2) {
      // Skips index 0, the root: with five folders the pick is 1 plus 0 to 3. The new place is
      // directly under the root, however deep the folder was.
      const std::string from = folders_[1 + size_t(Below(random, int64_t(folders_.size()) - 1))];
      const std::string to = "m" + std::to_string(step) + "-" + std::to_string(++serial_);
      fs::rename(root_ + "/" + from, root_ + "/" + to);
      // Paths are stored in full, so what lies below the folder has to be rewritten too: moving
      // "a" to "m4-9" turns "a/deep/f0-3" into "m4-9/deep/f0-3".
      for (std::string& f : files_)
        if (Under(f, from)) f = to + f.substr(from.size());
      for (std::string& f : folders_)
        if (f == from || Under(f, from)) f = to + f.substr(from.size());
      done.push_back("rename folder " + from + " to " + to);
    } else if (what == 8 && folders_.size() > 3) {
      const std::string gone = folders_[1 + size_t(Below(random, int64_t(folders_.size()) - 1))];
      fs::remove_all(root_ + "/" + gone);
      Forget(gone);
      done.push_back("delete folder " + gone);
    } else {
      // A piece in the middle of the large file.
      std::string bytes = ReadWholeFile(root_ + "/large.bin");
      // Leaves room for the whole 65536-byte piece, so the file keeps its size. Draws of 7 or 8
      // with too few folders also end up here.
      const int64_t at = Below(random, int64_t(bytes.size()) - 65536);
      bytes.replace(size_t(at), 65536, RandomBytes(random, 65536));
      Write("large.bin", bytes, step);
      done.push_back("edit large.bin at " + std::to_string(at));
    }
  }
  return done;
}

// Maps each relative path to a kind and content: "l" with the link's target, "d", or "f" with size
// and MD5. Times and permissions are not part of it, so trees differing only in those compare
// equal. A missing root gives an empty digest.
TreeDigest DigestTree(const std::string& root) {
  TreeDigest digest;
  if (!fs::exists(root)) return digest;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(e.path(), root).string();
    // Tested before is_directory, which follows links and would report a link to a folder as a
    // folder.
    if (e.is_symlink()) {
      digest[relative] = "l " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      digest[relative] = "d";
    } else {
      const std::string bytes = ReadWholeFile(e.path().string());
      CStr md5;
      MD5Hex(bytes.data(), bytes.size(), md5);
      digest[relative] = "f " + std::to_string(bytes.size()) + " " + md5.c_str();
    }
  }
  return digest;
}

// Reports only the first difference, or an empty string for equal trees. The first pass finds
// missing and changed paths; paths that exist only in the restored tree need the second.
std::string DigestDifference(const TreeDigest& expected, const TreeDigest& actual) {
  for (const auto& [path, value] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) return path + " missing";
    if (it->second != value) return path + ": expected " + value + ", restored " + it->second;
  }
  for (const auto& [path, value] : actual)
    if (!expected.count(path)) return path + " restored but not backed up";
  return "";
}

std::string KillPlan::Describe() const {
  switch (kind) {
    case kTime:
      return "kill after " + std::to_string(value) + " ms";
    case kRequests:
      return "kill at request " + std::to_string(value) + (land ? " (landed)" : " (cut)");
    case kMatch:
      return "kill at request " + std::to_string(value) + " holding \"" + match + "\"" +
             (land ? " (landed)" : " (cut)");
    default:
      return "no kill";
  }
}

// Draws a kill point within the length of the last clean run: a time from 0, or a request counted
// from 1, so 40 clean requests give 1 to 40. The floors of 100 ms and one request keep the ranges
// usable before any clean run was measured. A quick worker may end by itself before its kill time.
KillPlan RandomKill(std::mt19937_64& random, int cleanMilliseconds, int cleanRequests) {
  KillPlan plan;
  if (random() % 2) {
    plan.kind = KillPlan::kTime;
    plan.value = int(Below(random, std::max(cleanMilliseconds, 100)));
  } else {
    plan.kind = KillPlan::kRequests;
    plan.value = 1 + int(Below(random, std::max(cleanRequests, 1)));
    plan.land = random() % 2;
  }
  return plan;
}

namespace {

// Comparing with the "=" included keeps a longer variable name with the same beginning from
// matching. The first match wins.
std::string EnvValueIn(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "";
}

}  // namespace

std::string RunCountedWorker(const std::string& testName, const std::vector<std::string>& env, const KillPlan& plan,
                             FaultProxy& proxy, KillTally& tally, const std::string& where) {
  int requests = 0, ms = 0;
  const std::string ended = RunWorker(testName, env, plan, proxy, &requests, &ms);
  tally.kills += ended == "killed";
  // Only a clean end updates the figures that RandomKill can draw from. Those of a killed run
  // would shrink the range and leave the later part of a backup untested.
  if (ended == "exit 0") {
    tally.cleanMilliseconds = ms;
    tally.cleanRequests = requests;
  }
  std::printf("torture: %s: the worker ended %s\n", where.c_str(), ended.c_str());
  std::fflush(stdout);
  return ended;
}

// Arms the proxy, starts the worker and polls until it ends or its kill point comes. The outputs
// may be null; when the worker does not start they are left untouched. Without a kill plan it
// waits for as long as the worker runs.
std::string RunWorker(const std::string& testName, const std::vector<std::string>& env, const KillPlan& plan,
                      FaultProxy& proxy, int* requests, int* milliseconds, std::vector<std::string>* lastRequests) {
  // Has to come before the faults and limits of this plan are set, so that a previous run's
  // settings do not mix with them.
  proxy.Clear();
  if (!plan.faults.empty()) proxy.Add(plan.faults);
  if (plan.kind == KillPlan::kRequests) proxy.LimitRequests(plan.value, plan.land);
  if (plan.kind == KillPlan::kMatch) proxy.LimitAtMatch(plan.match, plan.value, plan.land);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // A worker's paths layer (its log among them) stays beside its caches, never in the
  // real user folders.
  std::vector<std::string> environment = env;
  const auto has = [&](const char* name) {
    return std::any_of(environment.begin(), environment.end(),
                       [&](const std::string& e) { return e.rfind(std::string(name) + "=", 0) == 0; });
  };
  const std::string caches = EnvValueIn(env, "KD_TORTURE_CACHES");
  // A KESTRELDISK_ROOT given by the caller wins. Otherwise caches at "/x/c" put the worker's root
  // at "/x/c-home", beside the caches rather than inside them.
  if (!has("KESTRELDISK_ROOT") && !caches.empty()) {
    std::filesystem::create_directories(caches + "-home");
    environment.push_back("KESTRELDISK_ROOT=" + caches + "-home");
  }
  const pid_t child = StartTestChild(testName, environment);
  if (child <= 0) return "not started";
  std::string end;
  for (;;) {
    int status = 0;
    // Looked at before the kill condition, so a worker that has already ended is reported with its
    // own end. WNOHANG returns 0 while it still runs. Once this call has reaped the child its pid
    // may be reused, so the loop must leave without a kill.
    if (waitpid(child, &status, WNOHANG) == child) {
      end = DescribeChildEnd(status);
      break;
    }
    // A limit of 0 means no kill by count. For a match the limit is asked of the proxy on each
    // pass, since the request number is not part of the plan.
    int limit = plan.kind == KillPlan::kRequests ? plan.value : 0;
    if (plan.kind == KillPlan::kMatch) limit = proxy.LimitIndex();
    const bool due = (plan.kind == KillPlan::kTime && elapsed() >= plan.value) ||
                     (limit > 0 && int(proxy.Requests().size()) >= limit);
    if (due) {
      kill(child, SIGKILL);
      end = AwaitTestChild(child);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.kind == KillPlan::kTime ? 1 : 2));
  }
  if (milliseconds) *milliseconds = elapsed();
  const std::vector<std::string> seen = proxy.Requests();
  if (requests) *requests = int(seen.size());
  // Keeps at most the last six requests; the minimum stops the start from moving before the first
  // one when fewer were seen.
  if (lastRequests) lastRequests->assign(seen.end() - long(std::min<size_t>(seen.size(), 6)), seen.end());
  proxy.Clear();
  return end;
}

// ---- the checks of a backup vault

namespace {

// The set is sorted, which CheckRestores relies on for std::includes and for the lowest and
// highest id. Text that does not begin with a number makes stoll throw.
std::set<int64_t> Ids(const std::vector<std::string>& values) {
  std::set<int64_t> ids;
  for (const std::string& v : values) ids.insert(std::stoll(v));
  return ids;
}

std::string Text(const std::set<int64_t>& ids) {
  std::string text;
  for (int64_t id : ids) text += (text.empty() ? "" : " ") + std::to_string(id);
  return text;
}

// The vault of the computer of caches, opened again as a restarted engine opens it.
int ReopenLocal(TestVault& local, const TortureVault& vault) {
  // The identity and the clock are set before Reopen, so the opening already works with them. An
  // empty configGUID or a null clock leaves the vault's own setting alone.
  local.SetVaultGUID(vault.guid);
  if (!vault.configGUID.empty()) local.Settings().configGUID.Set(vault.configGUID.c_str());
  if (vault.clock) local.SetWallClock(vault.clock);
  return local.Reopen(kVaultTakeOver);
}

}  // namespace

// Checks one direction only: rows must have their objects, while objects without a row are not
// reported. It gathers all the lacking chunks into one text instead of stopping at the first.
std::string CheckChunkRows(const TortureVault& vault) {
  TestVault local(vault.port, vault.bucket, vault.caches);
  const int opened = ReopenLocal(local, vault);
  if (opened != kVaultReady) return "the vault did not open again (" + std::to_string(opened) + ")";
  std::map<int64_t, ChunkObjectInfo> stored;
  for (const ChunkObjectInfo& chunk : local.Disk().GetChunkList(vault.guid.c_str(), INT_MAX))
    stored[chunk.chunkID] = chunk;
  // A chunk flagged for deletion may go before its rows do (a cleanup deletes the
  // objects first, then the rows); no backup takes its blocks again.
  const std::vector<std::string> chunks = local.Query(
      "select chunkid || ' ' || totalsize || ' ' || coalesce(md5, '') from chunks "
      "where coalesce(deleteflag, 0) = 0");
  // Also covers blocks whose chunk has no row in chunks at all, which the loop over the chunk rows
  // cannot find. A live chunk without its object can thus be listed twice, as "7" and as "7 (named
  // by blocks)".
  const std::set<int64_t> blocks = Ids(local.Query(
      "select distinct chunkid from blocks where chunkid not in (select chunkid from chunks where deleteflag = 1)"));
  std::string lacking;
  for (const std::string& row : chunks) {
    std::istringstream fields(row);
    int64_t id = 0, size = 0;
    std::string md5;
    // A row without an MD5 ends after the size, so md5 stays empty and the MD5 comparison is
    // skipped. It is skipped as well when the listing carries none.
    fields >> id >> size >> md5;
    const auto object = stored.find(id);
    if (object == stored.end()) {
      lacking += " " + std::to_string(id);
    } else if (object->second.size != size) {
      // An upload cut off in the middle can leave the first part of an object behind.
      lacking += " " + std::to_string(id) + " (stored " + std::to_string(object->second.size) + " of " +
                 std::to_string(size) + " bytes)";
    } else if (!md5.empty() && !object->second.md5.IsEmpty() && md5 != object->second.md5.c_str()) {
      lacking += " " + std::to_string(id) + " (stored with MD5 " + object->second.md5.c_str() + ", not " + md5 + ")";
    }
  }
  for (int64_t id : blocks)
    if (!stored.count(id)) lacking += " " + std::to_string(id) + " (named by blocks)";
  BlockBackupManagerTestAccess::CloseDatabase(local.Engine());
  return lacking.empty() ? "" : "chunk rows lack their objects:" + lacking;
}

// Returns the first name that ends in ".tmp" or contains "-bad". Names of four characters or fewer
// pass, so a file called just ".tmp" is not reported. Folder names are tested too, and a missing
// folder makes the iterator throw.
std::string CheckNoTemporaryFiles(const std::string& folder) {
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && (name.compare(name.size() - 4, 4, ".tmp") == 0 || name.find("-bad") != std::string::npos))
      return "temporary file left: " + e.path().string();
  }
  return "";
}

// Compares the completed backups of the local database with those of a vault opened from storage,
// then restores a selection and compares each with the digest recorded for it. kept holds the ids,
// digests and restored marks of earlier checks and must be the same object throughout a test.
std::string CheckRestores(const TortureVault& vault, const std::string& tree, bool cleanupRan, KeptBackups& kept,
                          const std::string& scratch, bool everyOne, bool laterRunStopped, size_t againAtMost) {
  const char* kCompleted = "select backupid from backups where state = 1 and backupjobid <> 0";
  std::set<int64_t> local;
  {
    TestVault computer(vault.port, vault.bucket, vault.caches);
    TortureVault plain = vault;
    plain.clock = nullptr;
    if (ReopenLocal(computer, plain) != kVaultReady) return "the vault did not open again";
    local = Ids(computer.Query(kCompleted));
    BlockBackupManagerTestAccess::CloseDatabase(computer.Engine());
  }
  // Opened without the caches folder, so what it knows of the backups comes from storage, as on a
  // computer that has lost its local database.
  TestVault fresh(vault.port, vault.bucket);
  fresh.SetVaultGUID(vault.guid);
  const int opened = fresh.Reopen(kVaultRestore);
  if (opened != kVaultReady)
    return "the vault did not open from storage (its download progress " + std::to_string(opened) + ")";
  const std::set<int64_t> now = Ids(fresh.Query(kCompleted));
  // Backups of the local database that no snapshot holds yet: only those of a run that
  // the shutdown stopped in its snapshot's upload, newer than all the snapshot holds.
  std::set<int64_t> waiting;
  for (int64_t id : local)
    if (!now.count(id)) waiting.insert(id);
  const bool mayWait = laterRunStopped && (now.empty() || *waiting.begin() > *now.rbegin());
  // Storage may not hold a backup that the local database lacks. With laterRunStopped, local 1 2 3
  // against 1 2 in storage passes, because 3 is newer than both; against 1 3 it fails, because 2
  // is older than 3.
  if (!std::includes(local.begin(), local.end(), now.begin(), now.end()) || (!waiting.empty() && !mayWait))
    return "storage's snapshot holds backups [" + Text(now) + "], the local database [" + Text(local) + "]";
  if (!cleanupRan)
    for (int64_t id : kept.ids)
      if (!now.count(id)) return "backup " + std::to_string(id) + " went without a cleanup";
  // An id seen for the first time gets the digest of the tree as it is now, so the tree must not
  // change between a backup and this check. Ids already known keep their first digest.
  const TreeDigest current = DigestTree(tree);
  for (int64_t id : now)
    if (!kept.digests.count(id)) kept.digests[id] = current;
  // Ids removed by a cleanup drop out here, so the next check does not miss them.
  kept.ids = now;
  // Of the backups restored before: none, all, or every stride-th from an offset that
  // moves on with each check when there are more than againAtMost.
  size_t before = 0;
  for (int64_t id : now) before += kept.restored.count(id);
  size_t stride = 1;
  // Rounds up so that the limit holds: 10 restored before and a limit of 4 give (10 + 3) / 4 = 3.
  // Offset 0 then takes positions 0, 3, 6 and 9, and the next check takes 1, 4 and 7.
  if (before > againAtMost && againAtMost > 0) stride = (before + againAtMost - 1) / againAtMost;
  const size_t offset = size_t(kept.checks++) % stride;
  const bool none = !everyOne || againAtMost == 0;
  size_t index = 0;
  for (int64_t id : now) {
    // A backup not restored before is never skipped. index moves only for those restored before,
    // since the tests to its left end the evaluation first; the stride therefore counts among
    // these alone.
    if (kept.restored.count(id) && (none || index++ % stride != offset)) continue;
    const std::string destination = scratch + "/restored";
    fs::remove_all(destination);
    auto* list = new RestoreFileList;
    list->AddFile(tree.c_str(), (destination + "/tree").c_str(), true, false, int(id), true, 0);
    fresh.Engine().QueueRestore(list);
    // The restore is only queued above, so the log and the restored files may be read only after
    // the engine is idle.
    if (!fresh.AwaitIdle()) return "the restore of backup " + std::to_string(id) + " did not end";
    const std::vector<std::string> summaries = RunSummaries(fresh.Log());
    // Takes the last summary, because the same vault runs all the restores of this loop.
    if (summaries.empty() || summaries.back() != "RESTORE COMPLETE/0") {
      // The lines that say why, for a failure that only a loaded machine shows.
      std::string why;
      int shown = 0;
      for (const RecordingActivityLog::Line& line : fresh.Log().Lines()) {
        if (line.result == "OK" || shown == 4) continue;
        why += "\n  log: " + line.path + ": " + line.result + " " + line.details;
        shown++;
      }
      return "the restore of backup " + std::to_string(id) + " ended " +
             (summaries.empty() ? std::string("without a summary") : summaries.back()) + why;
    }
    const std::string difference = DigestDifference(kept.digests[id], DigestTree(destination + "/tree"));
    if (!difference.empty()) return "backup " + std::to_string(id) + " restored wrong: " + difference;
    const std::vector<std::string> left = Leftovers(destination);
    if (!left.empty()) return "the restore of backup " + std::to_string(id) + " left " + left[0];
    // Marked only after all its checks passed, so a backup that failed is restored again by the
    // next check. A failure also returns before the final removal and leaves the restored files in
    // scratch.
    kept.restored.insert(id);
  }
  fs::remove_all(scratch + "/restored");
  return "";
}

// Call it only from inside a catch block: the bare throw raises the current exception again to
// learn its type, and with none active it ends the process through std::terminate.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const KDException& e) {
    std::string text = std::string("KDException ") + e.codeString.c_str() + " " + e.errorDetails.c_str();
    if (!e.Location().file.IsEmpty())
      text += std::string(" (thrown at ") + e.Location().file.c_str() + ":" + std::to_string(e.Location().line) + ")";
    return text;
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}
