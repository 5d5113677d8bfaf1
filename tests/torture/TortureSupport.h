// Shared by the torture runs: a seeded tree that changes between steps (files added,
// edited, renamed and deleted, folders added, renamed and deleted, one large file and
// many small ones), the digests of a tree, and the worker processes a driver starts and
// SIGKILLs at a random moment (after a time, or at a count of storage requests through
// the fault proxy). Used from the test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"

// An environment variable's value, "" when unset; a number, fallback when unset or empty.
const char* Env(const char* name);
uint64_t EnvNumber(const char* name, uint64_t fallback);

// The generator of one step of a run: the same for the same seed and step.
std::mt19937_64 StepRandom(uint64_t seed, int step);

// The size of a torture tree, from KD_TORTURE_SCALE: "ci" (default) or "large".
struct TortureScale {
  int smallFiles;
  int64_t largeFile;
  static TortureScale FromEnvironment();
};

class TortureTree {
 public:
  TortureTree(std::string root, TortureScale scale) : root_(std::move(root)), scale_(scale) {}

  // Step 0 makes the tree; each later step changes it a little, as the generator says.
  // Answers what was done, one line per change.
  std::vector<std::string> Step(int step, std::mt19937_64& random);
  const std::string& Root() const { return root_; }

 private:
  std::string NewFile(int step, std::mt19937_64& random, const std::string& folder, int64_t size);
  void Write(const std::string& relative, const std::string& bytes, int step);
  std::string PickFolder(std::mt19937_64& random) const;
  void Forget(const std::string& relativeFolder);

  std::string root_;
  TortureScale scale_;
  std::vector<std::string> files_;    // relative paths
  std::vector<std::string> folders_;  // relative paths, "" (the root) first
  int serial_ = 0;
};

// Relative path -> "d" for a folder, "f <size> <md5>" for a file, "l <target>" for a link.
using TreeDigest = std::map<std::string, std::string>;
TreeDigest DigestTree(const std::string& root);
// The first difference of two digests ("" when equal).
std::string DigestDifference(const TreeDigest& expected, const TreeDigest& actual);

// A backup vault as the checks reach it: its disk's bucket ("bucket" or "bucket/folder")
// on s3rver at port (the fault proxy's), the caches folder of the computer that backs up
// into it, its GUID, that computer's configuration GUID ("": any, the vault is taken
// over) and the calendar of the engine that opens it after a kill (empty: the system
// clock).
struct TortureVault {
  int port = 0;
  std::string bucket;
  std::string caches;
  std::string guid = kTestVaultGUID;
  std::string configGUID;
  BlockBackupManager::WallClock clock;
};

// The vault of caches opened again as a restarted engine opens it: every chunk its rows
// (of chunks or of blocks) name is stored, whole (the size and, where listed, the MD5
// of its row), but for chunks flagged for deletion. "" when it holds, else what is wrong.
std::string CheckChunkRows(const TortureVault& vault);
// No temporary file (*.tmp, a database set aside as bad) below folder.
std::string CheckNoTemporaryFiles(const std::string& folder);

// The backups seen kept so far, the tree's digest at the step each was made in, and
// those restored once.
struct KeptBackups {
  std::set<int64_t> ids;
  std::map<int64_t, TreeDigest> digests;
  std::set<int64_t> restored;
  int checks = 0;  // calls of CheckRestores: which of the restored ones a sample takes
};
// Storage's newest snapshot holds the completed backups the local database holds; none
// of those seen kept went away unless cleanupRan; each restores from a fresh cache into
// scratch byte for byte as tree was when it was backed up (a backup first seen now is of
// tree as it is now): every one, or with everyOne false those not restored before; with
// againAtMost, of those restored before at most that many, spread over them and moved
// on with each check (a long run's backups pile up). Updates kept. With laterRunStopped (a shutdown stopped a later run
// after its commit, in its snapshot's upload), the local database may hold backups newer than every one of the
// snapshot: they wait for the next snapshot, whose check finds them there.
std::string CheckRestores(const TortureVault& vault, const std::string& tree, bool cleanupRan, KeptBackups& kept,
                          const std::string& scratch, bool everyOne = true, bool laterRunStopped = false,
                          size_t againAtMost = SIZE_MAX);

// How a worker is ended: by time (after milliseconds), at a count of storage requests
// (the request-th is cut before it goes upstream, or with land after it landed) or not
// at all.
struct KillPlan {
  enum Kind { kNone, kTime, kRequests, kMatch } kind = kNone;
  int value = 0;
  bool land = false;
  // kMatch: the value-th request whose request line holds this text is the one cut or
  // landed (a kill aimed at a moment of the work, between a write and its record).
  std::string match;
  // Faults the proxy is given for the run (fault_proxy.py's JSON list); none when empty.
  std::string faults;
  std::string Describe() const;
};

// A plan from the generator, within what a clean run of the same work took.
KillPlan RandomKill(std::mt19937_64& random, int cleanMilliseconds, int cleanRequests);

// Runs the worker test (a DISABLED_ test of this program) with the environment given,
// ended as the plan says. Answers how it ended ("killed", "exit <n>"); requests and
// milliseconds receive what the run took, lastRequests (when given) its last request
// lines, newest last.
std::string RunWorker(const std::string& testName, const std::vector<std::string>& env, const KillPlan& plan,
                      FaultProxy& proxy, int* requests, int* milliseconds,
                      std::vector<std::string>* lastRequests = nullptr);

// A round's kills, and what its last clean run took: the bounds of the next drawn plan.
struct KillTally {
  int kills = 0;
  int cleanMilliseconds;
  int cleanRequests;
};

// Runs the worker as RunWorker does, counts a kill, keeps the figures of a run that ended
// by itself, and prints "torture: <where>: the worker ended <how>".
std::string RunCountedWorker(const std::string& testName, const std::vector<std::string>& env, const KillPlan& plan,
                             FaultProxy& proxy, KillTally& tally, const std::string& where);

// What the exception in flight is, for a failure line: "KDException <code> <details>
// (thrown at <file>:<line>)", "<type>: <what>", or "an exception of an unknown type".
// Called inside a catch block.
std::string CurrentExceptionText();

// A torture fixture's peers (tests/net/support/S3TestSupport.h).
using TortureNetTest = ProxiedS3rverTest;
