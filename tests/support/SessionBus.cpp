#include "tests/support/SessionBus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// This process's children that a session bus started (gvfsd and its helpers).
std::vector<pid_t> AdoptedServices() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && (comm.rfind("gvfs", 0) == 0 || comm.rfind("dbus", 0) == 0))
      pids.push_back(pid_t(std::stoi(name)));
  }
  return pids;
}

bool Mounted(const std::string& under) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + under) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string SessionBus::WhyGvfsCannotMount() {
  if (access("/usr/libexec/gvfsd", X_OK) != 0 || access("/usr/libexec/gvfsd-fuse", X_OK) != 0)
    return "gvfsd or gvfsd-fuse is absent (Debian gvfs-daemons, gvfs-backends, gvfs-fuse)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here";
  return "";
}

SessionBus::SessionBus() {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  chmod(runtime_.Path().c_str(), 0700);
  Set("XDG_RUNTIME_DIR", runtime_.Path());
  Set("GVFS_REMOTE_VOLUME_MONITOR_IGNORE", "1");
  Set("GIO_USE_VOLUME_MONITOR", "unix");
  const std::string address = "unix:path=" + runtime_.File("bus");
  bus_.Launch({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address});
  if (!bus_.WaitForOutput("unix:path=")) throw std::runtime_error("dbus-daemon did not start: " + bus_.Output());
  Set("DBUS_SESSION_BUS_ADDRESS", address);
}

SessionBus::~SessionBus() {
  bus_.Signal(SIGTERM);  // gvfsd ends with the bus, and gvfsd-fuse unmounts its folder
  const std::string fuse = runtime_.File("gvfs");
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       Mounted(fuse) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bus_.Stop();
  if (Mounted(fuse)) std::system(("fusermount3 -u -z '" + fuse + "'").c_str());
  // The bus's services, adopted once the bus went: each waited for (ended if it lingers).
  for (const pid_t pid : AdoptedServices()) {
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !ended && std::chrono::steady_clock::now() < until;) {
      ended = waitpid(pid, nullptr, WNOHANG) != 0;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

void SessionBus::Set(const std::string& name, const std::string& value) {
  const char* old = getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  setenv(name.c_str(), value.c_str(), 1);
}
