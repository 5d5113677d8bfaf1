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
#include <string>
#include <vector>

#include "tests/net/NetTestSupport.h"
#include "tests/net/S3TestSupport.h"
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

// How a worker is ended: by time (after milliseconds), at a count of storage requests
// (the request-th is cut before it goes upstream, or with land after it landed) or not
// at all.
struct KillPlan {
  enum Kind { kNone, kTime, kRequests } kind = kNone;
  int value = 0;
  bool land = false;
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

// A torture fixture's peers: the fault proxy in front of the shared s3rver, and the
// stand-in that answers the workers' online check, started once per program.
class TortureNetTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    check_ = std::make_unique<HttpStandin>();
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    check_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    check_->SetCheckAnswer("OK");
    proxy_->Clear();
  }

  static inline std::unique_ptr<HttpStandin> check_;
  static inline std::unique_ptr<FaultProxy> proxy_;
};
