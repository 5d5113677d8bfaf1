// The WebDAV conformance suites of litmus (Debian package litmus) that write: copymove
// and locks, run against the volume over a disk of s3rver. Each suite must pass whole;
// a failing test is shown by name.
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

// Locks are held: a second lock, a change without the token and a refresh of another
// resource's lock are refused, a refresh keeps the token.
TEST_F(VolumeLitmusWriteTest, LocksPasses) {
  std::string output;
  EXPECT_EQ(RunSuite("locks", output), std::set<std::string>{}) << output;
}

}  // namespace
