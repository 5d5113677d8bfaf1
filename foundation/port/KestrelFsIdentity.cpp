#include "foundation/port/KestrelFsIdentity.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include "foundation/base/KDException.h"

// setfsuid answers the previous id whatever happens; a change took effect when asking
// again (with an invalid id, which changes nothing) gives the new one.
uid_t CurrentFsUid() { return uid_t(setfsuid(uid_t(-1))); }
gid_t CurrentFsGid() { return gid_t(setfsgid(gid_t(-1))); }

ScopedFsIdentity::ScopedFsIdentity(uid_t uid, gid_t gid) {
  if (uid == uid_t(-1) || geteuid() != 0) return;
  previousGid_ = gid_t(setfsgid(gid));
  if (gid != gid_t(-1) && CurrentFsGid() != gid) {
    setfsgid(previousGid_);
    KD_THROW(xAccessDenied, "Could not take the group id %d for file access", int(gid));
  }
  previousUid_ = uid_t(setfsuid(uid));
  if (CurrentFsUid() != uid) {
    setfsuid(previousUid_);
    setfsgid(previousGid_);
    KD_THROW(xAccessDenied, "Could not take the user id %d for file access", int(uid));
  }
  active_ = true;
}

ScopedFsIdentity::~ScopedFsIdentity() {
  if (!active_) return;
  setfsuid(previousUid_);
  setfsgid(previousGid_);
}
