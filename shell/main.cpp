#include "shell/KDStartup.h"
#include "shell/app/KestrelDiskMonitorApp.h"

int main(int argc, char** argv) {
  // The monitor and standalone roles run the monitor's application.
  UseKestrelDiskMonitorApp();
  return RunProgram(argc, argv);
}
