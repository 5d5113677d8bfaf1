/*
 * Answers a monitor's session calls and carries the disk manager's events to it. A client first
 * greets with Hello, which checks product, version, token and password and opens its event queue.
 * It then takes a manager handle with ManagerRetain and polls GetEvents, which returns the queued
 * records and, on request, a status. In the other direction, the On... callbacks turn events into
 * records, and Queue spreads these over the queues by audience. Two locks split the state: lock_
 * guards the manager registration and its handles, queuesLock_ the queues and the kept errors.
 */
#include "link/session/KDServiceProxy.h"

#include <utility>
#include <vector>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelLogLimit.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/events/KDEventRecords.h"
#include "link/session/IKDSessionHost.h"
#include "link/session/KDSessionGate.h"
#include "link/session/KDSessionStubs.h"
#include "service/logs/KestrelLogger.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/manager/ManagerCallerRules.h"
#include "service/manager/PasswordThrottle.h"
#include "service/selection/BackupJobOracle.h"
#include "service/selection/BackupSelectionController.h"
#include "service/selection/SelectionViews.h"
#include "service/surface/BackupLogStruct.h"
#include "service/surface/IKDManager.h"

namespace {

// Gives an empty string for a call without a caller. The result is the key for event queues,
// retained handles and owned objects, so everything made under it belongs to that identity and not
// to a single connection.
std::string IdentityOf(const KXRMethodCall& call) {
  const KXRCaller* caller = call.Caller();
  return caller ? caller->Identity() : std::string();
}

}  // namespace

KDServiceProxy::KDServiceProxy(IKDSessionHost* host) : host_(host) { KD_ASSERT(host != nullptr); }

KDServiceProxy::~KDServiceProxy() = default;

namespace {

// Turns a caller class into one bit of an audience mask. Queue makes the same shift from the
// audience stored as an int, so the two must stay in step.
constexpr unsigned Bit(CallerClass who) { return 1u << unsigned(who); }
constexpr unsigned kEveryone = Bit(CallerClass::kAdmin) | Bit(CallerClass::kRelayGuest) | Bit(CallerClass::kObserver);
constexpr unsigned kNotObservers = Bit(CallerClass::kAdmin) | Bit(CallerClass::kRelayGuest);

}  // namespace

// Finds or makes the queue of an identity and marks it as used. The caller must hold queuesLock_,
// as Hello and GetEvents do; the reference may be used only while that lock is held, since a later
// call can evict the queue.
SimpleEventQueue& KDServiceProxy::OpenQueue(const std::string& identity, int audience) {
  IdentityQueue& entry = queues_[identity];
  if (!entry.queue) {
    // The new entry is already in the map here and counts towards the size, hence the >
    // comparison. It has no queue yet, so the search below passes over it. With a cap of 2, queues
    // A (lastUse 5) and B (lastUse 3) and a new C, the size is 3 and B goes, together with its
    // unfetched events.
    if (queues_.size() > kMaxQueues) {
      auto oldest = queues_.end();
      for (auto i = queues_.begin(); i != queues_.end(); ++i)
        if (i->second.queue && (oldest == queues_.end() || i->second.lastUse < oldest->second.lastUse)) oldest = i;
      if (oldest != queues_.end()) queues_.erase(oldest);
    }
    entry.queue = std::make_unique<SimpleEventQueue>(kEventQueueCap);
  }
  // Set at each opening, because the class of an identity can change, for example once it has
  // shown the install token. Later events then follow the new class; those already queued stay.
  entry.audience = audience;
  entry.lastUse = ++uses_;
  // Events that came while no administrator had a queue were parked in events_. The first
  // administrator to open a queue takes them over, so they are delivered once and not to each
  // administrator.
  if (audience == int(CallerClass::kAdmin)) events_.MoveTo(*entry.queue);
  return *entry.queue;
}

// Looks only: an identity without a queue gives null, no queue is made, and lastUse stays as it
// is, so the call does not protect a queue from eviction.
SimpleEventQueue* KDServiceProxy::EventsOf(const std::string& identity) {
  std::lock_guard<std::mutex> guard(queuesLock_);
  const auto found = queues_.find(identity);
  return found == queues_.end() ? nullptr : found->second.queue.get();
}

