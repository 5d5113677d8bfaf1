#include "link/session/KDServiceProxy.h"

#include <utility>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/session/IKDSessionHost.h"
#include "link/session/KDSessionGate.h"
#include "link/session/KDSessionStubs.h"
#include "service/logs/KestrelLogger.h"
#include "service/manager/IKDManager.h"
#include "service/manager/KestrelDiskManager.h"

namespace {

std::string IdentityOf(const KXRMethodCall& call) {
  const KXRCaller* caller = call.Caller();
  return caller ? caller->Identity() : std::string();
}

}  // namespace

KDServiceProxy::KDServiceProxy(IKDSessionHost* host) : host_(host) { KD_ASSERT(host != nullptr); }

KDServiceProxy::~KDServiceProxy() = default;

void KDServiceProxy::OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int, int,
                                      int) {
  delete searchData;
  delete deletedFiles;
}

// ---- the manager's registration

void KDServiceProxy::SetManager(IKDManager* manager, KXRCallable* callable) {
  KXRDispatcher& dispatcher = host_->Dispatcher();
  const int handle = (manager && callable) ? dispatcher.AddCallable(callable, kXRServiceIdentity) : -1;
  int old;
  {
    std::lock_guard<std::mutex> guard(lock_);
    old = managerHandle_;
    managerHandle_ = handle;
    managerIdentity_ = kXRServiceIdentity;
    manager_ = handle == -1 ? nullptr : manager;
    managerCallable_ = handle == -1 ? nullptr : callable;
  }
  if (old != -1) dispatcher.RemoveHandle(old, false);
}

KDServiceProxy::ManagerHold KDServiceProxy::GetManager() {
  std::lock_guard<std::mutex> guard(lock_);
  ManagerHold result;
  if (managerHandle_ == -1) return result;
  result.hold = host_->Dispatcher().FindCallable(managerHandle_, managerIdentity_);
  if (result.hold.get() == managerCallable_ && managerCallable_) result.manager = manager_;
  else result.hold = KXRDispatcher::Target();
  return result;
}

int KDServiceProxy::RetainManager(const std::string& identity) {
  KXRDispatcher& dispatcher = host_->Dispatcher();
  int old;
  int handle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!managerCallable_) return -1;
    handle = dispatcher.AddCallable(managerCallable_, identity);
    old = managerHandle_;
    managerHandle_ = handle;
    managerIdentity_ = identity;
  }
  if (old != -1 && old != handle) dispatcher.RemoveHandle(old, false);
  return handle;
}

int KDServiceProxy::ManagerHandle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return managerHandle_;
}

// ---- the session methods

void KDServiceProxy::Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  const CStr& method = call.MethodName();
  if (method == "Hello") return Hello(call);
  if (method == "Ping") return response.AddParam("return", "pong");
  if (method == "ClearConfig") return ClearConfig(call);
  if (!host_->Sessions().IsGreeted(call.Caller()))
    KD_THROW(xMethodCallBeforeHello, "Method call received but hello must come first: %s", method);

  if (method == "ManagerRetain") {
    const int handle = RetainManager(IdentityOf(call));
    if (handle == -1) KD_THROW(xManagerNotAvailable, "No disk manager");
    response.AddParam("objectHandle", handle);
  } else if (method == "ManagerRelease") {
    // The handle stays valid.
  } else if (method == "GetEvents") {
    GetEvents(dispatcher, call, response);
  } else if (method == "SetDebugLevel") {
    SetDebugLevel(call.GetIntParam("level"));
  } else if (method == "GetLastConfigFileName") {
    response.AddParam("return", GetLastConfigFileName());
  } else if (method == "logger.Create") {
    CreateLogger(dispatcher, call, response);
  } else if (method == "backupsel.Create") {
    response.AddParam("objectHandle", dispatcher.AddOwned(std::make_unique<BackupSelectionStub>(), IdentityOf(call)));
  } else if (method == "bjo.Create") {
    CreateBackupJobOracle(dispatcher, call, response);
  } else {
    KD_THROW(xMethodNotFound, "Method %s not recognized.", method);
  }
}

