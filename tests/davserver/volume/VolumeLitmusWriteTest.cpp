// The WebDAV conformance suites of litmus (Debian package litmus) that write: copymove
// and locks, run against the volume over a disk of s3rver. Each suite must pass but for
// the deviations listed in docs/webdav-volume.md, which are checked by name so that a new
// failure shows.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/davserver/EchoServer.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/support/TempDir.h"

namespace {

class VolumeLitmusWriteTest : public VolumeDiskTest {
 protected:
  // The names of the suite's tests that did not pass ("FAIL" lines), or a note of why the
  // suite did not run.
  std::set<std::string> RunSuite(const std::string& suite, std::string& output) {
    const std::string program = "/usr/libexec/litmus/" + suite;
    if (access(program.c_str(), X_OK) != 0) {
      output = "litmus is not installed (scripts/install-deps.sh)";
      return {"not installed"};
    }
    TempDir work("litmus");
    int status = 0;
    std::tie(output, status) = RunCommand("cd " + work.Path() + " && " + program +
                                          " --htdocs /usr/share/litmus/htdocs http://" + Host() + "/disk/ 2>&1");
    // " 9. notowner_modify....... FAIL (...)": the name of the test before each FAIL.
    std::set<std::string> failed;
    for (size_t at = output.find(" FAIL ("); at != std::string::npos; at = output.find(" FAIL (", at + 1)) {
      size_t end = at;
      while (end > 0 && output[end - 1] == '.') end--;
      const size_t start = output.rfind(". ", end);
      if (start != std::string::npos) failed.insert(output.substr(start + 2, end - start - 2));
    }
    return failed;
  }
};

TEST_F(VolumeLitmusWriteTest, CopyMovePasses) {
  std::string output;
  EXPECT_EQ(RunSuite("copymove", output), std::set<std::string>{}) << output;
}

// Locks are answered but never recorded: a refresh gets a new token, and nothing is
// refused for a lock, so the tests of refused requests fail (and "copy" then finds its
// locked file deleted by the request that should have been refused).
TEST_F(VolumeLitmusWriteTest, LocksPassesButForTheLocksThatAreNeverEnforced) {
  std::string output;
  const std::set<std::string> neverEnforced = {
      "refresh", "notowner_modify", "notowner_lock", "copy", "cond_put_corrupt_token",
      "indirect_refresh"};
  EXPECT_EQ(RunSuite("locks", output), neverEnforced) << output;
}

}  // namespace
