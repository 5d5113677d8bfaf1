// DAVConnectionLimits: what the connections of the process's embedded HTTP servers (the
// service's endpoint and the WebDAV volume together) may hold of its descriptors. Every
// connection a limiting server accepts is admitted here or refused at once:
//
// - a reserve of descriptors (setting descriptorReserve, default 256; at most a quarter
//   of the limit) stays free for the service's own work (backups, restores, storage
//   requests, databases): no connection is taken whose descriptor reaches into it;
// - room for administrators (setting adminConnectionRoom, default 32; at most a quarter
//   of what is left) below the reserve: ordinary connections stop short of it;
// - each ordinary peer (by uid; every connection whose peer nobody can name counts as
//   one peer) holds at most connectionsPerUser connections (default 64).
//
// A privileged peer (an administrator, the service's own user) is asked for only when a
// limit would refuse one of its connections, and is then bound by the reserve alone.
// The descriptor a new connection got says how many are open: the kernel gives the
// lowest free one. The limit is the process's RLIMIT_NOFILE as it is now.
//
// One object serves the process (Process); any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "foundation/base/KestrelSetting.h"

extern KestrelSetting connectionsPerUserSetting;
extern KestrelSetting descriptorReserveSetting;
extern KestrelSetting adminConnectionRoomSetting;

class DAVConnectionLimits {
 public:
  enum Verdict {
    kAdmitted = 0,
    kPeerFull = 1,       // the peer holds its share
    kOrdinaryFull = 2,   // only administrators' room is left
    kNoDescriptors = 3,  // the descriptor reaches into the reserve
  };

  static DAVConnectionLimits& Process();

  // Counts one connection of peer (a uid, -1 when unknown) that got descriptor fd, or
  // refuses it (nothing counted). privileged is asked only when an ordinary limit
  // would refuse; countedPrivileged says how the connection was counted, for Release.
  Verdict Admit(int64_t peer, int fd, const std::function<bool()>& privileged, bool& countedPrivileged);
  void Release(int64_t peer, bool countedPrivileged);

  // The connections counted now: of one ordinary peer, and of everyone.
  int Held(int64_t peer) const;
  int Total() const;

  // The limits as they stand now (from the settings and RLIMIT_NOFILE).
  struct Limits {
    int64_t descriptors = 0;  // the soft limit of open descriptors
    int64_t reserve = 0;      // kept for the service's own work
    int64_t room = 0;         // kept for administrators below the reserve
    int64_t perPeer = 0;      // connections of one ordinary peer
  };
  static Limits Current();

 private:
  mutable std::mutex lock_;
  std::map<int64_t, int> held_;  // guarded by lock_: ordinary connections by peer
  int ordinary_ = 0;             // guarded by lock_
  int total_ = 0;                // guarded by lock_: ordinary and privileged
};