// Adds one event to each queue whose audience is in the mask. Observers get observerPayload in
// place of payload when there is one. Takes queuesLock_ itself, so it must not be called with that
// lock held.
void KDServiceProxy::Queue(const char* type, const CStr& payload, bool deduplicate, unsigned audiences,
                           const CStr* observerPayload) {
  std::lock_guard<std::mutex> guard(queuesLock_);
  bool anAdmin = false;
  for (auto& [identity, entry] : queues_) {
    const bool admin = entry.audience == int(CallerClass::kAdmin);
    anAdmin = anAdmin || admin;
    if (!(audiences & (1u << unsigned(entry.audience)))) continue;
    const bool observer = entry.audience == int(CallerClass::kObserver);
    entry.queue->AddEvent(type, observer && observerPayload ? *observerPayload : payload, deduplicate);
  }
  // Without an administrator's queue the event is parked with its full payload, even if guests or
  // observers have just received it. Only OpenQueue for an administrator empties events_, so the
  // full text does not reach an observer this way.
  if (!anAdmin) events_.AddEvent(type, payload, deduplicate);
}

// ---- the events

namespace R = KDEventRecords;

void KDServiceProxy::OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                      int backupJobID, int notifyParam) {
  // Both objects are owned from here on and freed at the end, also when building the record
  // throws. The raw pointers stay valid for the record because the owners live until the function
  // returns.
  const std::unique_ptr<BackupThreadSearchData> search(searchData);
  const std::unique_ptr<DeletedFileList> deleted(deletedFiles);
  Queue(R::kBackupFileList, R::BackupFileList(searchData, deletedFiles, bucketID, backupJobID, notifyParam), false,
        kNotObservers);
}

void KDServiceProxy::OnDebugPrint(const CStr& line) {
  Queue(R::kDebugPrint, R::DebugPrint(line), false, Bit(CallerClass::kAdmin));
}

// Observers learn that an error came and of which kind, not its text, which may name
// files: a sentence of their own says so.
CStr KDServiceProxy::ObserverHeading(int type) {
  if (type >= kReportError) return "The backups of this computer met an error; its administrators can see the details.";
  if (type == kReportWarning)
    return "The backups of this computer gave a warning; its administrators can see the details.";
  return "The backups of this computer gave a message; its administrators can see the details.";
}

// Builds two records of the same exception: the full one, and one for observers that keeps the
// error code and its identifier but has an empty message and a general heading.
void KDServiceProxy::OnException(int type, const KDException& e, const CStr& message) {
  const CStr observed =
      R::Exception(type, KDException(e.code, "", 0, "", KDErrorCodeIdentifier(e.code)), ObserverHeading(type));
  const CStr payload = R::Exception(type, e, message);
  // Errors are kept for monitors that greet later; warnings and messages are not. Keeping comes
  // before queueing: a new monitor greeting between the two steps then gets the error twice, which
  // its list absorbs, whereas in the reverse order it would miss it. The block ends before Queue,
  // which takes the same lock.
  if (type >= kReportError) {
    std::lock_guard<std::mutex> guard(queuesLock_);
    keptErrors_.push_back({e.exceptionActivityID, payload, observed});
    while (keptErrors_.size() > kKeptErrors) keptErrors_.pop_front();
  }
  Queue(R::kException, payload, false, kEveryone, &observed);
}

// The kept copies go first, then the clear event is sent. In the reverse order a monitor greeting
// in between would be handed the error after the clear event had gone out, and would go on showing
// it.
void KDServiceProxy::OnClearException(int activityId) {
  {
    std::lock_guard<std::mutex> guard(queuesLock_);
    std::erase_if(keptErrors_, [&](const KeptError& kept) { return kept.activityID == activityId; });
  }
  Queue(R::kClearException, R::ClearException(activityId), false, kEveryone);
}

void KDServiceProxy::OnConfigurationChanged() { Queue(R::kConfigurationChanged, CStr(), false, kEveryone); }

void KDServiceProxy::OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) {
  // The one event here queued with deduplicate set; the others are queued even when they repeat.
  Queue(R::kMapDrive, R::MapDrive(skipPrefix, port, localPath, localhostDriveMapping), true, kNotObservers);
}

void KDServiceProxy::OnUnmapDrive(const CStr& localPath) {
  Queue(R::kUnmapDrive, R::UnmapDrive(localPath), false, kNotObservers);
}

