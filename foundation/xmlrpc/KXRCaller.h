// KXRCaller: who sent a received call, as the front that took it knows the caller: the
// local endpoint by the peer's uid and gid, the relay by the party's address. A front
// keeps one record per connection and hands it to every call it dispatches
// (KXRMethodCall::SetCaller); a "Hello" that presents the install token marks it. One
// connection's record belongs to the thread serving that connection.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/CStr.h"

struct KXRCaller {
  enum Front { kLocal, kRelay };
  static constexpr int64_t kUnknownId = -1;

  int64_t uid = kUnknownId;  // the peer's authenticated uid; kUnknownId when the front has none
  int64_t gid = kUnknownId;
  bool admin = false;  // the front knows the caller as an administrator
  Front front = kLocal;
  CStr party;                // the relay party's address (relay front)
  bool tokenHolder = false;  // presented the install token in "Hello"

  // The identity that greeting and object handles are kept by: "uid:<n>" for an
  // authenticated uid, else "token" for a token holder, else "relay:<party>"; "" for a
  // caller nobody vouches for.
  std::string Identity() const {
    if (uid >= 0) return "uid:" + std::to_string(uid);
    if (tokenHolder) return "token";
    if (front == kRelay && !party.IsEmpty()) return "relay:" + std::string(party.View());
    return {};
  }
};

// The identity of the dispatcher's own registrations, made by the process itself and
// never by a caller (no caller's Identity() has this form).
inline constexpr const char* kXRServiceIdentity = "service";
