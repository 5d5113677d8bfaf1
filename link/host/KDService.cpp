/*
 * Runs the service's single instance: a loop that connects the relay, brings up the local sockets
 * and drives the disk manager. CreateInstance builds the instance and claims the state folder,
 * PrepareLoop admits one loop, and Run then calls Tick until a stop is signalled. Tick repeats
 * Startup until it succeeds, and TickManager starts the manager's work once the online check
 * answers. SetManager swaps the manager on both fronts, while callers keep the old one alive
 * through their shared pointer. StopInstance ends things in order: fronts, loop, manager,
 * instance.
 */
#include "link/host/KDService.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "davserver/volume/KDServer.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelRestoreNotes.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/transport/KXRHTTPTransport.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"

namespace {

std::atomic<KDService*> g_instance{nullptr};
// Held while the instance is created, handed to its loop, or stopped and deleted.
std::mutex g_lifeLock;

int ReadNumber(const KXMLElement* e) { return int(std::strtol(e->text.text, nullptr, 10)); }

}  // namespace

// The manager is created last, since it gets the fanout as its sink and SetManager hands it to the
// endpoint and the relay, which must be in place by then. Port 0 in the options stands for
// kDefaultPort.
KDService::KDService(const Options& options, Clock clock, ManagerHook hook)
    : AsyncThread("KDService"),
      settingsPath_(options.settingsPath),
      port_(options.port == 0 ? kDefaultPort : options.port),
      statusPath_(StatusFilePath(options.role)),
      clock_(std::move(clock)),
      hook_(std::move(hook)),
      relayRetryInterval_(RandomRetryInterval()) {
  dispatcher_.SetCallGate(&gate_);
  gate_.SetMonitorPasswordSource([this] {
    const std::shared_ptr<KestrelDiskManager> manager = GetManager();
    return manager ? manager->MonitorPasswordStamp() : uint64_t(0);
  });
  // Local copies for the volume server factory below, which captures them by value and so does not
  // depend on this object. If a step in the try block throws, the service still comes up, the
  // password stays empty and VolumeCredentials answers false.
  CStr volumePassword;
  CStr volumeProperties;
  try {
    const CStr folder = ConfigurationFolder();
    volumeProperties = folder + "/volume-properties.db";
    CreateFolderTree(folder.c_str());
    gate_.LoadToken(folder.c_str());
    volumePassword = CStr(LoadSecretFile(folder.c_str(), KDSessionGate::kVolumePasswordFileName, nullptr));
    volumePassword_ = volumePassword;
  } catch (KDException& e) {
    KD_REPORT(2, kReportError, e, "Failed to write the install token");
  }
  // The order matters: the fanout gives the last receiver the original records, so the relay gets
  // those and the endpoint gets copies.
  fanout_.AddReceiver(&endpoint_);
  fanout_.AddReceiver(static_cast<KDServiceProxy*>(&relay_));
  sessionProxy_.store(&endpoint_);
  SetDiskManagerEventsSink(&fanout_);
  SetServiceExceptionReporter(&KDService::ReportException);
  // Used only where enableWebVolume asks for it. The volume serves the administrators
  // (the service's own user too) and whoever presents its password.
  SetVolumeServerFactory(
      [volumePassword, volumeProperties](KestrelDiskManager& manager, uint16_t port, int logCapacity) {
        KDServer::Access access;
        access.administrator = [](int64_t uid) {
          if (uid == int64_t(geteuid())) return true;
          KXRCaller caller;
          caller.uid = uid;
          return KDSessionGate::IsAdmin(&caller);
        };
        access.password = volumePassword;
        return StartVolumeServerWithAccess(manager, port, logCapacity, std::move(access), volumeProperties.c_str());
      });
  SetManager(std::make_unique<KestrelDiskManager>(&fanout_, this, clock_));
}

bool KDService::VolumeCredentials(CStr& user, CStr& password) {
  if (volumePassword_.IsEmpty()) return false;
  user = KDServer::kVolumeUser;
  password = volumePassword_;
  return true;
}

