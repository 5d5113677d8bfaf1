#include "shell/KDStartup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelTestSuite.h"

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

int RunProgram(int argc, char** argv) {
  StartupOptions options;
  SetStartupDefaults(options);
  for (int i = 1; i < argc; i++) ApplyStartupOption(argv[i], options);

  if (options.role == kRoleSelfTest) return RunTestSuite() ? 0 : 1;

  std::fprintf(stderr, "%s: only the self-test role (--test) is available in this build\n",
               argc > 0 && argv[0] ? argv[0] : "kestreldiskmonitor");
  return 1;
}
