#include "shell/KDStartup.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelOpenSSL.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelTestSuite.h"
#include "link/host/KDService.h"
#include "link/host/KDServiceSettings.h"
#include "net/http/KestrelHTTP.h"
#include "net/services/PingwellClientSingleton.h"
#include "shell/KDStandaloneRole.h"
#include "shell/KDToolkitEntry.h"
#include "shell/crash/KDCrashHandler.h"

namespace {

StartupOptions g_startupOptions;

// Installs itself again and lets the process go on.
void ReinstallingHandler(int signal) {
  const int saved = errno;
  struct sigaction action {};
  action.sa_handler = ReinstallingHandler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  errno = saved;
}

// The service role's stop: SIGTERM and SIGQUIT, blocked in every thread, are taken by
// one thread that stops the service; the loop on the main thread then returns.
struct StopSignals {
  sigset_t set;
  pthread_t waiter;
  bool started = false;
};

void* WaitForStopSignal(void* context) {
  auto* signals = static_cast<StopSignals*>(context);
  int signal = 0;
  while (sigwait(&signals->set, &signal) == 0) {
    if (signal == SIGTERM || signal == SIGQUIT) break;
  }
  KDService::StopInstance();
  return nullptr;
}

// Called by the host once no other instance answers, before its loop runs: signals
// that came meanwhile are pending and reach the waiter now.
void StartStopSignalWaiter(void* context) {
  auto* signals = static_cast<StopSignals*>(context);
  signals->started = pthread_create(&signals->waiter, nullptr, WaitForStopSignal, signals) == 0;
  if (!signals->started) std::fprintf(stderr, "Cannot wait for SIGTERM and SIGQUIT\n");
}

int RunServiceRole(const StartupOptions& startup) {
  try {
    ApplyServiceSettings(ServiceSettingsPath());
  } catch (const KDException& e) {
    std::fprintf(stderr, "Service settings not applied: %s\n", e.errorDetails.c_str());
    return 1;
  }
  // Connections of other users are refused before they reach what the service keeps
  // for its own work; the more descriptors, the later that is.
  RaiseDescriptorLimit();
  StopSignals signals;
  sigemptyset(&signals.set);
  sigaddset(&signals.set, SIGTERM);
  sigaddset(&signals.set, SIGQUIT);
  // Before any thread starts, so that all of them inherit the mask.
  pthread_sigmask(SIG_BLOCK, &signals.set, nullptr);
  KDService::Options options;
  options.role = kRoleService;
  options.settingsPath = startup.settingsPath;
  options.port = startup.servicePort;
  // False: another instance serves, and this one ends without touching its status.
  KDService::RunService(options, StartStopSignalWaiter, &signals);
  if (signals.started) pthread_join(signals.waiter, nullptr);
  return 0;
}

// The monitor's own requests go to the service's hosts, when it may read them.
void ApplyMonitorHosts() {
  try {
    ApplyServiceHosts(ServiceSettingsPath());
  } catch (const KDException& e) {
    std::fprintf(stderr, "Hosts of the service settings not applied: %s\n", e.errorDetails.c_str());
  }
}

}  // namespace

void SetStartupDefaults(StartupOptions& options) {
  options = StartupOptions();
  if (AppFolderFileExists(kPortableMarkerName)) {
    options.role = kRoleStandalone;
    options.settingsPath = GetApplicationFolder() + "kestreldiskserver-settings.xml";
  }
}

void ApplyStartupOption(const char* argument, StartupOptions& options) {
  if (!argument) return;
  if (std::strcmp(argument, "--service") == 0) {
    options.role = kRoleService;
  } else if (std::strcmp(argument, "--pseudoservice") == 0) {
    options.role = kRoleService;
    options.pseudoService = true;
  } else if (std::strcmp(argument, "--standalone") == 0) {
    options.role = kRoleStandalone;
  } else if (std::strncmp(argument, "--servicePort=", 14) == 0) {
    options.servicePort = std::atoi(argument + 14);
  } else if (std::strcmp(argument, "-d") == 0) {
    SetDebugLevel(LEVEL_VERBOSE);
  } else if (std::strcmp(argument, "-d0") == 0) {
    SetDebugLevel(4);
  } else if (std::strcmp(argument, "-f") == 0) {
    options.foreground = false;
  } else if (std::strcmp(argument, "--test") == 0) {
    options.role = kRoleSelfTest;
  }
}

std::string ServiceUsageText(const char* program) {
  std::string text = "Usage: ";
  text += program ? program : "";
  text +=
      " --service [switches]\n"
      "Runs the background service (as root, under the systemd unit kestreldisk.service).\n"
      " --servicePort=<n>\n"
      " -d\n"
      " -d0\n"
      " -h, --help\n";
  return text;
}

bool AsksForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; i++)
    if (argv[i] && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) return true;
  return false;
}

const StartupOptions& GetStartupOptions() { return g_startupOptions; }

void InstallProcessSignals() {
  for (int s : {SIGPIPE, SIGURG, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = ReinstallingHandler;
    sigemptyset(&action.sa_mask);
    sigaction(s, &action, nullptr);
  }
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 || errno == 0) {
    current.sa_handler = SIG_IGN;
    current.sa_flags &= ~SA_SIGINFO;
    sigaction(SIGPIPE, &current, nullptr);
  }
}

void InitProcessLibraries() {
  InitOpenSSLLocks();
  KestrelHTTP::GlobalInit();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void CleanupProcessLibraries() {
  PingwellClientSingleton::ShutdownIfStarted();
  KestrelHTTP::GlobalCleanup();
  CleanupOpenSSLLocks();
}

int RunProgram(int argc, char** argv) {
  InitProcessLibraries();
  SetStartupDefaults(g_startupOptions);
  for (int i = 1; i < argc; i++) ApplyStartupOption(argv[i], g_startupOptions);
  InstallProcessSignals();

  int result = 0;
  // A question about the service's switches starts no service.
  if (g_startupOptions.role == kRoleService && AsksForHelp(argc, argv)) {
    std::fputs(ServiceUsageText(argv[0]).c_str(), stdout);
    CleanupProcessLibraries();
    return 0;
  }
  switch (g_startupOptions.role) {
    case kRoleService:
      result = RunServiceRole(g_startupOptions);
      break;
    case kRoleSelfTest:
      result = RunTestSuite() ? 0 : 1;
      break;
    case kRoleStandalone:
      ApplyMonitorHosts();
      InstallCrashHandler();
      result = RunStandaloneRole(g_startupOptions, argc, argv);
      break;
    default:
      ApplyMonitorHosts();
      // The monitor's crashes leave a log for its crash reporter.
      InstallCrashHandler();
      result = RunToolkitEntry(argc, argv);
      break;
  }
  CleanupProcessLibraries();
  return result;
}
