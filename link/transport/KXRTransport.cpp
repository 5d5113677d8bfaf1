/*
 * Keeps the one transport of the process and hands out shared references to it. GetTransport makes
 * an HTTP transport on demand from the stored address, while the Use functions put a ready one in
 * its place. Since a reset also empties the address, switching to another address takes
 * ResetTransport, then SetServiceAddress, then GetTransport.
 */
#include "link/transport/KXRTransport.h"

#include <atomic>
#include <mutex>

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "link/transport/KXRGatewayTransport.h"
#include "link/transport/KXRHTTPTransport.h"

namespace {

struct TransportState {
  std::mutex lock;
  std::shared_ptr<KXRTransport> current;  // guarded by lock
  CStr address;                           // guarded by lock
  int port = 0;                           // guarded by lock
};

TransportState& State() {
  static TransportState state;
  return state;
}

// Relaxed order is enough, as no other data is published through this key.
std::atomic<int> g_linkReportKey{0};

}  // namespace

void KXRTransport::SetServiceAddress(const char* address, int port) {
  TransportState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Null is stored as empty, which GetTransport refuses when it has to make a transport.
  s.address = address ? address : "";
  s.port = port;
}

std::shared_ptr<KXRTransport> KXRTransport::GetTransport() {
  TransportState& s = State();
  // Held through the creation, so two threads arriving together get the same transport.
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.current) {
    if (s.address.IsEmpty()) KD_THROW(xServiceTransport, "Internal error: service address is empty.");
    s.current = std::make_shared<KXRHTTPTransport>(s.address.c_str(), s.port, kServicePath);
  }
  return s.current;
}

void KXRTransport::UseGatewayTransport(IKDGatewayCaller* connection, const KDGatewayAddress& party) {
  UseTransport(std::make_shared<KXRGatewayTransport>(connection, party));
}

void KXRTransport::UseLocalTransport(const char* socketPath) {
  UseTransport(std::make_shared<KXRHTTPTransport>(socketPath, kServicePath));
}

void KXRTransport::UseTransport(std::shared_ptr<KXRTransport> transport) {
  std::shared_ptr<KXRTransport> old;  // released after the lock, when no Send holds it
  TransportState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  old = std::move(s.current);
  s.current = std::move(transport);
}

void KXRTransport::ResetTransport() {
  // Declared ahead of the guard: locals are destroyed in reverse order, so the mutex is free again
  // before a transport's destructor can run.
  std::shared_ptr<KXRTransport> old;
  TransportState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  old = std::move(s.current);
  s.address.Clear();
  s.port = 0;
}

void KXRTransport::SetLinkReportKey(int key) { g_linkReportKey.store(key, std::memory_order_relaxed); }

int KXRTransport::LinkReportKey() { return g_linkReportKey.load(std::memory_order_relaxed); }

KDException KXRTransport::TransportError(const KXRMethodCall& call, const KDException& cause) {
  const CStr message = CStr::Format("Transport error during %s", call.MethodName());
  KDException e(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", &cause, message.c_str());
  // Read at the time of the failure, so a key set later also counts for transports that exist
  // already.
  e.exceptionActivityID = LinkReportKey();
  return e;
}
