/*
 * Turns command-line settings into a running helper. RunHelper applies the arguments first,
 * because the socket path, admin group and unit settings are read later. It then prepares the
 * process, obtains a listener and hands it to a HelperServer, whose Run blocks until stopped. A
 * KDException raised along the way is logged, printed and turned into exit status 1.
 */
#include "helper/HelperMain.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelLocalSocket.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelProcess.h"
#include "foundation/port/KestrelSyslog.h"
#include "helper/HelperServer.h"

namespace {

// "--name=value" of a known setting; false for anything else.
bool ApplySetting(const char* argument) {
  if (std::strncmp(argument, "--", 2) != 0) return false;
  const char* equals = std::strchr(argument, '=');
  if (!equals) return false;
  // The first '=' ends the name, so a value may itself contain '='. In "--helperOutputLimit=4096"
  // it stands at offset 19, and 19 - 2 gives the 17 characters of the name.
  const CStr name(std::string_view(argument + 2, size_t(equals - argument - 2)));
  KestrelSetting* setting = KestrelSetting::Find(name.c_str());
  if (!setting) return false;
  setting->Set(equals + 1);
  return true;
}

}  // namespace

int RunHelper(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (!ApplySetting(argv[i])) {
      std::fprintf(stderr, "Unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  IgnoreBrokenPipes();
  SetFileCreationMask(022);
  BecomeRoot();  // granted only where the process may; the operations check the user
  try {
    std::unique_ptr<LocalListener> listener = LocalListener::Activated();
    // Without a socket handed over, the helper binds its own; group starts at 0, root's group.
    if (!listener) {
      gid_t group = 0;
      if (!FindGroupID(adminGroupSetting.Get().c_str(), group))
        WriteSyslog(CStr::Format("Unable to locate admin group %s; the socket is root's alone", adminGroupSetting.Get())
                        .c_str());
      listener = LocalListener::Bind(PathUnderRoot(helperSocketPathSetting.Get().c_str()).c_str(), 0660, group);
    }
    HelperServer server(std::move(listener));
    server.Run();
  } catch (const KDException& e) {
    WriteSyslog(CStr::Format("Helper not started: %s", e.errorDetails).c_str());
    std::fprintf(stderr, "Helper not started: %s\n", e.errorDetails.c_str());
    return 1;
  }
  return 0;
}