void KDServiceProxy::Hello(KXRMethodCall& call) {
  CStr name;
  call.GetStringParam("name", name);
  const int major = call.GetIntParam("major");
  const int minor = call.GetIntParam("minor");
  if (!(name == kProductName))
    KD_THROW(xHelloMismatch, "Frontend/service product mismatch: Frontend: %s; Service: %s", name, kProductName);
  if (major != kMajorVersion)
    KD_THROW(xHelloMismatch, "Frontend/service protocol version mismatch: Frontend: %d; Service: %d", major,
             kMajorVersion);
  if (minor != kMinorVersion && DebugLevel() >= 3) {
    const KDException warning = KD_EXCEPTION(xHelloMismatch,
                                             "Your frontend software version does not match your server software "
                                             "version. Some features may not work properly unless you are running "
                                             "the same version.");
    KD_REPORT(3, kReportWarning, warning, "%s",
              minor < kMinorVersion ? "Frontend software is an older version than running service"
                                    : "Frontend software is a newer version than running service");
  }

  KXRCaller* caller = call.Caller();
  KDSessionGate& sessions = host_->Sessions();
  if (call.HasParam("token")) {
    CStr token;
    call.GetStringParam("token", token);
    if (!caller || !sessions.CheckToken(token)) KD_THROW(xInvalidXmlRpcClient, "Invalid client token");
    caller->tokenHolder = true;
  }
  if (!caller || caller->Identity().empty()) KD_THROW(xInvalidXmlRpcClient, "Caller not identified: Hello");

  if (ManagerHold held = GetManager(); held && held.manager->IsConfigured()) {
    const std::unique_ptr<GlobalConfig> config = held.manager->GetActiveConfiguration();
    if (config && (config->securityFlags.value & kSecurityMonitorPassword)) {
      CStr password;
      const bool given = call.HasParam("password");
      if (given) call.GetStringParam("password", password);
      const CStr& expected = config->loginAccount.password.value;
      if (!given || !ConstantTimeEquals(password.c_str(), password.Length(), expected.c_str(), expected.Length()))
        KD_THROW(xSettingsPasswordInvalid, "Password required to connect monitor");
    }
  }
  sessions.Greet(caller);
}

void KDServiceProxy::ClearConfig(KXRMethodCall& call) {
  if (!KDSessionGate::IsAdmin(call.Caller())) KD_THROW(xAccessDenied, "Only an administrator may clear the configuration");
  if (ManagerHold held = GetManager()) held.manager->DeleteConfig();
  host_->SetManager(std::make_unique<KestrelDiskManager>(this, host_->ManagerDelegate()));
}

void KDServiceProxy::GetEvents(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  response.AddParam("events", "");
  if (!call.HasParam("optionalManagerHandle")) return;
  const int handle = call.GetIntParam("optionalManagerHandle");
  call.GetInt64Param("lastLoggerModifiedTime");
  KXRCallable* managerCallable;
  {
    std::lock_guard<std::mutex> guard(lock_);
    managerCallable = managerCallable_;
  }
  const KXRDispatcher::Target target = dispatcher.FindCallable(handle, IdentityOf(call));
  if (!target || target.get() != managerCallable) KD_THROW(xBadObjectHandle);
}

void KDServiceProxy::CreateLogger(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  auto logger = std::make_unique<KestrelLogger>(KestrelLogger::kLoggingOff);
  {
    ManagerHold held = GetManager();
    if (!held) KD_THROW(xManagerNotAvailable, "No disk manager");
    const std::unique_ptr<GlobalConfig> config = held.manager->GetActiveConfiguration();
    CStr folder = config ? config->cacheDirectory.value : CStr();
    folder.Append("logs", 4);
    logger->SetLogFolder(folder.c_str());
  }
  response.AddParam("objectHandle", dispatcher.AddOwned(std::move(logger), IdentityOf(call)));
}

void KDServiceProxy::CreateBackupJobOracle(KXRDispatcher& dispatcher, KXRMethodCall& call,
                                           KXRMethodResponse& response) {
  CStr configuration;
  call.GetStringParam("configuration", configuration);
  auto oracle = std::make_unique<BackupJobOracleStub>(configuration);
  response.AddParam("objectHandle", dispatcher.AddOwned(std::move(oracle), IdentityOf(call)));
}
