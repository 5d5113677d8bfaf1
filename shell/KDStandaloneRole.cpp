/*
 * Runs the service and the toolkit side by side: the service thread starts first, the toolkit then
 * holds the calling thread, and its return is what leads to the service being stopped.
 */
#include "shell/KDStandaloneRole.h"

#include "foundation/port/KestrelPortSystem.h"
#include "link/host/KDService.h"
#include "shell/KDToolkitEntry.h"

StandaloneRoleSteps DefaultStandaloneRoleSteps() { return {ReportBackgroundProgramRunning, RunToolkitEntry}; }

int RunStandaloneRole(const StartupOptions& startup, int argc, char** argv, const StandaloneRoleSteps& steps) {
  // The report decides nothing itself: the port is asked again afterwards, and if it was freed
  // meanwhile the start goes on.
  if (KDService::IsServiceRunning(startup.servicePort)) steps.reportServiceRunning(argc, argv);
  // The user may have unloaded the background program while the box was open.
  if (KDService::IsServiceRunning(startup.servicePort)) return 0;
  RaiseDescriptorLimit();
  KDService::Options options;
  options.role = kRoleStandalone;
  options.settingsPath = startup.settingsPath;
  options.port = startup.servicePort;
  KDService::StartServiceThread(options);
  const int result = steps.runToolkit(argc, argv);
  KDService::StopInstance();
  return result;
}
