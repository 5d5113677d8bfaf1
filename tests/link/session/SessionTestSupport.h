// A service in miniature for the session methods: a dispatcher with the session gate, a
// host with a real disk manager (its "mgr." calls reach it by handle), the proxy as every call's default target, and a
// fake front that sends calls as a given caller. Further fronts (a relay end) can be added: they register the manager
// too and receive its events through a fan-out, as in the service. The settings and the install token live in a
// TestRoot. One test thread drives it (calls may run on others).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/events/KDEventFanout.h"
#include "link/session/IKDSessionHost.h"
#include "link/session/KDServiceProxy.h"
#include "link/session/KDSessionGate.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/support/TestRoot.h"

class GlobalConfig;

// The answer to one call: its response, or the exception that became its fault.
struct CallResult {
  bool ok = false;
  int code = 0;
  std::string message;
  std::string text;  // the response text
  std::unique_ptr<KXRMethodResponse> response;
  int Int(const char* name) const { return response->GetIntParam(name); }
  std::string String(const char* name) const;
  bool Has(const char* name) const { return response->HasParam(name); }
};

// One parameter of a request: name and the value's XML.
struct Param {
  std::string name;
  std::string valueXML;
};
Param IntParam(const char* name, int value);
Param StringParam(const char* name, const std::string& value);
Param Int64Param(const char* name, long long value);

class SessionService final : public IKDSessionHost {
 public:
  SessionService();
  ~SessionService();

  // A caller known by its uid (admin when uid 0), and one nobody vouches for.
  static KXRCaller Uid(int uid);
  // A user the front knows as an administrator (a member of the admin group): every
  // method is open to it.
  static KXRCaller Admin(int uid);
  static KXRCaller Nobody() { return KXRCaller(); }

  // Sends one call as caller (null: no caller record) to the proxy or by handle.
  CallResult Call(KXRCaller* caller, const std::string& method, const std::vector<Param>& params = {});
  CallResult CallHandle(KXRCaller* caller, int handle, const std::string& method, std::vector<Param> params = {});
  // A "Hello" of the right product and version, with extra parameters.
  CallResult Hello(KXRCaller* caller, std::vector<Param> extra = {}, int major = 3, int minor = 97,
                   const std::string& name = KDServiceProxy::kProductName);

  // Installs a configuration (its cache folder under the root) and writes the settings.
  void Configure(int securityFlags, const char* password);
  bool SettingsFileExists() const;
  std::string Token() const;

  // Another front: it registers the current manager and gets its events. Remove it
  // before it is destroyed.
  void AddFront(KDServiceProxy* front);
  void RemoveFront(KDServiceProxy* front);

  KDServiceProxy& Proxy() { return proxy_; }
  KestrelDiskManager& Manager() { return *current_; }
  const std::string& Root() const { return root_.Path(); }

  // IKDSessionHost
  KXRDispatcher& Dispatcher() override { return dispatcher_; }
  KDSessionGate& Sessions() override { return gate_; }
  void SetManager(std::unique_ptr<KestrelDiskManager> manager) override;
  KestrelDiskManagerDelegate* ManagerDelegate() override { return nullptr; }
  CStr ConfigurationFolder() override;
  // The volume's password in the configuration folder, as the service keeps it.
  bool VolumeCredentials(CStr& user, CStr& password) override;

 private:
  TestRoot root_;
  KXRDispatcher dispatcher_;
  KDSessionGate gate_;
  KDServiceProxy proxy_{this};
  KDEventFanout fanout_;                   // the manager's event sink: proxy_ and the fronts added
  std::mutex hostLock_;                    // one manager change at a time
  KestrelDiskManager* current_ = nullptr;  // guarded by hostLock_; deleted through the dispatcher
  std::vector<KDServiceProxy*> fronts_;    // guarded by hostLock_
};
