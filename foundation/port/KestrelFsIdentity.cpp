#include "foundation/port/KestrelFsIdentity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelPortSystem.h"

namespace {

// The calling thread's supplementary groups. The C library's setgroups changes every
// thread's; the system call only the caller's.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// The user's groups, read from the user database at most every 30 s for the same ids on
// a thread: a sync takes the ids around nearly every call.
const std::vector<gid_t>& CachedUserGroups(uid_t uid, gid_t gid) {
  struct Cached {
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::chrono::steady_clock::time_point until;
    std::vector<gid_t> groups;
  };
  thread_local Cached cached;
  const auto now = std::chrono::steady_clock::now();
  if (cached.uid != uid || cached.gid != gid || now >= cached.until) {
    cached.groups = UserGroups(uid, gid);
    cached.uid = uid;
    cached.gid = gid;
    cached.until = now + std::chrono::seconds(30);
  }
  return cached.groups;
}

std::vector<gid_t> ThreadGroups() {
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
  if (count > 0) groups.resize(size_t(std::max(0, getgroups(count, groups.data()))));
  return groups;
}

}  // namespace

// setfsuid answers the previous id whatever happens; a change took effect when asking
// again (with an invalid id, which changes nothing) gives the new one.
uid_t CurrentFsUid() { return uid_t(setfsuid(uid_t(-1))); }
gid_t CurrentFsGid() { return gid_t(setfsgid(gid_t(-1))); }

FsIdentity CurrentFsIdentity() { return FsIdentity{CurrentFsUid(), CurrentFsGid(), ThreadGroups()}; }

bool AdoptFsIdentity(const FsIdentity& identity) {
  if (CurrentFsIdentity() == identity) return true;
  if (!SetThreadGroups(identity.groups)) return false;
  setfsgid(identity.gid);
  setfsuid(identity.uid);
  return CurrentFsGid() == identity.gid && CurrentFsUid() == identity.uid;
}

ScopedFsIdentity::ScopedFsIdentity(uid_t uid, gid_t gid) {
  if (uid == uid_t(-1) || geteuid() != 0) return;
  // Already these ids (a guard around this one took them): nothing to change.
  if (CurrentFsUid() == uid && gid != gid_t(-1) && CurrentFsGid() == gid) return;
  Take(uid, gid, gid != gid_t(-1) ? CachedUserGroups(uid, gid) : std::vector<gid_t>());
}

ScopedFsIdentity::ScopedFsIdentity(const FsIdentity& identity) {
  if (identity.uid == uid_t(-1) || geteuid() != 0) return;
  if (CurrentFsUid() == identity.uid && identity.gid != gid_t(-1) && CurrentFsGid() == identity.gid) return;
  Take(identity.uid, identity.gid, identity.groups);
}

void ScopedFsIdentity::Take(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  previousGroups_ = ThreadGroups();
  if (!SetThreadGroups(groups))
    KD_THROW(xAccessDenied, "Could not take the groups of user id %d for file access", int(uid));
  previousGid_ = gid_t(setfsgid(gid));
  if (gid != gid_t(-1) && CurrentFsGid() != gid) {
    setfsgid(previousGid_);
    SetThreadGroups(previousGroups_);
    KD_THROW(xAccessDenied, "Could not take the group id %d for file access", int(gid));
  }
  previousUid_ = uid_t(setfsuid(uid));
  if (CurrentFsUid() != uid) {
    setfsuid(previousUid_);
    setfsgid(previousGid_);
    SetThreadGroups(previousGroups_);
    KD_THROW(xAccessDenied, "Could not take the user id %d for file access", int(uid));
  }
  active_ = true;
}

ScopedFsIdentity::~ScopedFsIdentity() {
  if (!active_) return;
  setfsuid(previousUid_);
  setfsgid(previousGid_);
  SetThreadGroups(previousGroups_);
}
