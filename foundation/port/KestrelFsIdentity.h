// Port layer: the filesystem identity of the calling thread. The service runs as root and
// works on its users' folders; around each call on a user's tree it takes the folder
// owner's filesystem uid and gid (setfsuid/setfsgid) and the user's supplementary groups
// in place of the service's, so the kernel checks permissions, creates files and follows
// links as that user would. These ids are per thread on Linux: other threads keep theirs
// (seteuid would change every thread of the process; the groups are set with the raw
// system call for the same reason).
//
// A guard belongs to the thread that made it and is destroyed there. Guards nest.
#pragma once

#include <sys/types.h>

#include <vector>

// A thread's filesystem ids and supplementary groups, for a helper thread that does file
// work for it.
struct FsIdentity {
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  std::vector<gid_t> groups;

  bool operator==(const FsIdentity&) const = default;
};

class ScopedFsIdentity {
 public:
  // Takes uid and gid as the thread's filesystem ids, and the groups the user database
  // gives uid with gid as primary group as its supplementary groups. A process that is not root cannot
  // take another user's ids, so there the guard does nothing: such a process works only
  // on its own files anyway. uid_t(-1) also does nothing. A refused change throws
  // xAccessDenied.
  ScopedFsIdentity(uid_t uid, gid_t gid);
  // The same with the supplementary groups given (no look-up in the user database).
  explicit ScopedFsIdentity(const FsIdentity& identity);
  // Puts back the ids the thread had before.
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

  bool Active() const { return active_; }

 private:
  void Take(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

  uid_t previousUid_ = uid_t(-1);
  gid_t previousGid_ = gid_t(-1);
  std::vector<gid_t> previousGroups_;
  bool active_ = false;
};

// The calling thread's filesystem uid and gid.
uid_t CurrentFsUid();
gid_t CurrentFsGid();

FsIdentity CurrentFsIdentity();
// Makes identity the calling thread's own until the next call (nothing is put back): for
// a helper thread that works only for the thread whose identity it took. False when the
// ids could not all be taken; the thread's ids are then undefined and it must do no file
// work.
bool AdoptFsIdentity(const FsIdentity& identity);
