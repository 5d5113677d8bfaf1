// KDServiceServer: the service's local endpoint. The embedded HTTP server, answering
// XML-RPC calls POSTed to "/xmlrpc" (KDServiceClient) on 127.0.0.1 at the service port
// and on a Unix-domain socket in the service's state folder, and the session proxy that
// is the default target of those calls. Each connection knows its caller from the
// moment it is accepted: the peer's credentials on the Unix-domain socket, the owner of
// the peer's socket over TCP.
//
// Request bodies are capped per request, and the memory requests hold (a body of known
// length whole from the start, the parsed call as it grows) by one budget for all
// connections together, so fifty workers cannot hold fifty large parses at once. One
// worker beyond those is kept free for administrators' connections (known at accept),
// so other callers, slow or busy, never lock an administrator out. The budget is shared
// fairly: the connections of one user who is no administrator hold at most a quarter of
// the workers and a quarter of the memory, and such users together at most three
// quarters of the memory, the last quarter being the administrators' reserve. The
// connections themselves count against the process's limits (DAVConnectionLimits): a
// share per user, room for administrators, a reserve of descriptors for the service.
//
// The owner (the service host) constructs, binds, starts, stops and destroys it on its
// own thread; the workers call the rest.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "davserver/DAVServer.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "link/session/KDServiceProxy.h"

class IKDSessionHost;

// The largest request body one call may have, after inflating (bytes).
extern KestrelSetting linkBodyLimitSetting;
// Bytes of memory the requests of all connections of the endpoint may hold at once.
extern KestrelSetting linkRequestBudgetSetting;

class KDServiceServer : public DAVServer, public KDServiceProxy {
 public:
  static constexpr const char* kPath = "/xmlrpc";
  static constexpr unsigned kSocketMode = 0666;
  static constexpr const char* kSocketName = "service.sock";
  static constexpr int kAdminWorkers = 1;  // workers kept free for administrators' connections

  explicit KDServiceServer(IKDSessionHost* host);
  // Stops the server first, so no call still runs in the proxy part.
  ~KDServiceServer() override;

  // The endpoint's Unix-domain socket: kSocketName in the per-machine state folder.
  static CStr DefaultSocketPath();
  // The administrators' own socket beside it, which only root and the admin group may
  // open (kAdminSocketMode, group the admin group): what other users do to the shared
  // socket, its listen queue included, never stands in their way.
  static constexpr const char* kAdminSocketName = "service-admin.sock";
  static constexpr unsigned kAdminSocketMode = 0660;
  static CStr AdminSocketPath();
  // Listens on the administrators' socket: group the admin group (linkAdminGroupSetting);
  // without such a group, or where the process may not give the socket that group, the
  // process's user's alone (0600). Failures throw as AddLocalListenSocket.
  void AddAdminListenSocket();

  DAVClient* NewClient() override;
  // Administrators (KDSessionGate::IsAdmin) and the service's own user keep room beyond
  // what other users' connections may hold.
  bool PrivilegedUid(int64_t uid, int64_t gid) override;

  IKDSessionHost& Host() const { return *host_; }

  // The requests' budget: Reserve takes bytes from it for a caller (false, taking
  // nothing, when they do not fit its share), Release gives them back. Any thread.
  bool ReserveRequestMemory(const KXRCaller& caller, int64_t bytes);
  void ReleaseRequestMemory(const KXRCaller& caller, int64_t bytes);
  int64_t RequestMemoryReserved() const;
  // A share of the budget or of the workers: a quarter.
  static int64_t Share(int64_t whole) { return whole / 4; }

  // The settings as numbers (their defaults for texts that are no positive number).
  static int64_t BodyLimit();
  static int64_t RequestBudget();

 private:
  IKDSessionHost* const host_;
  mutable std::mutex budgetLock_;
  int64_t reserved_ = 0;               // guarded by budgetLock_: by everyone
  int64_t reservedByOthers_ = 0;       // guarded by budgetLock_: by callers who are no administrators
  std::map<int64_t, int64_t> byUser_;  // guarded by budgetLock_: theirs, by uid (-1: unknown)
};
