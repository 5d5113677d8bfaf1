// A private session bus for tests that mount through GVfs: dbus-daemon on a socket of a
// temporary runtime folder (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and GVfs's volume
// monitor settings point at it while it lives). GVfs's services (gvfsd, gvfsd-fuse,
// gvfsd-dav) start on demand and end with the bus; this process adopts and reaps them, and
// takes down a FUSE folder left mounted. The environment is put back afterwards. Main
// thread only; one at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "" when GVfs can mount here (gvfsd, gvfsd-fuse and a usable /dev/fuse), else why not.
  static std::string WhyGvfsCannotMount();

 private:
  void Set(const std::string& name, const std::string& value);
  TempDir runtime_{"gvfs-run"};
  PeerProcess bus_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
