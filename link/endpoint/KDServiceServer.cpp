/*
 * Sets up the endpoint's worker limits and sockets, decides who counts as privileged and keeps
 * account of the memory held by running requests. Reserving and releasing change the totals under
 * one lock: all bytes, those of callers who are not administrators, and those of each such uid.
 * Both calls need the same uid and administrator flag, and releases must add up to what was
 * reserved, or the totals drift apart.
 */
#include "link/endpoint/KDServiceServer.h"

#include <unistd.h>

#include <cstdlib>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"
#include "link/endpoint/KDServiceClient.h"
#include "link/session/KDSessionGate.h"

KestrelSetting linkBodyLimitSetting("linkBodyLimit", "16777216");
KestrelSetting linkRequestBudgetSetting("linkRequestBudget", "67108864");

namespace {

// Texts such as "0", "-5" or "abc" give the setting's default; "4096abc" gives 4096, as strtoll
// stops at the first non-digit.
int64_t PositiveNumber(const KestrelSetting& setting) {
  const int64_t value = strtoll(setting.Get().c_str(), nullptr, 10);
  return value > 0 ? value : strtoll(setting.Default(), nullptr, 10);
}

}  // namespace

KDServiceServer::KDServiceServer(IKDSessionHost* host) : KDServiceProxy(host), host_(host) {
  SetVerbose(false);
  SetIdentifyPeers(true);
  SetReservedWorkers(kAdminWorkers);
  SetPeerWorkerLimit(int(Share(kMaxWorkers)));
  SetLimitConnections(true);
}

KDServiceServer::~KDServiceServer() { Stop(); }

CStr KDServiceServer::DefaultSocketPath() { return GetPreferencesFolder() + kSocketName; }

CStr KDServiceServer::AdminSocketPath() { return GetPreferencesFolder() + kAdminSocketName; }

void KDServiceServer::AddAdminListenSocket() {
  gid_t admin = gid_t(-1);
  if (FindGroupID(linkAdminGroupSetting.Get().c_str(), admin)) {
    try {
      AddLocalListenSocket(AdminSocketPath().c_str(), kAdminSocketMode, admin);
      return;
    } catch (KDException& e) {
      // A service that is not root's may not give the socket that group.
      KD_REPORT(3, kReportWarning, e, "The administrators' socket is the service user's alone");
    }
  }
  AddLocalListenSocket(AdminSocketPath().c_str(), 0600, gid_t(-1));
}

DAVClient* KDServiceServer::NewClient() { return new KDServiceClient(this); }

bool KDServiceServer::PrivilegedUid(int64_t uid, int64_t gid) {
  if (uid == int64_t(geteuid())) return true;
  KXRCaller caller;
  caller.front = KXRCaller::kLocal;
  caller.uid = uid;
  caller.gid = gid;
  return KDSessionGate::IsAdmin(&caller);
}

bool KDServiceServer::ReserveRequestMemory(const KXRCaller& caller, int64_t bytes) {
  if (bytes <= 0) return true;
  const int64_t budget = RequestBudget();
  std::lock_guard<std::mutex> guard(budgetLock_);
  // Subtracting from the budget, rather than adding to reserved_, keeps a huge request from
  // overflowing the sum.
  if (bytes > budget - reserved_) return false;
  if (!caller.admin) {
    int64_t& mine = byUser_[caller.uid];
    // With a budget of 64 MiB one user may hold 16 and all such users together 48. A user holding
    // 10 can get 6 more but not 7, and fewer once the others near 48.
    if (bytes > Share(budget) - mine || bytes > budget - Share(budget) - reservedByOthers_) {
      // The lookup above creates an entry of 0 for a new uid; removing it keeps refused callers
      // from growing the map.
      if (mine == 0) byUser_.erase(caller.uid);
      return false;
    }
    mine += bytes;
    reservedByOthers_ += bytes;
  }
  reserved_ += bytes;
  return true;
}

void KDServiceServer::ReleaseRequestMemory(const KXRCaller& caller, int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard<std::mutex> guard(budgetLock_);
  reserved_ -= bytes;
  if (caller.admin) return;
  reservedByOthers_ -= bytes;
  const auto mine = byUser_.find(caller.uid);
  // The entry goes once its count reaches zero, so the map lists only users who hold memory now.
  if (mine != byUser_.end() && (mine->second -= bytes) <= 0) byUser_.erase(mine);
}

int64_t KDServiceServer::RequestMemoryReserved() const {
  std::lock_guard<std::mutex> guard(budgetLock_);
  return reserved_;
}

int64_t KDServiceServer::BodyLimit() { return PositiveNumber(linkBodyLimitSetting); }

int64_t KDServiceServer::RequestBudget() { return PositiveNumber(linkRequestBudgetSetting); }