void KDServiceProxy::OnFileSync(const CStr& path, int fse, int fso) {
  Queue(R::kFileSync, R::FileSync(path, fse, fso), false, kNotObservers);
}

void KDServiceProxy::OnRefreshSyncFolderIcon(const CStr& path) {
  Queue(R::kRefreshSyncFolderIcon, R::RefreshSyncFolderIcon(path), false, kNotObservers);
}

void KDServiceProxy::OnMoveToTrashOrDelete(const CStr& path) {
  Queue(R::kMoveToTrashOrDelete, R::MoveToTrashOrDelete(path), false, kNotObservers);
}

void KDServiceProxy::OnShowConfiguration(int sc) {
  Queue(R::kShowConfiguration, R::ShowConfiguration(sc), false, kNotObservers);
}

// ---- the manager's registration

void KDServiceProxy::SetManager(IKDManager* manager, KXRCallable* callable) {
  KXRDispatcher& dispatcher = host_->Dispatcher();
  // The new manager gets its handle before the swap, so the fields change in one step under lock_.
  // If either pointer is null the handle is -1 and all three fields are cleared, which the other
  // methods read as "no manager".
  const int handle = (manager && callable) ? dispatcher.AddCallable(callable, kXRServiceIdentity) : -1;
  std::vector<int> old;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (managerHandle_ != -1) old.push_back(managerHandle_);
    // The handles given out by RetainManager go with the old manager. Clients holding one must
    // call ManagerRetain again; GetEvents answers an old handle with xBadObjectHandle.
    for (const auto& [identity, retained] : retained_) old.push_back(retained);
    retained_.clear();
    managerHandle_ = handle;
    manager_ = handle == -1 ? nullptr : manager;
    managerCallable_ = handle == -1 ? nullptr : callable;
  }
  for (const int h : old) dispatcher.RemoveHandle(h, false);
}

// Returns the current manager with a hold on its dispatcher target. The manager may be used only
// while the hold lives, since SetManager can replace it at any moment. The result is empty when
// there is no manager.
KDServiceProxy::ManagerHold KDServiceProxy::GetManager() {
  std::lock_guard<std::mutex> guard(lock_);
  ManagerHold result;
  if (managerHandle_ == -1) return result;
  result.hold = host_->Dispatcher().FindCallable(managerHandle_, kXRServiceIdentity);
  // The handle must still lead to the callable registered with it. If not, the hold is dropped
  // too, so a result never has a target without a manager.
  if (result.hold.get() == managerCallable_ && managerCallable_)
    result.manager = manager_;
  else
    result.hold = KXRDispatcher::Target();
  return result;
}

// Gives the identity its own handle to the current manager, or -1 when there is none. Each
// identity has one such handle, so a second monitor of the same identity replaces the first one's.
int KDServiceProxy::RetainManager(const std::string& identity) {
  KXRDispatcher& dispatcher = host_->Dispatcher();
  int old = -1;
  int handle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!managerCallable_) return -1;
    // Done under lock_ so that SetManager cannot come between reading the callable and recording
    // its handle. Otherwise a handle to the old manager could enter retained_ after it had been
    // cleared.
    handle = dispatcher.AddCallable(managerCallable_, identity);
    auto [entry, added] = retained_.emplace(identity, handle);
    if (!added) {
      old = entry->second;
      entry->second = handle;
    }
  }
  // The dispatcher may return the handle the identity already had, and removing that would take
  // away the one just given out. If 7 was recorded and 9 comes back, 7 is removed; if 7 comes back
  // again, nothing is.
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
  // These three come before the greeting check: Hello makes the greeting, Ping tells nothing but
  // that the service answers, and ClearConfig makes its own check for an administrator. A method
  // added below this point needs a greeted caller.
  if (method == "Hello") return Hello(call, response);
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
  } else if (method == "GetVolumeCredentials") {
    GetVolumeCredentials(call, response);
  } else if (method == "GetLastConfigFileName") {
    response.AddParam("return", GetLastConfigFileName());
  } else if (method == "logger.Create") {
    CreateLogger(dispatcher, call, response);
  } else if (method == "backupsel.Create") {
    CreateBackupSelection(dispatcher, call, response);
  } else if (method == "bjo.Create") {
    CreateBackupJobOracle(dispatcher, call, response);
  } else {
    KD_THROW(xMethodNotFound, "Method %s not recognized.", method);
  }
}

