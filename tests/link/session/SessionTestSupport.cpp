/*
 * Runs session calls inside the test process: parameters become request XML, the dispatcher runs
 * it for a given caller with the proxy as target, and the answer or the KDException becomes a
 * CallResult. CallHandle and Hello only prepare parameters and end in Call. The service object
 * also plays the host: it keeps one current manager, and a replacement goes under hostLock_ to the
 * proxy, the added fronts and the dispatcher.
 */
#include "tests/link/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/xmlrpc/KXRText.h"
#include "net/services/PingwellClientSingleton.h"

namespace {

// Values are pasted into the request as they are, so a text with markup of its own, such as a job
// configuration, must be escaped to arrive as one string.
std::string Escape(const std::string& text) {
  CStr out;
  KXRAppendEscaped(out, CStr(std::string_view(text)));
  return std::string(out.View());
}

std::string Request(const std::string& method, const std::vector<Param>& params) {
  std::string request = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
  for (const Param& p : params) request += "<param name=\"" + p.name + "\"><value>" + p.valueXML + "</value></param>";
  return request + "</params></methodCall>";
}

}  // namespace

Param IntParam(const char* name, int value) { return {name, "<int>" + std::to_string(value) + "</int>"}; }
Param StringParam(const char* name, const std::string& value) {
  return {name, "<string>" + Escape(value) + "</string>"};
}
// Sent as a string with the prefix "_i8:", so 0 travels as "_i8:0".
Param Int64Param(const char* name, long long value) {
  return {name, "<string>_i8:" + std::to_string(value) + "</string>"};
}

std::string CallResult::String(const char* name) const {
  CStr text;
  response->GetStringParam(name, text);
  return std::string(text.View());
}

SessionService::SessionService() {
  dispatcher_.SetCallGate(&gate_);
  // Takes hostLock_, which is not recursive, so the gate must not be made to ask for the stamp on
  // a thread that already holds it, as SetManager does. Until the first manager is set the answer
  // is 0.
  gate_.SetMonitorPasswordSource([this] {
    std::lock_guard<std::mutex> guard(hostLock_);
    return current_ ? current_->MonitorPasswordStamp() : uint64_t(0);
  });
  gate_.LoadToken(ConfigurationFolder().c_str());
  fanout_.AddReceiver(&proxy_);
  auto manager = std::make_unique<KestrelDiskManager>(&fanout_, nullptr);
  current_ = manager.release();
  proxy_.SetManager(current_, current_);
}

// The proxy lets go of the manager before it is shut down and deleted. The delete is direct, not
// through the dispatcher, so no call may still be running; the fan-out given to the manager is a
// member and outlives it.
SessionService::~SessionService() {
  proxy_.SetManager(nullptr, nullptr);
  current_->Shutdown();
  delete current_;
  PingwellClientSingleton::ShutdownIfStarted();
}

KXRCaller SessionService::Uid(int uid) {
  KXRCaller caller;
  caller.uid = uid;
  caller.gid = uid;
  return caller;
}

KXRCaller SessionService::Admin(int uid) {
  KXRCaller caller = Uid(uid);
  caller.admin = true;
  return caller;
}

// Only a KDException becomes a result; anything else thrown leaves through this call. When the
// dispatch throws, response stays null, so check ok before Int, String or Has, which dereference
// it.
CallResult SessionService::Call(KXRCaller* caller, const std::string& method, const std::vector<Param>& params) {
  CallResult result;
  try {
    const CStr text = dispatcher_.DispatchText(&proxy_, CStr(std::string_view(Request(method, params))), caller);
    result.ok = true;
    result.text = std::string(text.View());
    result.response = std::make_unique<KXRMethodResponse>();
    result.response->FromXML(text.c_str());
  } catch (const KDException& e) {
    result.code = e.code;
    result.message = std::string(e.errorDetails.View());
  }
  return result;
}

CallResult SessionService::CallHandle(KXRCaller* caller, int handle, const std::string& method,
                                      std::vector<Param> params) {
  params.insert(params.begin(), IntParam("objectHandle", handle));
  return Call(caller, method, params);
}

CallResult SessionService::Hello(KXRCaller* caller, std::vector<Param> extra, int major, int minor,
                                 const std::string& name) {
  std::vector<Param> params{StringParam("name", name), IntParam("major", major), IntParam("minor", minor)};
  params.insert(params.end(), extra.begin(), extra.end());
  return Call(caller, "Hello", params);
}

void SessionService::Configure(int securityFlags, const char* password) {
  auto config = std::make_unique<GlobalConfig>();
  config->cacheDirectory.Set((root_.Path() + "/cache/").c_str());
  config->securityFlags.Set(securityFlags);
  config->loginAccount.password.Set(password);
  Manager().SetConfig(std::move(config));
  Manager().SaveConfig(false);
}

bool SessionService::SettingsFileExists() const {
  return ::SettingsFileExists(kServiceSettingsFileName, kSettingsLocationMachine);
}

std::string SessionService::Token() const {
  std::string token;
  FILE* f = std::fopen((std::string(root_.Path()) + "/config/" + KDSessionGate::kTokenFileName).c_str(), "r");
  if (!f) return token;
  char buffer[128];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  return std::string(buffer, n);
}

// The lock is held throughout, so no front can be added with the old manager halfway. The proxy
// and the fronts get the new manager before the old one is handed over for deletion, since calls
// may still be running in it.
void SessionService::SetManager(std::unique_ptr<KestrelDiskManager> manager) {
  std::lock_guard<std::mutex> guard(hostLock_);
  KestrelDiskManager* old = current_;
  old->Shutdown();
  current_ = manager.release();
  proxy_.SetManager(current_, current_);
  for (KDServiceProxy* front : fronts_) front->SetManager(current_, current_);
  dispatcher_.RemoveCallable(old, true);  // deleted once no call runs in it
}

// Listing and registering happen under one lock, so a replacement either finds the front in the
// list or has already set the manager it gets here.
void SessionService::AddFront(KDServiceProxy* front) {
  std::lock_guard<std::mutex> guard(hostLock_);
  fronts_.push_back(front);
  fanout_.AddReceiver(front);
  front->SetManager(current_, current_);
}

void SessionService::RemoveFront(KDServiceProxy* front) {
  std::lock_guard<std::mutex> guard(hostLock_);
  std::erase(fronts_, front);
  fanout_.RemoveReceiver(front);
  front->SetManager(nullptr, nullptr);
}

CStr SessionService::ConfigurationFolder() {
  const std::string folder = root_.Path() + "/config";
  CreateDirectoryTree(folder.c_str());
  return CStr(std::string_view(folder));
}

bool SessionService::VolumeCredentials(CStr& user, CStr& password) {
  user = "kestreldisk";
  password = CStr(LoadSecretFile(ConfigurationFolder().c_str(), KDSessionGate::kVolumePasswordFileName, nullptr));
  return true;
}
