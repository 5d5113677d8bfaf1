// The demo's --folder is the caller's: scripts/demo.sh takes a relative path from the
// folder it was run in, and both it and the demo program stop with a message naming a
// folder that is not there (before the script installs or builds anything).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

struct Ended {
  int status = -1;
  std::string output;
};

Ended RunToEnd(const std::vector<std::string>& argv) {
  PeerProcess process;
  process.Launch(argv);
  Ended ended;
  ended.status = process.Wait(120000);
  ended.output = process.Output();
  return ended;
}

TEST(DemoFolderTest, AMissingFolderIsNamedAsTheCallerMeantIt) {
  TempDir dir("demofolder");
  const std::string missing = dir.Path() + "/not-here";
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"the script, a relative path from the caller's folder",
       {"bash", "-c", "cd \"$0\" && exec bash \"$1\" --folder not-here", dir.Path(),
        TestSourceDir() + "/scripts/demo.sh"}},
      {"the script, --folder=",
       {"bash", "-c", "cd \"$0\" && exec bash \"$1\" --folder=not-here", dir.Path(),
        TestSourceDir() + "/scripts/demo.sh"}},
      {"the program", {TestBinaryDir() + "/tools/kd_vault_demo", "--folder", missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = RunToEnd(c.argv);
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.output;
    EXPECT_EQ(WEXITSTATUS(ended.status), 2) << ended.output;
    EXPECT_NE(ended.output.find("no folder at " + missing), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("installing"), std::string::npos) << ended.output;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
