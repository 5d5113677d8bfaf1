// LaunchWarden: the privileged helper's four operations on the service's systemd unit,
// as the helper performs them for a client, running as root: the unit's status, start
// and stop through systemctl, and the installation of the unit file and of the
// service's executable. Only the one unit named by a setting is ever touched, its
// executable only inside the application folder. Stateless: any thread may call any
// operation, each runs to its end before it answers.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"
#include "helper/client/HelperProtocol.h"

// The unit's name without ".service".
extern KestrelSetting helperUnitNameSetting;
// The most bytes of systemctl's output the status query reads.
extern KestrelSetting helperOutputLimitSetting;

class LaunchWarden {
 public:
  LaunchWardenResult StatusForDaemonIdentifier(const CStr& identifier) const;
  LaunchWardenResult LoadDaemonWithPath(const CStr& path) const;
  LaunchWardenResult UnloadDaemonWithPath(const CStr& path) const;
  LaunchWardenResult InstallDaemon(const CStr& identifier, const CStr& plistPath, const CStr& execPath,
                                   const CStr& workingDirectory, const CStr& executableSourcePath) const;
  // The operation a decoded request names.
  LaunchWardenResult Perform(const LaunchWardenRequest& request) const;

  // A result whose info holds "uid", the process's real user id.
  static LaunchWardenResult CreateBaseResult();

  // "<name>.service", and the path of its unit file: <unit folder>/<name>.service.
  static CStr UnitName();
  static CStr UnitPath();
  // The unit file an install writes.
  static CStr UnitFileText(const CStr& identifier, const CStr& execPath, const CStr& workingDirectory);
  // Reads `systemctl show` output into status, pid and lastExitStatus.
  static void ParseUnitStatus(const CStr& output, LaunchWardenResult& result);

 private:
  LaunchWardenResult RunSystemctlWithCommand(const char* command, const CStr& path) const;
};
