// The monitor's own reading of the command line, at the start of the monitor and
// standalone roles (the entry read the same arguments before, KDStartup.h). An error or
// a request for help ends the monitor's start. User-interface thread.
#pragma once

#include <string>
#include <vector>

struct MonitorCommandLine {
  int role = 0;  // after reading: the entry's role
  int servicePort = 0;
  std::vector<std::string> backupsToStart;  // "--startbackup <name or GUID>", in order
  bool startAllBackups = false;             // "--startbackups"
  int exitDelayMinutes = 0;                 // "--exitdelay <minutes>" (may be negative), "--exit": 1
  // "-h", "--help" and "--version": the message goes to standard output and the program
  // ends with status 0; for an option error it goes to standard error (status 255).
  bool informationOnly = false;
};

// Reads argv[1..argc-1] into `options` (which holds the entry's role and port on entry).
// Answers true when the monitor may start; otherwise `message` holds what the program
// prints before it ends: the usage text for "-h" and "--help", the version line for
// "--version" (informationOnly), or the option error.
bool ReadMonitorCommandLine(int argc, const char* const* argv, MonitorCommandLine& options, std::string& message);

// "Usage: <program> [switches]" and the switches, one a line: every switch the manual
// page explains.
std::string MonitorUsageText(const char* program);

// "kestreldiskmonitor <version>" and a line end.
std::string MonitorVersionText();
