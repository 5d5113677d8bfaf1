// scripts/install-deps.sh with stand-ins of dpkg-query (nothing installed), apt-get,
// sudo and systemctl first on PATH, and its policy-rc.d and /run/systemd below a
// throwaway root: the demo's set holds none of the tests' daemons; where those are
// installed, a policy-rc.d refuses every start while apt runs and is gone afterwards
// (one that was there stays as it was), and their units are disabled for boot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

void WriteTool(const std::string& path, const std::string& body) {
  WriteWholeFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST(InstallDepsTest, OnlyTheDemosPackagesForTheDemoAndNoDaemonStartsForTheTests) {
  const struct {
    const char* purpose;
    bool policyThere;  // the computer has a policy-rc.d of its own
    bool daemons;      // nginx, tinyproxy and dante-server are installed
  } cases[] = {{"demo", false, false}, {"all", false, true}, {"all", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.purpose) + (c.policyThere ? ", a policy there" : ""));
    TempDir dir("installdeps");
    const std::string bin = dir.File("bin"), root = dir.File("root"), calls = dir.File("calls");
    fs::create_directories(bin);
    fs::create_directories(root + "/usr/sbin");
    fs::create_directories(root + "/run/systemd/system");
    const std::string policy = root + "/usr/sbin/policy-rc.d";
    if (c.policyThere) WriteTool(policy, "exit 0\n");
    WriteTool(bin + "/dpkg-query", "exit 1\n");
    WriteTool(bin + "/sudo", "exec \"$@\"\n");
    WriteTool(bin + "/systemctl", "echo \"systemctl $*\" >> '" + calls + "'\n");
    // During the installation: what the policy answers a start of nginx.
    WriteTool(bin + "/apt-get", "echo \"apt-get $*\" >> '" + calls +
                                    "'\n"
                                    "if [ \"$1\" = install ]; then\n"
                                    "  if [ -x '" +
                                    policy + "' ]; then '" + policy + "' nginx.service start; echo \"policy $?\" >> '" +
                                    calls + "'; else echo 'no policy' >> '" + calls +
                                    "'; fi\n"
                                    "fi\n");
    PeerProcess run;
    run.Launch({"bash", TestSourceDir() + "/scripts/install-deps.sh", c.purpose},
               {"PATH=" + bin + ":/usr/bin:/bin", "KD_INSTALL_ROOT=" + root});
    const int status = run.Wait(60000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.Output();
    const std::string recorded = ReadWholeFile(calls);
    const size_t install = recorded.find("apt-get install ");
    ASSERT_NE(install, std::string::npos) << recorded;
    const std::string installed = recorded.substr(install, recorded.find('\n', install) - install) + " ";
    for (const char* daemon : {" nginx ", " tinyproxy ", " dante-server "})
      EXPECT_EQ(installed.find(daemon) != std::string::npos, c.daemons) << daemon << " in " << installed;
    EXPECT_NE(installed.find(" libwxgtk3.2-dev "), std::string::npos) << installed;
    if (!c.daemons) {
      EXPECT_NE(recorded.find("no policy\n"), std::string::npos) << recorded;
      EXPECT_EQ(recorded.find("systemctl"), std::string::npos) << recorded;
      continue;
    }
    EXPECT_NE(recorded.find(c.policyThere ? "policy 0\n" : "policy 101\n"), std::string::npos) << recorded;
    EXPECT_EQ(fs::exists(policy), c.policyThere) << "only the script's own policy is removed";
    EXPECT_NE(recorded.find("systemctl disable --quiet "), std::string::npos) << recorded;
    for (const char* unit : {"nginx.service", "tinyproxy.service", "danted.service"})
      EXPECT_NE(recorded.find(unit, recorded.find("systemctl disable")), std::string::npos) << unit;
  }
}

}  // namespace
