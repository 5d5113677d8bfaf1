#include "tests/support/TestChild.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/TempDir.h"

extern char** environ;

namespace {

// The children's temporary folders (their TMPDIR): a child killed on purpose cannot remove
// its own, so this process removes them all when it ends.
const std::string& ChildrenTempFolder() {
  static const TempDir folder("kdchildren");
  return folder.Path();
}

bool IsTmpDir(const std::string& entry) { return entry.rfind("TMPDIR=", 0) == 0; }

// True when extraEnv sets the variable of the "NAME=value" entry.
bool SetIn(const std::vector<std::string>& extraEnv, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=') + 1);
  return std::any_of(extraEnv.begin(), extraEnv.end(),
                     [&](const std::string& extra) { return extra.rfind(name, 0) == 0; });
}

pid_t StartChild(const std::string& testName, const std::vector<std::string>& extraEnv, bool ownMounts) {
  std::vector<std::string> env;
  const bool ownTmpDir = std::any_of(extraEnv.begin(), extraEnv.end(), IsTmpDir);
  // The extra variables take the place of this process's of the same names.
  for (char** e = environ; *e; e++)
    if (!IsTmpDir(*e) && !SetIn(extraEnv, *e)) env.emplace_back(*e);
  if (!ownTmpDir) env.push_back("TMPDIR=" + ChildrenTempFolder());
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + testName, also = "--gtest_also_run_disabled_tests",
              brief = "--gtest_brief=1";
  std::vector<char*> argv{self.data(), filter.data(), also.data(), brief.data(), nullptr};
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // The child dies with this program, as its peers die with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    // Its mounts propagate nowhere: the namespace, and what is mounted in it, ends with it.
    if (ownMounts && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      _exit(125);
    execve(self.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

}  // namespace

pid_t StartTestChild(const std::string& testName, const std::vector<std::string>& extraEnv) {
  return StartChild(testName, extraEnv, false);
}

pid_t StartTestChildWithOwnMounts(const std::string& testName, const std::vector<std::string>& extraEnv) {
  return StartChild(testName, extraEnv, true);
}

std::string DescribeChildEnd(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? "killed" : "signal";
  return "exit " + std::to_string(WEXITSTATUS(status));
}

std::string AwaitTestChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "not a child";
  return DescribeChildEnd(status);
}
