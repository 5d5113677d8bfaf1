/*
 * Builds the monitor's usage and version texts and reads its arguments from left to right into the
 * options. Reading ends at the first error or information request, with the text to print in
 * message. Arguments that match no branch are skipped silently, and where a switch sets a single
 * value the last one wins.
 */
#include "shell/KDMonitorCommandLine.h"

#include <cstdlib>
#include <cstring>

#include "net/services/PingwellClientSingleton.h"
#include "shell/KDStartup.h"

std::string MonitorUsageText(const char* program) {
  std::string text = "Usage: ";
  text += program ? program : "";
  text +=
      " [switches]\n"
      " --standalone\n"
      " --service\n"
      " --servicePort=<n>\n"
      " --startbackup <job name or GUID>\n"
      " --startbackups\n"
      " --exitdelay <minutes>\n"
      " --exit\n"
      " -d\n"
      " -d0\n"
      " --test\n"
      " -h, --help\n"
      " --version\n";
  return text;
}

std::string MonitorVersionText() {
  return std::string("kestreldiskmonitor ") + PingwellClientSingleton::kVersionText + "\n";
}

bool ReadMonitorCommandLine(int argc, const char* const* argv, MonitorCommandLine& options, std::string& message) {
  const int entryRole = options.role;
  message.clear();
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!a) continue;
    if (std::strcmp(a, "--service") == 0) {
      message = "--service flag mishandled\n";
      return false;
    } else if (std::strcmp(a, "--standalone") == 0) {
      options.role = kRoleStandalone;
    } else if (std::strncmp(a, "--servicePort=", 14) == 0) {
      // The prefix is 14 characters long, so "--servicePort=8080" gives 8080; text that does not
      // start with a number gives 0.
      options.servicePort = std::atoi(a + 14);
    } else if (std::strcmp(a, "--test") == 0) {
      options.role = kRoleSelfTest;
    } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      message = MonitorUsageText(argv[0]);
      options.informationOnly = true;
      return false;
    } else if (std::strcmp(a, "--version") == 0) {
      message = MonitorVersionText();
      options.informationOnly = true;
      return false;
    } else if (std::strcmp(a, "-bypassinstancecheck") == 0) {
      // accepted; no effect
    } else if (std::strcmp(a, "--startbackup") == 0) {
      if (i + 1 >= argc || !argv[i + 1]) {
        message = "--startbackup must be followed by one and only one backup name.\n";
        return false;
      }
      // Takes the next argument whatever it looks like, even one starting with dashes, and steps
      // past it. Repeating the switch adds another job.
      options.backupsToStart.emplace_back(argv[++i]);
    } else if (std::strcmp(a, "--startbackups") == 0) {
      options.startAllBackups = true;
    } else if (std::strcmp(a, "--exitdelay") == 0) {
      // A missing value, plain text and "0" all come out as 0 and are refused, while "-5" is
      // accepted and "5x" reads as 5.
      const int minutes = i + 1 < argc && argv[i + 1] ? std::atoi(argv[i + 1]) : 0;
      if (minutes == 0) {
        message = "--exitdelay must be followed by a non-zero integer\n";
        return false;
      }
      options.exitDelayMinutes = minutes;
      i++;
    } else if (std::strcmp(a, "--exit") == 0) {
      options.exitDelayMinutes = 1;
    }
  }
  // The role switches have no lasting effect after a full read: the role chosen by the entry is
  // put back.
  options.role = entryRole;
  return true;
}
