// The program entry: start-up options from defaults, the portable-mode marker and the
// command line, then the chosen role. Runs on the main thread before anything else.
#pragma once

#include "foundation/base/CStr.h"

// Roles of the one executable.
constexpr int kRoleService = 1;
constexpr int kRoleMonitor = 2;
constexpr int kRoleStandalone = 3;
constexpr int kRoleSelfTest = 5;

constexpr int kDefaultServicePort = 10904;

// Marker file next to the application: portable mode.
constexpr char kPortableMarkerName[] = "kestreldiskusb.txt";

struct StartupOptions {
  int role = kRoleMonitor;
  bool pseudoService = false;
  int servicePort = kDefaultServicePort;
  bool foreground = true;
  CStr settingsPath;  // set only in portable mode
};

// Defaults; in portable mode the standalone role with the settings file in the
// application's folder.
void SetStartupDefaults(StartupOptions& options);
// Applies one command-line argument; unknown arguments are skipped. "-d" sets debug
// level 5, "-d0" level 4.
void ApplyStartupOption(const char* argument, StartupOptions& options);

// The whole entry: options, then the role. The process's exit status: for the self-test
// role 0 when every test passed, 1 otherwise.
int RunProgram(int argc, char** argv);
