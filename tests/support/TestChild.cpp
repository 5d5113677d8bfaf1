#include "tests/support/TestChild.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

pid_t StartTestChild(const std::string& testName, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + testName, also = "--gtest_also_run_disabled_tests",
              brief = "--gtest_brief=1";
  std::vector<char*> argv{self.data(), filter.data(), also.data(), brief.data(), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return child;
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