// The fronts stop first, so that calls no longer come in while the manager goes. RemoveReceiver
// then waits for notifications still running in the endpoint and the relay before these members
// are destroyed.
KDService::~KDService() {
  endpoint_.Stop();
  relay_.Stop();
  {
    // The socket file is gone: another instance may take the folder.
    std::lock_guard<std::mutex> guard(statusLock_);
    if (instanceLock_ >= 0) close(instanceLock_);
    instanceLock_ = -1;
  }
  SetManager(nullptr);
  SetServiceExceptionReporter(nullptr);
  SetDiskManagerEventsSink(nullptr);
  fanout_.RemoveReceiver(&endpoint_);
  fanout_.RemoveReceiver(static_cast<KDServiceProxy*>(&relay_));
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    // An instance refused by the lock ran no tick and wrote no status, so it leaves the running
    // instance's file alone.
    if (statusWritten_) unlink(statusPath_.c_str());
  }
  AsyncThread::Stop();
}

// ---- the process's instance

KDService* KDService::CreateInstance(const Options& options) {
  // Only a lock held elsewhere refuses the instance. When the lock file cannot be opened the
  // instance goes on, and Startup claims again and reports the failure. A refused instance stays
  // in g_instance until StopInstance deletes it.
  KDService* service;
  {
    std::lock_guard<std::mutex> life(g_lifeLock);
    KD_ASSERT_TEXT(g_instance.load() == nullptr, "NULL == service");
    service = new KDService(options);
    g_instance.store(service);
  }
  // The state folder's lock, not the port: a port any user may hold says nothing of
  // who serves this computer.
  if (service->ClaimInstance() == kHeldByAnother) {
    PrintLine("Another service instance is already running.\n");
    return nullptr;
  }
  return service;
}

bool KDService::RunService(const Options& options, void (*callback)(void*), void* userData) {
  KDService* service = CreateInstance(options);
  if (!service) return false;
  {
    // The pointer is compared before it is used, as StopInstance may have deleted the service
    // since CreateInstance let go of the lock. Once PrepareLoop answers true, Shutdown waits for
    // Run to end, so the instance stays valid without the lock.
    std::lock_guard<std::mutex> life(g_lifeLock);
    // Stopped while the check ran.
    if (g_instance.load() != service || !service->PrepareLoop()) return true;
  }
  PrintLine("Kestrel Disk service %s started as user %d: settings in %s, link on %s and 127.0.0.1:%d.\n",
            PingwellClientSingleton::kVersionText, int(geteuid()), GetPreferencesFolder(),
            KDServiceServer::DefaultSocketPath(), service->port_);
  // The callback must not call StopInstance on this thread: it would wait for a loop that begins
  // only after the callback returns.
  if (callback) callback(userData);
  service->Run();  // the instance may be gone once this returns
  return true;
}

bool KDService::StartServiceThread(const Options& options) {
  KDService* service = CreateInstance(options);
  if (!service) return false;
  // Held through Start, so that StopInstance cannot delete the service in between. Unlike in
  // RunService, a stop that came first gives false here.
  std::lock_guard<std::mutex> life(g_lifeLock);
  if (g_instance.load() != service || !service->PrepareLoop()) return false;
  service->Start();
  return true;
}

// Must not be called from the loop's own thread, because Shutdown waits for the loop to end.
void KDService::StopInstance() {
  std::lock_guard<std::mutex> life(g_lifeLock);
  KDService* service = g_instance.load();
  if (!service) return;
  service->Shutdown();
  service->SetManager(nullptr);
  g_instance.store(nullptr);
  delete service;
}

KDService* KDService::GetInstance() { return g_instance.load(); }

// The open descriptor is the claim: the system drops the lock when the process ends, so a crash
// leaves nothing to clear. A second call finds instanceLock_ set and answers kClaimed at once.
// O_CLOEXEC keeps the descriptor, and with it the lock, out of programs the service starts.
KDService::Claim KDService::ClaimInstance(int* errorNumber) {
  std::lock_guard<std::mutex> guard(statusLock_);
  if (instanceLock_ >= 0) return kClaimed;
  const CStr folder = GetPreferencesFolder();
  CreateFolderTree(folder.c_str());
  const CStr path = folder + kInstanceLockName;
  // Private to the service's user: nobody else may open it, so nobody else may lock it.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errorNumber) *errorNumber = errno;
    return kNoLockFile;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kHeldByAnother;
  }
  instanceLock_ = fd;
  return kClaimed;
}

// Anything that answers counts as running, even with an error: only an exception with the code
// xServiceTransport gives false.
bool KDService::IsServiceRunning(int port) {
  try {
    KXRHTTPTransport transport("127.0.0.1", port, KXRTransport::kServicePath);
    KXRMethodCall call("Ping");
    call.EndParams();
    KXRMethodResponse response;
    transport.Send(call, response, kPingTimeoutSeconds);
    return true;
  } catch (const KDException& e) {
    return e.code != xServiceTransport;
  }
}