// Greets a caller or throws. The order matters: versions first, then the token, which can raise
// the caller's class, then the identity, then the monitor password. Greet comes after all of them,
// so a call that fails on the way greets nobody.
void KDServiceProxy::Hello(KXRMethodCall& call, KXRMethodResponse& response) {
  CStr name;
  call.GetStringParam("name", name);
  const int major = call.GetIntParam("major");
  const int minor = call.GetIntParam("minor");
  if (!(name == kProductName))
    KD_THROW(xHelloMismatch, "Frontend/service product mismatch: Frontend: %s; Service: %s", name, kProductName);
  if (major != kMajorVersion)
    KD_THROW(xHelloMismatch, "Frontend/service protocol version mismatch: Frontend: %d; Service: %d", major,
             kMajorVersion);
  // One warning per caller now and then, however often it says "Hello".
  static KLogLimiter helloWarnings("Hello: version warnings");
  // A different minor version is only warned about, unlike the major one. Allow is asked last, so
  // a greeting that would not be reported anyway does not use up the caller's turn. Calls without
  // a caller share the key -1.
  if (minor != kMinorVersion && DebugLevel() >= 3 && helloWarnings.Allow(call.Caller() ? call.Caller()->uid : -1)) {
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
  // The token is optional, but a wrong one ends the call even for a caller who could have greeted
  // without it. The holder is noted before ClassOfCaller is asked below, so that the class can
  // take it into account.
  if (call.HasParam("token")) {
    CStr token;
    call.GetStringParam("token", token);
    if (!caller || !sessions.CheckToken(token)) KD_THROW(xInvalidXmlRpcClient, "Invalid client token");
    sessions.NoteTokenHolder(caller);
  }
  if (!caller || caller->Identity().empty()) KD_THROW(xInvalidXmlRpcClient, "Caller not identified: Hello");
  const std::string identity = caller->Identity();

  // The stamp is read first: a password changed meanwhile leaves this greeting stale.
  const uint64_t stamp = sessions.MonitorPasswordStamp();
  // The password belongs to the configuration, so without a configured manager none is asked for.
  // held lives through the whole block and keeps the manager while its configuration is read.
  if (ManagerHold held = GetManager(); held && held.manager->IsConfigured()) {
    const std::unique_ptr<GlobalConfig> config = held.manager->GetActiveConfiguration();
    if (config && (config->securityFlags.value & kSecurityMonitorPassword)) {
      PasswordThrottle& throttle = PasswordThrottle::Shared();
      // Asked before the password is looked at, so a throttled identity does not learn whether its
      // guess was right.
      throttle.CheckMayTry(identity, xSettingsPasswordInvalid);
      CStr password;
      const bool given = call.HasParam("password");
      if (given) call.GetStringParam("password", password);
      const CStr& expected = config->loginAccount.password.value;
      if (!given || !ConstantTimeEquals(password.c_str(), password.Length(), expected.c_str(), expected.Length())) {
        // Only a wrong password counts as a failed try. A monitor that greets without one, to find
        // out whether it is needed, gets the same error but is not throttled for it.
        if (given) throttle.Failed(identity);
        KD_THROW(xSettingsPasswordInvalid, "Password required to connect monitor");
      }
      throttle.Succeeded(identity);
    }
  }
  sessions.Greet(caller, stamp);
  // Whom an observer's monitor names as the administrators, and whether this caller is
  // one: its monitor then shows the service's state without the commands it may not use.
  const CallerClass audience = ClassOfCaller(caller);
  response.AddParam("adminGroup", linkAdminGroupSetting.Get());
  response.AddParam("observer", audience == CallerClass::kObserver);
  // Held to the end of the function, so the queue is opened and the kept errors added in one step;
  // an event raised meanwhile lands behind them.
  std::lock_guard<std::mutex> guard(queuesLock_);
  SimpleEventQueue& queue = OpenQueue(identity, int(audience));
  // The errors kept so far, again: the monitor's list replaces a copy it already holds.
  for (const KeptError& kept : keptErrors_)
    queue.AddEvent(R::kException, audience == CallerClass::kObserver ? kept.observed : kept.payload, false);
}

void KDServiceProxy::GetVolumeCredentials(KXRMethodCall& call, KXRMethodResponse& response) {
  // The volume listens on this computer alone: its password is for this computer's
  // administrators (the admin group, token holders), who mount it, and for nobody else.
  const KXRCaller* caller = call.Caller();
  // Needs both: an administrator who comes through another front is turned down, and so is a local
  // caller who is not an administrator.
  if (!caller || caller->front != KXRCaller::kLocal || !KDSessionGate::IsAdmin(caller))
    KD_THROW(xAccessDenied, "Only an administrator of this computer may call GetVolumeCredentials");
  CStr user, password;
  // An empty password counts as none and gives the same error as a host that keeps no credentials.
  if (!host_->VolumeCredentials(user, password) || password.IsEmpty())
    KD_THROW(xNotConfigured, "The local volume has no password");
  response.AddParam("user", user);
  response.AddParam("password", password);
}

// Deletes the configuration and puts a fresh manager in place of the old one. It works without a
// current manager too: the deletion is skipped and a new manager is still installed.
void KDServiceProxy::ClearConfig(KXRMethodCall& call) {
  if (!KDSessionGate::IsAdmin(call.Caller()))
    KD_THROW(xAccessDenied, "Only an administrator may clear the configuration");
  // The hold ends with this statement. Kept any longer, it would still tie up the old manager
  // while SetManager below is replacing it.
  if (ManagerHold held = GetManager()) held.manager->DeleteConfig();
  KestrelDiskManagerEvents* events = host_->ManagerEvents();
  // Without a sink from the host this proxy receives the new manager's events itself, through its
  // On... methods.
  host_->SetManager(std::make_unique<KestrelDiskManager>(events ? events : this, host_->ManagerDelegate()));
}

// Takes the caller's waiting events and, if a manager handle is given, adds the manager's status.
// A caller whose queue was evicted gets a new one here, without the kept errors that Hello
// replays.
void KDServiceProxy::GetEvents(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  // The handle is checked and the status built before the records are taken, so a call
  // that fails takes none away.
  const CallerClass audience = ClassOfCaller(call.Caller());
  std::unique_ptr<KXRStruct> status;
  if (call.HasParam("optionalManagerHandle")) {
    const int handle = call.GetIntParam("optionalManagerHandle");
    const int64_t loggerTime = call.GetInt64Param("lastLoggerModifiedTime");
    KXRCallable* managerCallable;
    IKDManager* manager;
    {
      std::lock_guard<std::mutex> guard(lock_);
      managerCallable = managerCallable_;
      manager = manager_;
    }
    const KXRDispatcher::Target target = dispatcher.FindCallable(handle, IdentityOf(call));
    // The handle must belong to this identity and lead to the manager registered now. The pointers
    // copied above are not used before this check, since SetManager may have replaced the manager
    // after the copy was made.
    if (!target || target.get() != managerCallable || !manager) KD_THROW(xBadObjectHandle);
    status = BuildStatus(*manager, loggerTime, audience != CallerClass::kObserver);  // the held target keeps it
  }
  CStr records;
  {
    std::lock_guard<std::mutex> guard(queuesLock_);
    // The records leave the queue here, so steps that can refuse the call belong above this block.
    records = OpenQueue(IdentityOf(call), int(audience)).TakeEvents(kEventsLimit);
  }
  response.AddParamXML("events", records.c_str());
  if (status) response.AddParam("data", *status);
}

// An unconfigured manager gives just the three flags, so a client must read isConfigured before it
// looks for the other members.
std::unique_ptr<KXRStruct> KDServiceProxy::BuildStatus(IKDManager& manager, int64_t loggerTime, bool withReports) {
  auto data = std::make_unique<KXRStruct>();
  const bool configured = manager.IsConfigured();
  data->AddBool("isActive", manager.IsActive());
  data->AddBool("isConfigured", configured);
  data->AddBool("isOnline", manager.IsOnline(true, nullptr));
  if (!configured) return data;

  if (withReports) {
    // The array is attached to data while still empty and then filled through this pointer, which
    // data must outlive.
    auto* reports = new KXRValueArray();
    data->AddMember("operationReports", new KXRValue(reports));
    std::vector<int> buckets{0};  // the manager-wide report first
    // The IDs are copied because config lives only as long as this statement. Buckets 3 and 8 give
    // the list 0, 3, 8; without a configuration only the report for 0 is made.
    if (const std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration())
      for (const BucketConfig* bucket : config->buckets) buckets.push_back(bucket->bucketID.value);
    for (const int bucketID : buckets) {
      try {
        auto element = std::make_unique<KXRStruct>();
        element->AddInt("bucketID", bucketID);
        element->AddXMLObject("activeOperationReport", *manager.GetActiveOperationReport(bucketID));
        element->AddXMLObject("pendingOperationReport", *manager.GetPendingOperationReport(bucketID));
        reports->AddStruct(element.release());
      } catch (KDException& e) {
        // One bucket's failure ends the whole status and no partial list is sent. GetEvents then
        // fails before it takes any records. The element being built is still owned by its
        // unique_ptr and is freed.
        KD_RETHROW(e);
      }
    }
  }

  int64_t nextTime = 0;
  CStr nextName;
  // The manager returns true when nothing is scheduled, the opposite of the member sent. In that
  // case the client gets nextBackupJobSchedule false, time 0 and an empty name, whatever the call
  // left in the variables.
  const bool nothingScheduled = manager.GetNextBackupJobInfo(nextTime, nextName);
  data->AddBool("nextBackupJobSchedule", !nothingScheduled);
  data->AddInt64("nextBackupJobTime", nothingScheduled ? 0 : nextTime);
  data->AddString("nextBackupJobName", nothingScheduled ? CStr() : nextName);
  data->AddInt64("serverTime", GetCurrentTime());
  // Goes in as the time the client sent and comes back as the manager leaves it. The client
  // returns it with its next GetEvents under the same name. lastBackupLogEntry is present only
  // when the manager returned an entry.
  int64_t modified = loggerTime;
  const std::unique_ptr<BackupLog> entry = manager.GetLastBackupLogEntry(modified);
  data->AddInt64("lastLoggerModifiedTime", modified);
  if (entry) data->AddStruct("lastBackupLogEntry", BackupLogToStruct(*entry));
  return data;
}

void KDServiceProxy::FillStatus(IKDManager& manager, int64_t loggerTime, KXRMethodResponse& response) {
  response.AddParam("data", *BuildStatus(manager, loggerTime));
}

void KDServiceProxy::CreateLogger(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  // Made with logging off: this object is handed to the client for calls on the log folder set
  // below.
  auto logger = std::make_unique<KestrelLogger>(KestrelLogger::kLoggingOff);
  {
    ManagerHold held = GetManager();
    if (!held) KD_THROW(xManagerNotAvailable, "No disk manager");
    const std::unique_ptr<GlobalConfig> config = held.manager->GetActiveConfiguration();
    CStr folder = config ? config->cacheDirectory.value : CStr();
    // The name is appended without a separator, so the cache directory has to end with one:
    // "/cache/" gives "/cache/logs".
    folder.Append("logs", 4);
    logger->SetLogFolder(folder.c_str());
  }
  // The dispatcher takes over the logger and files it under the caller's identity. The block above
  // has ended by then, so the manager is no longer held.
  response.AddParam("objectHandle", dispatcher.AddOwned(std::move(logger), IdentityOf(call)));
}

void KDServiceProxy::CreateBackupSelection(KXRDispatcher& dispatcher, KXRMethodCall& call,
                                           KXRMethodResponse& response) {
  // Share passwords go back only to callers who may read secrets.
  auto remote = std::make_unique<RemoteSelectionView>();
  // Has to be set before the view moves into the controller, after which this function no longer
  // has access to it.
  remote->SetSecretsVisible(CallerMayReadSecrets(call.Caller()));
  auto controller = std::make_unique<BackupSelectionController>(std::move(remote));
  response.AddParam("objectHandle", dispatcher.AddOwned(std::move(controller), IdentityOf(call)));
}

void KDServiceProxy::CreateBackupJobOracle(KXRDispatcher& dispatcher, KXRMethodCall& call,
                                           KXRMethodResponse& response) {
  CStr configuration;
  call.GetStringParam("configuration", configuration);
  // The configuration is parsed before anything is registered, so a document that cannot be read
  // leaves no handle behind. The oracle works from this document alone and needs no manager.
  auto oracle = std::make_unique<BackupJobOracle>(ReadBackupJobDocument(configuration));
  response.AddParam("objectHandle", dispatcher.AddOwned(std::move(oracle), IdentityOf(call)));
}
