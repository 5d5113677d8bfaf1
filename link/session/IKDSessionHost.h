// IKDSessionHost: what the session methods need of the service host: its dispatcher, its
// session rules, the installing of a new disk manager (the current one each proxy knows
// by its handle), and the folder of its configuration. The host implements it; any thread may call it.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"

class KDSessionGate;
class KestrelDiskManager;
class KestrelDiskManagerDelegate;
class KestrelDiskManagerEvents;
class KXRDispatcher;

class IKDSessionHost {
 public:
  virtual KXRDispatcher& Dispatcher() = 0;
  // Greeting, identities and the install token, shared by every front of the host.
  virtual KDSessionGate& Sessions() = 0;
  // Installs a new manager: the old one is shut down, every proxy of the host registers
  // the new one (KDServiceProxy::SetManager), and the old one is deleted once no call
  // runs in it (through the dispatcher). Called on a link worker inside a call.
  virtual void SetManager(std::unique_ptr<KestrelDiskManager> manager) = 0;
  // The delegate a new manager is made with (may be null).
  virtual KestrelDiskManagerDelegate* ManagerDelegate() = 0;
  // The event sink a new manager is made with; null: the proxy that makes it.
  virtual KestrelDiskManagerEvents* ManagerEvents() { return nullptr; }
  // The folder of the service's configuration (the install token's file lies there).
  virtual CStr ConfigurationFolder() = 0;
  // The local WebDAV volume's HTTP Basic credentials (its user and password); false when
  // the host keeps none.
  virtual bool VolumeCredentials(CStr& user, CStr& password) {
    (void)user;
    (void)password;
    return false;
  }

 protected:
  ~IKDSessionHost() = default;
};