// Answers true once in an instance's life, and not after Shutdown has set stopping_. Both use
// loopLock_, so Shutdown knows for certain whether there is a loop to wait for.
bool KDService::PrepareLoop() {
  std::lock_guard<std::mutex> guard(loopLock_);
  if (stopping_ || loopState_ != kLoopIdle) return false;
  loopState_ = kLoopRunning;
  return true;
}

void KDService::Run() {
  // A stop that came before the loop began ends it before the first tick.
  while (!loopSignal_.TryWait()) {
    try {
      Tick();
    } catch (KDException& e) {
      e.AddLocation(__FILE__, __LINE__, "KDService::Run");
      KD_REPORT(2, kReportError, e, "Unhandled exception thrown (see inner exception for details)");
    }
    if (loopSignal_.WaitTimeout(kTickMilliseconds)) break;
  }
  loopEnded_.Signal();  // Shutdown may delete the host from here on
}

void KDService::RequestStop() {
  AsyncThread::RequestStop();
  loopSignal_.Signal();
}

// ---- the status file

CStr KDService::StatusFilePath(int role) {
  CStr path = role == kServiceRole ? GetPreferencesFolder() : GetApplicationFolder();
  path.Append(kStatusFileName);
  return path;
}

// The results are set only after the file and its three elements are found, so on false the
// caller's values stay as they were. modified is the file's modification time.
bool KDService::ReadServiceStatus(int role, int64_t& modified, int& code, CStr& text, int& port) {
  const CStr path = StatusFilePath(role);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  KXMLDocument document;
  if (!document.LoadFile(path.c_str()) || !document.Root()) return false;
  const KXMLElement* root = document.Root();
  const KXMLElement* codeElement = root->FindChild("code");
  const KXMLElement* textElement = root->FindChild("text");
  const KXMLElement* portElement = root->FindChild("port");
  if (!codeElement || !textElement || !portElement) return false;
  modified = int64_t(info.st_mtime);
  code = ReadNumber(codeElement);
  text = CStr(std::string_view(textElement->text.text, size_t(textElement->text.length)));
  port = ReadNumber(portElement);
  return true;
}

// statusLock_ is held from reading the fields to replacing the file, so two writers cannot leave
// the older state on disk. The port is 0 until the TCP port is bound.
void KDService::WriteServiceStatus() {
  std::lock_guard<std::mutex> guard(statusLock_);
  const CStr contents = CStr::Format(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>%d</code>\n\t<text>%s</text>\n"
      "\t<port>%d</port>\n</serviceStatus>\n",
      statusCode_, XMLEncode(statusText_), boundPort_.load());
  CreateFolderTree(GetParentDirectory(statusPath_.c_str(), '/').c_str());
  if (!ReplaceFileContents(statusPath_.c_str(), contents.View())) {
    KD_LOG(2, "Failed to touch marker file at %s", statusPath_);
    return;
  }
  statusWritten_ = true;
}

// The inner block lets go of statusLock_ because WriteServiceStatus takes it again, and a
// std::mutex cannot be locked twice by one thread.
void KDService::SetStatus(int code, const CStr& text) {
  {
    std::lock_guard<std::mutex> guard(statusLock_);
    statusCode_ = code;
    statusText_ = text;
  }
  WriteServiceStatus();
}

int KDService::StatusCode() const {
  std::lock_guard<std::mutex> guard(statusLock_);
  return statusCode_;
}

CStr KDService::StatusText() const {
  std::lock_guard<std::mutex> guard(statusLock_);
  return statusText_;
}

// ---- the loop's steps

int64_t KDService::Now() const { return clock_ ? clock_() : int64_t(std::time(nullptr)); }

// Gives 31 to 150 seconds: 250 from rand() leaves 10 after the modulo and becomes 41.
int KDService::RandomRetryInterval() { return std::rand() % 120 + 31; }

void KDService::Tick() {
  const int64_t now = Now();
  // An attempt that failed after the connection came up (a channel not joined) is
  // retried as a lost connection is.
  const bool relayUp = relay_.IsConnected() && RelayConnected();
  // With the last attempt at 1000 and an interval of 41 the next is due at 1042, as the comparison
  // is strict. The time is stored before the attempt, so one that fails waits its interval too.
  if (!relayUp && now > lastRelayAttempt_.load() + relayRetryInterval_.load()) {
    lastRelayAttempt_.store(now);
    ConnectRelay();
  }
  // Startup is tried again each tick until it succeeds, and the manager gets no tick before that.
  // Afterwards each tick gives an unbound TCP port another chance.
  if (!IsStarted()) {
    started_.store(Startup());
    if (!IsStarted()) return;
  } else {
    BindServicePort(false);
  }
  TickManager(now);
}

