// A recording fake of the service for monitor tests: the real KDManagerProxy (and every
// other caller of the process-wide transport) over an in-memory transport that records
// each request in order (method name, parameters as XML-RPC values) and answers it from
// a script per method: result parameters, a fault of the service (code and text), a
// failure to reach the service, and a delay. Methods without a script answer as a
// configured service on platform 2 does (Defaults below); unknown methods answer an
// empty result.
//
// Threads: any thread may send through the transport and read the records; scripts are
// set by the test thread (they may also be changed while calls run).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/manager/KDManagerProxy.h"
#include "link/transport/KXRTransport.h"
#include "tests/support/HangGuard.h"

class KXRMethodResponse;

// One request as the service would have received it.
struct RecordedCall {
  std::string method;
  // In wire order; an object written directly into its <value> (a restore list) has a
  // null value: read it from text.
  std::vector<std::pair<std::string, std::shared_ptr<KXRValue>>> params;
  std::string text;  // the whole call document

  bool Has(const std::string& name) const { return Find(name) != nullptr; }
  // The parameter of that name; null when absent.
  const KXRValue* Find(const std::string& name) const;
  // Typed readers; a missing parameter or one of another kind fails the test and answers
  // the kind's zero.
  int Int(const std::string& name) const;
  int64_t Int64(const std::string& name) const;
  bool Bool(const std::string& name) const;
  std::string String(const std::string& name) const;
};

// How one method answers.
struct ScriptedAnswer {
  // Appends the result parameters ("return", "objectHandle" ...) to the response.
  std::function<void(KXRMethodResponse&)> result;
  // Non-zero: the service answers with a fault carrying an exception of this code and text.
  int faultCode = 0;
  std::string faultText;
  // When set, the fault carries this exception whole (server code, HTTP status ...).
  std::shared_ptr<const KDException> faultException;
  // The service cannot be reached: the transport error (xServiceTransport) is thrown.
  bool unreachable = false;
  // Waited before the answer (real time: keep it short).
  int delayMilliseconds = 0;

  static ScriptedAnswer Value(std::function<void(KXRMethodResponse&)> result);
  static ScriptedAnswer Return(int value);
  static ScriptedAnswer Return(bool value);
  static ScriptedAnswer Return(const char* text);
  static ScriptedAnswer Fault(int code, std::string text);
  static ScriptedAnswer Fault(const KDException& e);
  static ScriptedAnswer Unreachable();
};

class ScriptedTransport : public KXRTransport {
 public:
  ScriptedTransport();

  void Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) override;

  // Every later call of that method answers so (replacing the default).
  void Script(const std::string& method, ScriptedAnswer answer);
  // The next call of that method answers so, once; then the standing script again.
  void ScriptOnce(const std::string& method, ScriptedAnswer answer);
  // Back to the defaults.
  void ClearScripts();

  std::vector<RecordedCall> Calls() const;
  // The method names in order.
  std::vector<std::string> Methods() const;
  // The calls of that method, in order.
  std::vector<RecordedCall> CallsOf(const std::string& method) const;
  int Count(const std::string& method) const;
  void ClearCalls();
  // Waits until that method was called at least n times; false when that never happened
  // (the limit is a hang guard only).
  bool WaitFor(const std::string& method, int n = 1, int limitMs = kHangGuardMs) const;

  // The manager handle ManagerRetain hands out by default.
  static constexpr int kManagerHandle = 0x101;
  // The defaults: "Ping", "Hello", "Goodbye", "SetDebugLevel" succeed; "ManagerRetain"
  // answers kManagerHandle; "GetEvents" no records and, with the handle, the status of an
  // idle, configured service that is online; "mgr.GetPlatform" 2; "mgr.IsConfigured",
  // "mgr.IsOnline", "mgr.IsAllBackupsEnabled" true; "mgr.GetManagerState" 2;
  // "mgr.GetActiveConfiguration" and "mgr.GetEmptyConfiguration" a configuration with
  // the account "user@example.com". Unscripted, "mgr.RunSingleOnlineCheck" probes the
  // online-check host of this process through the call's proxy, as the service would
  // (OnlineCheckAnswer).
  static ScriptedAnswer DefaultAnswer(const std::string& method);
  static ScriptedAnswer OnlineCheckAnswer(const std::string& proxy);

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<RecordedCall> calls_;                          // guarded by lock_
  std::map<std::string, ScriptedAnswer> scripts_;            // guarded by lock_
  std::map<std::string, std::vector<ScriptedAnswer>> once_;  // guarded by lock_
};

// The fake installed as the process-wide transport for its lifetime (reset afterwards),
// with a real manager proxy over it that holds the default handle.
class RecordingService {
 public:
  // events: where the proxy replays events (null drops them).
  explicit RecordingService(KestrelDiskManagerEvents* events = nullptr);
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  ScriptedTransport& Transport() { return *transport_; }
  std::shared_ptr<ScriptedTransport> SharedTransport() { return transport_; }
  KDManagerProxy& Proxy() { return *proxy_; }

 private:
  std::shared_ptr<ScriptedTransport> transport_;
  std::unique_ptr<KDManagerProxy> proxy_;
};
