// The standalone role: the background service on a thread of its own beside the monitor,
// in one process. When something already answers "Ping" at the service port, the user is
// told ("Background Program Error"); when it still answers after that, the process ends
// with status 0 without serving. Main thread.
#pragma once

#include <functional>

#include "shell/KDStartup.h"

// The two steps of the role that need the toolkit; tests give their own.
struct StandaloneRoleSteps {
  // Tells the user that the port is taken: ReportBackgroundProgramRunning.
  std::function<void(int argc, char** argv)> reportServiceRunning;
  // Runs the monitor until its user interface ends, answering its result: RunToolkitEntry.
  std::function<int(int argc, char** argv)> runToolkit;
};
StandaloneRoleSteps DefaultStandaloneRoleSteps();

// The role's result: 0 when another program holds the port, else the toolkit's. The
// service started here is stopped before it returns.
int RunStandaloneRole(const StartupOptions& startup, int argc, char** argv,
                      const StandaloneRoleSteps& steps = DefaultStandaloneRoleSteps());