void KDService::TickManager(int64_t now) {
  const std::shared_ptr<KestrelDiskManager> manager = GetManager();
  if (!manager) return;

  // The time the manager's start is due, or 0 when none waits; a time still ahead skips the
  // branches below. The compare_exchange calls write only while the value is the one read here, so
  // a start that SetManager cleared in between is not brought back.
  int64_t deferred = deferredStart_.load();
  if (deferred > 0 && deferred <= now) {
    // A manager installed meanwhile clears the deferred start; then nothing is written.
    try {
      {
        const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
        KestrelOnlineCheck::Global().SetProxy(config ? config->proxyServer.GetProxyURL().c_str() : "");
      }
      if (!KestrelOnlineCheck::Global().IsOnline(false)) {
        KD_LOG(4, "Not online; deferring startup.");
        NoteOnline(false, false);
        if (deferredStart_.compare_exchange_strong(deferred, now + kOfflineRetrySeconds))
          SetStatus(kStatusOffline, "offline");
        return;
      }
      manager->Startup();
    } catch (KDException& e) {
      KD_REPORT(4, kReportWarning, e, "Failed to startup");
      const CStr summary = FormatExceptionSummary(e);
      PrintLine("Exception on Startup: %s", summary);
      if (deferredStart_.compare_exchange_strong(deferred, now + kStartupRetrySeconds))
        SetStatus(kStatusFailed, summary);
      return;
    }
    // On success the local deferred keeps its old value, so the unconfigured check below is
    // skipped for this tick.
    if (deferredStart_.compare_exchange_strong(deferred, 0)) SetStatus(kStatusRunning, "running");
    NoteOnline(true, true);
  } else if (deferred == 0 && workStarted_) {
    // Once the work runs, what the periodic checks find.
    NoteOnline(KestrelOnlineCheck::Global().IsOnlineFlag(), false);
  } else if (deferred == 0 && manager->GetManagerState() == msStarted) {
    // A configuration that came over the link, started by the monitor (the first
    // session after an install): its work starts once the check answers, as at a start
    // with a settings file, and the journal says so the same way. The first look asks
    // the check itself; later ones take its retries' answer.
    const bool online = KestrelOnlineCheck::Global().IsOnline(onlineNoted_ >= 0);
    NoteOnline(online, online);
  }
  if (deferred == 0 && StatusCode() == kStatusUnconfigured && manager->GetManagerState() == msStarted) {
    // Configured once the started manager holds a disk: the file stops saying otherwise.
    const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
    if (config && config->buckets.Count() > 0) SetStatus(kStatusRunning, "running");
  }

  try {
    manager->Tick(now);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "KDService::Tick");
    KD_REPORT(2, kReportError, e, "Error");
  }
}

// Prints changes only: with onlineNoted_ at 1, another true is silent and a false prints once.
// workStarts forces the line and sets workStarted_, which stays set and sends TickManager to its
// branch for the periodic checks.
void KDService::NoteOnline(bool online, bool workStarts) {
  if (!workStarts && onlineNoted_ == int(online)) return;
  onlineNoted_ = int(online);
  if (online) {
    PrintLine(workStarts ? "Online: the online check answered; the storage work starts.\n"
                         : "Online: the online check answers again.\n");
    workStarted_ = workStarted_ || workStarts;
    return;
  }
  CStr host, path;
  bool https = false;
  try {
    GetOnlineCheckLocation("/check.txt", host, path, https);
  } catch (const KDException&) {
  }
  PrintLine("Offline: %s://%s%s did not answer \"OK\"%s (onlineCheckURL in service.conf names the check).\n",
            https ? "https" : "http", host, path, workStarted_ ? "" : "; the storage work starts once it does");
}

