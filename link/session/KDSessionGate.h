// KDSessionGate: who may drive the service over the link. It keeps the greeted
// identities (an authenticated uid, the install token, a relay party: never a proxy or a
// connection, so a reconnecting uid stays greeted), knows the administrators (uid 0,
// members of the admin group, holders of the install token, callers a front vouches
// for), and checks the install token, a random secret kept in the service's
// configuration folder (mode 0640, root and the admin group) for local tools that cannot
// be told apart by uid. A uid that presented the token on one connection is an
// administrator on each of its connections, those it opens later and those it holds.
//
// As the dispatcher's call gate it refuses, before any target runs, calls of callers
// nobody vouches for (136) except "Ping" and a "Hello" with a token, calls by handle
// of identities not greeted (112), and calls the caller rules keep for others
// (97, service/manager/ManagerCallerRules.h). Any thread may call every operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRDispatcher.h"

// The group whose members administer the service (a group name).
extern KestrelSetting linkAdminGroupSetting;

class KDSessionGate : public KXRCallGate {
 public:
  // The install token's file in the configuration folder.
  static constexpr const char* kTokenFileName = "link-token";
  // The WebDAV volume's password, beside the token (the monitor hands it to the mount).
  static constexpr const char* kVolumePasswordFileName = "volume-password";
  static constexpr unsigned kTokenFileMode = 0640;

  KDSessionGate() = default;
  KDSessionGate(const KDSessionGate&) = delete;
  KDSessionGate& operator=(const KDSessionGate&) = delete;

  // Reads the install token from the folder, or makes a new one there when none is
  // readable (also when the file is a link or open to others); answers its path.
  // Failures to write throw.
  CStr LoadToken(const char* folder);
  // The presented token equals the install token (in constant time); false while none is
  // loaded.
  bool CheckToken(const CStr& presented) const;
  // The caller presented the install token: it is marked, and so is every later call of
  // its uid on any connection (a caller without a uid only on its own).
  void NoteTokenHolder(KXRCaller* caller);
  bool IsTokenHolderUid(int64_t uid) const;

  static bool IsAdmin(const KXRCaller* caller);
  // Greeting lasts while the monitor password a "Hello" passes stays the same: an
  // identity greeted under another stamp than the current one is greeted no more (the
  // password was switched on or changed), unless none is asked now (stamp 0).
  bool IsGreeted(const KXRCaller* caller) const;
  void Greet(const KXRCaller* caller, uint64_t stamp);
  // The current stamp (KestrelDiskManager::MonitorPasswordStamp of the host's manager);
  // without a source it is 0. Set before calls come.
  using StampSource = std::function<uint64_t()>;
  void SetMonitorPasswordSource(StampSource source) { stampSource_ = std::move(source); }
  uint64_t MonitorPasswordStamp() const { return stampSource_ ? stampSource_() : 0; }

  // KXRCallGate
  void AdmitCall(KXRMethodCall& call, bool byHandle) override;

 private:
  mutable std::mutex lock_;
  std::map<std::string, uint64_t> greeted_;  // guarded by lock_: identities and their stamp
  StampSource stampSource_;
  std::string token_;            // guarded by lock_
  std::set<int64_t> tokenUids_;  // guarded by lock_: uids that presented token_
};

// Reads the secret (64 hex digits) of the file name in folder, or makes a new one there
// when none is readable (also when the file is a link, not this process's, or open to
// others): mode 0640, owned by root and the admin group when the process runs as root.
// pathOut (may be null) gets the file's path. Failures to write throw.
std::string LoadSecretFile(const char* folder, const char* name, CStr* pathOut);

// Equal texts, compared in time that does not depend on where they differ.
bool ConstantTimeEquals(const char* a, size_t aLength, const char* b, size_t bLength);
