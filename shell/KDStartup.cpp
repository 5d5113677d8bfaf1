#include "shell/KDStartup.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/crypto/KestrelOpenSSL.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelTestSuite.h"
#include "net/KestrelHTTP.h"
#include "net/PingwellClientSingleton.h"
#include "shell/KDSignalPipe.h"
#include "shell/crash/KDCrashHandler.h"
#include "shell/KDToolkitEntry.h"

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

const char* ProgramName(int argc, char** argv) { return argc > 0 && argv[0] ? argv[0] : "kestreldiskmonitor"; }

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
  switch (g_startupOptions.role) {
    case kRoleService:
      // SIGQUIT and SIGTERM reach the service loop through the pipe; the loop stops the
      // service completely before the process ends.
      SignalPipe::Install({SIGQUIT, SIGTERM});
      std::fprintf(stderr, "%s: the background service is not part of this build\n", ProgramName(argc, argv));
      result = 1;
      break;
    case kRoleSelfTest:
      result = RunTestSuite() ? 0 : 1;
      break;
    case kRoleStandalone:
      KD_LOG(3, "[main] Standalone: the background service is not part of this build; starting the monitor");
      InstallCrashHandler();
      result = RunToolkitEntry(argc, argv);
      break;
    default:
      // The monitor's crashes leave a log for its crash reporter.
      InstallCrashHandler();
      result = RunToolkitEntry(argc, argv);
      break;
  }
  CleanupProcessLibraries();
  return result;
}