// False means the local socket could not be set up, and Tick then runs all of this again. Having
// no configuration or no TCP port still counts as started, as a configuration can then come over
// the link.
bool KDService::Startup() {
  SetStatus(kStatusRunning, "startup");
  bool configured = false;
  const std::shared_ptr<KestrelDiskManager> manager = GetManager();
  try {
    configured = manager && manager->LoadConfig("", false, settingsPath_.IsEmpty() ? nullptr : settingsPath_.c_str());
  } catch (KDException& e) {
    PrintLine("Exception while loading configuration: %s", FormatExceptionSummary(e));
  }
  if (!configured) {
    KD_LOG(3, "Kestrel Disk Server Edition has not been configured.");
    PrintLine("Kestrel Disk Server Edition has not been configured.\n");
  }

  if (sessionProxy_.load() == &endpoint_) {
    // The Unix-domain socket first, whatever holds the TCP port: binding it replaces a
    // socket file, which only the holder of the state folder's lock may do.
    if (!localBound_.load()) {
      try {
        const CStr socketPath = KDServiceServer::DefaultSocketPath();
        int error = 0;
        // Answers at once if CreateInstance got the claim; it matters when the lock file could not
        // be opened then. The claim must precede the clean-up below, which could otherwise meet
        // restores of an instance that still runs.
        switch (ClaimInstance(&error)) {
          case kClaimed:
            break;
          case kHeldByAnother:
            KD_THROW(xBindSocketFailed, "Bind failed on %s: another instance holds %s%s", socketPath,
                     GetPreferencesFolder(), kInstanceLockName);
          case kNoLockFile:
            KD_THROW(xBindSocketFailed, "Bind failed on %s: cannot open %s%s: %d", socketPath, GetPreferencesFolder(),
                     kInstanceLockName, error);
        }
        CreateFolderTree(GetPreferencesFolder().c_str());
        // Restores that the last instance ran and never ended: what they left goes now.
        RemoveTemporariesOfEndedRestores();
        endpoint_.AddLocalListenSocket(socketPath.c_str(), KDServiceServer::kSocketMode);
        try {
          endpoint_.AddAdminListenSocket();
        } catch (KDException& e) {
          // Administrators still reach the service through the shared socket.
          KD_REPORT(2, kReportWarning, e, "Unable to listen on the administrators' socket");
        }
        endpoint_.Start();
        // Set only after Start, because BindServicePort waits for this flag before it adds the TCP
        // port.
        localBound_.store(true);
      } catch (KDException& e) {
        KD_REPORT(2, kReportError, e, "Bind to port failed");
        const CStr summary = FormatExceptionSummary(e);
        PrintLine("Bind to port %d failed: %s", port_, summary);
        SetStatus(kStatusBindFailed, summary);
        return false;
      }
    }
    BindServicePort(true);
  }

  if (!configured) {
    deferredStart_.store(0);
    SetStatus(kStatusUnconfigured, "unconfigured");
  } else if (manager) {
    const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
    if (config && config->enableDebugMode.value) SetDebugLevel(LEVEL_VERBOSE);
  }
  return true;
}

// Does nothing once a port is bound, before the local socket is up, or after Shutdown has cleared
// the flags tested here. With first set a failure is reported; later tries fail silently, as they
// come with each tick.
void KDService::BindServicePort(bool first) {
  if (boundPort_.load() != 0 || !localBound_.load() || sessionProxy_.load() != &endpoint_) return;
  try {
    if (port_ < 1 || port_ > 65535) {
      if (!first) return;  // it will not become one
      KD_THROW(xBindSocketFailed, "Bind failed: %d is no TCP port", port_);
    }
    // The range check must come before this cast: 70000 would wrap to 4464 and bind another port.
    endpoint_.AddListenSocket("127.0.0.1", uint16_t(port_));
  } catch (KDException& e) {
    if (first) {
      KD_REPORT(2, kReportError, e, "Bind to port failed");
      PrintLine("Bind to port %d failed: %s", port_, FormatExceptionSummary(e));
      if (port_ >= 1 && port_ <= 65535)
        PrintLine("The service answers on %s; the port is tried again every second.\n",
                  KDServiceServer::DefaultSocketPath());
    }
    return;
  }
  boundPort_.store(port_);
  // At start-up the next status written names the port.
  if (first) return;
  KD_LOG(3, "The service port %d is bound now.", port_);
  PrintLine("The service port %d is bound now.\n", port_);
  WriteServiceStatus();
}

// Prints a success only if the relay was not connected before, and an exception only if it was.
// While the relay stays down, further exceptions leave the status file alone.
void KDService::ConnectRelay() {
  int interval = RandomRetryInterval();
  relayRetryInterval_.store(interval);
  const bool wasConnected = RelayConnected();
  try {
    const bool result = relay_.AttemptToConnect(interval);
    relayRetryInterval_.store(interval);
    if (result && !wasConnected) PrintLine("Connected to gateway.\n");
    relayConnected_.store(result);
  } catch (KDException& e) {
    relayRetryInterval_.store(interval);
    if (wasConnected) {
      const CStr summary = FormatExceptionSummary(e);
      PrintLine("Connection to gateway failed: %s", summary);
      SetStatus(kStatusFailed, summary);
      relayConnected_.store(false);
    }
  }
}

