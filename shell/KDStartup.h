// The program entry: start-up options from defaults, the portable-mode marker and the
// command line, the signals, then the chosen role, and the libraries released in a fixed
// order. Runs on the main thread before anything else.
#pragma once

#include <string>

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

// The service role's usage: "Usage: <program> --service [switches]" and the switches
// the service reads, one a line.
std::string ServiceUsageText(const char* program);
// True when an argument asks for the usage ("-h" or "--help").
bool AsksForHelp(int argc, const char* const* argv);

// The process-wide record RunProgram filled (the defaults before it runs).
const StartupOptions& GetStartupOptions();

// SIGPIPE, SIGURG and SIGHUP: handlers that only install themselves again; then SIGPIPE
// ignored, so a write to a closed socket answers EPIPE instead of ending the process.
void InstallProcessSignals();
// OpenSSL and libcurl set up for the whole process, the C random generator seeded.
void InitProcessLibraries();
// Releases them, in order: the notification client, libcurl, OpenSSL.
void CleanupProcessLibraries();

// The whole entry: options, signals, then the role. The process's exit status: the
// toolkit entry's result in the monitor and standalone roles (-1, status 255, when the
// monitor's start fails); for the self-test role 0 when every test passed, 1 otherwise.
// The service role with "-h" or "--help" prints the service's usage to standard output
// and answers 0 without starting the service.
int RunProgram(int argc, char** argv);
