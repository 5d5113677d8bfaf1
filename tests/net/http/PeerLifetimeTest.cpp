// The peers a test program starts (s3rver, the HTTP(S) stand-in, the fault proxy and the
// service stand-ins) never outlive it: not when it exits with peers still running, not
// when it is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/PingwellStandin.h"
#include "tests/support/S3rverPeer.h"
#include "tests/support/ServiceStandin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestChild.h"

namespace {

constexpr char kPeersTest[] = "PeerLifetimeTest.DISABLED_StartsEveryKindOfPeer";

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<pid_t> ReadPids(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::string Join(const std::vector<pid_t>& pids) {
  std::ostringstream out;
  for (pid_t pid : pids) out << pid << "\n";
  return out.str();
}

// Where the child's exit handler reports, and the pids it checks.
std::string g_exitReport;
std::vector<pid_t> g_peerPids;
// The child's peers that are never deleted.
std::vector<const void*>* g_kept = new std::vector<const void*>;

// Runs after the peers' own exit handler (registered before it): the peers must be
// stopped and reaped by then.
void ReportPeersAtExit() {
  int running = 0;
  for (pid_t pid : g_peerPids) running += kill(pid, 0) == 0 ? 1 : 0;
  WriteWholeFile(g_exitReport, "running " + std::to_string(running) + "\n");
}

class PeerLifetimeTest : public ::testing::Test {
 protected:
  // Runs the child until it has written its peers' pids; answers them.
  std::vector<pid_t> StartChild(bool hold) {
    std::vector<std::string> env = {"KD_PEER_PIDS=" + dir_.File("pids"), "KD_PEER_EXIT=" + dir_.File("exit")};
    if (hold) env.push_back("KD_PEER_HOLD=1");
    child_ = StartTestChild(kPeersTest, env);
    EXPECT_GT(child_, 0);
    // Making the test CA and starting five peers takes seconds under the sanitizers.
    for (int i = 0; i < 1200 && access(dir_.File("pids").c_str(), R_OK) != 0 && !Ended(child_); i++) usleep(100000);
    peers_ = ReadPids(dir_.File("pids"));
    return peers_;
  }

  // A peer that survived a failed check is not left behind either.
  void TearDown() override {
    for (pid_t pid : peers_)
      if (!Ended(pid)) kill(-pid, SIGKILL);
    if (child_ > 0 && !Ended(child_)) kill(child_, SIGKILL);
  }

  TempDir dir_{"peerlife"};
  pid_t child_ = -1;
  std::vector<pid_t> peers_;
};

// Started in the child only: one peer of each kind, s3rver a static and the others made
// with new and never deleted (as process-wide peers are); then it exits, or with
// KD_PEER_HOLD waits to be killed.
TEST_F(PeerLifetimeTest, DISABLED_StartsEveryKindOfPeer) {
  const char* pidsFile = std::getenv("KD_PEER_PIDS");
  const char* exitFile = std::getenv("KD_PEER_EXIT");
  ASSERT_TRUE(pidsFile && exitFile);
  g_exitReport = exitFile;
  std::atexit(ReportPeersAtExit);

  static const TestCA ca;
  static const S3rverPeer s3;
  g_kept->push_back(new FaultProxy(s3.Port()));
  g_kept->push_back(new HttpStandin);
  g_kept->push_back(new ServiceStandin("cf_standin.py", ca, {"--account", "user:key"}));
  g_kept->push_back(new PingwellStandin(ca, "client-key", 300));

  g_peerPids = RunningPeerPids();
  ASSERT_EQ(g_peerPids.size(), 5u);
  WriteWholeFile(std::string(pidsFile) + ".new", Join(g_peerPids));
  ASSERT_EQ(std::rename((std::string(pidsFile) + ".new").c_str(), pidsFile), 0);
  if (std::getenv("KD_PEER_HOLD"))
    for (;;) pause();
}

// Started in the child only: writes the value of KD_CHILD_PROBE it sees to KD_CHILD_OUT.
TEST_F(PeerLifetimeTest, DISABLED_WritesTheProbe) {
  const char* out = std::getenv("KD_CHILD_OUT");
  const char* probe = std::getenv("KD_CHILD_PROBE");
  ASSERT_TRUE(out);
  WriteWholeFile(out, probe ? probe : "<none>");
}

// A child's extra variables replace this process's of the same names.
TEST_F(PeerLifetimeTest, AChildSeesItsOwnValueOfAVariableTheParentAlsoHas) {
  setenv("KD_CHILD_PROBE", "parent", 1);
  child_ = StartTestChild("PeerLifetimeTest.DISABLED_WritesTheProbe",
                          {"KD_CHILD_PROBE=child", "KD_CHILD_OUT=" + dir_.File("probe")});
  unsetenv("KD_CHILD_PROBE");
  ASSERT_GT(child_, 0);
  EXPECT_EQ(AwaitTestChild(child_), "exit 0");
  child_ = -1;
  EXPECT_EQ(ReadWholeFile(dir_.File("probe")), "child");
}

TEST_F(PeerLifetimeTest, PeersEndWithAProgramThatExits) {
  const std::vector<pid_t> peers = StartChild(false);
  ASSERT_EQ(peers.size(), 5u) << "the child did not start its peers";
  EXPECT_EQ(AwaitTestChild(child_), "exit 0");
  child_ = -1;
  EXPECT_EQ(ReadWholeFile(dir_.File("exit")), "running 0\n");
  for (pid_t pid : peers) EXPECT_TRUE(Ended(pid)) << pid;
}

TEST_F(PeerLifetimeTest, PeersEndWithAKilledProgram) {
  const std::vector<pid_t> peers = StartChild(true);
  ASSERT_EQ(peers.size(), 5u) << "the child did not start its peers";
  for (pid_t pid : peers) EXPECT_FALSE(Ended(pid)) << pid;
  kill(child_, SIGKILL);
  EXPECT_EQ(AwaitTestChild(child_), "killed");
  child_ = -1;
  Eventually([&] { return std::all_of(peers.begin(), peers.end(), Ended); });
  for (pid_t pid : peers) EXPECT_TRUE(Ended(pid)) << pid;
}

}  // namespace
