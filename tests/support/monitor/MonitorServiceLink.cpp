/*
 * Runs the service inside the test process and connects to it as a client would.
 * StartServiceForMonitor comes first, because it sets the transport address that
 * ConnectManagerProxy then sends its "Hello" to.
 */
#include "tests/support/monitor/MonitorServiceLink.h"

#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/support/PeerProcess.h"

std::unique_ptr<KDService> StartServiceForMonitor(KDService::Options options, KDService::ManagerHook hook) {
  // Chosen here rather than left at 0, because the transport below must be given the same number.
  if (options.port == 0) options.port = FreeLoopbackPort();
  auto service = std::make_unique<KDService>(options, KDService::Clock(), [hook](KestrelDiskManager& manager) {
    manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
    manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    // Runs after the two empty handlers are set, so a test can put its own in their place.
    if (hook) hook(manager);
  });
  service->Tick();
  KXRTransport::SetServiceAddress("127.0.0.1", options.port);
  return service;
}

std::unique_ptr<KDManagerProxy> ConnectManagerProxy(KestrelDiskManagerEvents* events) {
  KXRMethodCall hello("Hello");
  hello.AddParam("name", KDServiceProxy::kProductName);
  hello.AddParam("major", KDServiceProxy::kMajorVersion);
  hello.AddParam("minor", KDServiceProxy::kMinorVersion);
  hello.EndParams();
  KXRMethodResponse response;
  KXRTransport::GetTransport()->Send(hello, response, 20);
  auto proxy = std::make_unique<KDManagerProxy>(events);
  // Follows the "Hello" above, so the service has been greeted before a manager is asked for.
  proxy->ManagerRetain();
  return proxy;
}
