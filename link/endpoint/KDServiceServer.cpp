#include "link/endpoint/KDServiceServer.h"

#include <cstdlib>

#include "foundation/port/KestrelPaths.h"
#include "link/endpoint/KDServiceClient.h"

KestrelSetting linkBodyLimitSetting("linkBodyLimit", "16777216");
KestrelSetting linkRequestBudgetSetting("linkRequestBudget", "67108864");

namespace {

int64_t PositiveNumber(const KestrelSetting& setting) {
  const int64_t value = strtoll(setting.Get().c_str(), nullptr, 10);
  return value > 0 ? value : strtoll(setting.Default(), nullptr, 10);
}

}  // namespace

KDServiceServer::KDServiceServer(IKDSessionHost* host) : KDServiceProxy(host), host_(host) {
  SetVerbose(false);
  SetIdentifyPeers(true);
  SetReservedWorkers(kAdminWorkers);
}

KDServiceServer::~KDServiceServer() { Stop(); }

CStr KDServiceServer::DefaultSocketPath() { return GetPreferencesFolder() + kSocketName; }

DAVClient* KDServiceServer::NewClient() { return new KDServiceClient(this); }

bool KDServiceServer::ReserveRequestMemory(int64_t bytes) {
  if (bytes <= 0) return true;
  const int64_t budget = RequestBudget();
  int64_t current = reserved_.load(std::memory_order_acquire);
  do {
    if (bytes > budget - current) return false;
  } while (!reserved_.compare_exchange_weak(current, current + bytes, std::memory_order_acq_rel));
  return true;
}

void KDServiceServer::ReleaseRequestMemory(int64_t bytes) {
  if (bytes > 0) reserved_.fetch_sub(bytes, std::memory_order_acq_rel);
}

int64_t KDServiceServer::BodyLimit() { return PositiveNumber(linkBodyLimitSetting); }

int64_t KDServiceServer::RequestBudget() { return PositiveNumber(linkRequestBudgetSetting); }