// The fronts lose the manager before they stop, and the loop is stopped after them. ran is read
// under the lock that sets stopping_: either PrepareLoop came first and there is a loop to wait
// for, or it will refuse and nothing would signal loopEnded_. A later call finds kLoopEnded and
// does not wait.
void KDService::Shutdown() {
  bool ran;
  {
    std::lock_guard<std::mutex> guard(loopLock_);
    stopping_ = true;
    ran = loopState_ == kLoopRunning;
  }
  if (ran) SetStatus(kStatusRunning, "shutdown");
  if (KDServiceProxy* proxy = sessionProxy_.load()) proxy->SetManager(nullptr, nullptr);
  relay_.SetManager(nullptr, nullptr);
  localBound_.store(false);  // a tick from now on binds no port
  endpoint_.Stop();
  boundPort_.store(0);
  relay_.Stop();
  sessionProxy_.store(nullptr);
  RequestStop();
  if (ran) {
    loopEnded_.Wait();
    std::lock_guard<std::mutex> guard(loopLock_);
    loopState_ = kLoopEnded;
  }
  // Written after the loop has ended, so no tick can put another status over it.
  if (ran) SetStatus(kStatusRunning, "stopped");
  AsyncThread::Stop();
}

// ---- the manager

std::shared_ptr<KestrelDiskManager> KDService::GetManager() {
  // The returned hold keeps the manager alive for the caller even if SetManager replaces it
  // meanwhile.
  std::lock_guard<std::mutex> guard(lock_);
  return manager_;
}

// changeLock_ puts whole swaps in sequence, while lock_ covers the pointer alone, so GetManager
// need not wait for the old manager's Shutdown.
void KDService::SetManager(std::unique_ptr<KestrelDiskManager> manager) {
  std::lock_guard<std::mutex> change(changeLock_);
  // This hold ends on return, after both fronts have been given the next manager, so it keeps the
  // old one alive while they still point to it.
  std::shared_ptr<KestrelDiskManager> old = GetManager();
  if (old) {
    try {
      old->Shutdown();
    } catch (KDException& e) {
      KD_REPORT(2, kReportError, e, "Error");
    }
    // The new manager is started by whoever configures it.
    deferredStart_.store(0);
  }
  std::shared_ptr<KestrelDiskManager> next;
  if (manager) {
    if (hook_) hook_(*manager);
    KXRDispatcher* dispatcher = &dispatcher_;
    // The last hold hands the manager to the dispatcher, which deletes it once no call
    // runs in it.
    next.reset(manager.release(), [dispatcher](KestrelDiskManager* m) { dispatcher->RemoveCallable(m, true); });
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    manager_ = next;
  }
  // Every front answers "mgr." calls.
  endpoint_.SetManager(next.get(), next.get());
  relay_.SetManager(next.get(), next.get());
}

CStr KDService::ConfigurationFolder() {
  const char* name = settingsPath_.IsEmpty() ? kServiceSettingsFileName : settingsPath_.c_str();
  return GetParentDirectory(GetMachineSettingsFilePath(name).c_str(), '/');
}

CStr KDService::GetRelayProxy() { return relay_.GetProxySetting(); }

void KDService::ReportException(int type, const KDException& e, const CStr& message) {
  // kReportOneLine is a flag on top of the type, so it is masked off before the line is formatted.
  if (type & kReportOneLine) {
    PrintLine("%s", FormatExceptionLine(type & ~kReportOneLine, e, message.c_str(), false));
    return;
  }
  const CStr report = FormatExceptionReport(type, &e, message.c_str());
  PrintLine("%s", report);
}

void KDService::PrintLineV(const char* format, const KFormatArg* args, unsigned count) {
  CStr text = CStr::FormatV(format, args, count);
  // Text that already ends in a newline gets no second one. The empty test comes first, as an
  // empty text has no last character to look at; it prints as a bare newline.
  if (text.IsEmpty() || text.c_str()[text.Length() - 1] != '\n') text += "\n";
  std::fwrite(text.c_str(), 1, text.Length(), stderr);
  std::fflush(stderr);
}
