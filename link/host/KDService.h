// KDService: the background service's top object. It owns the dispatcher shared by both
// fronts, the session gate, the local endpoint (KDServiceServer, whose proxy is the
// session proxy), the relay end, the fan-out that is the disk manager's one event sink
// (forwarding to both fronts' queues) and the disk manager itself. It loads the settings
// at start, defers the manager's start until the computer is online, keeps the relay
// connected, drives the manager's periodic work once a second, and reports its state in
// the status file the monitor reads (docs/status-file.md).
//
// Threads: the loop (Run: the service role's main thread, or the host's own thread
// "KDService") ticks; the fronts' workers call SetManager ("ClearConfig") and the other
// IKDSessionHost operations; StopInstance runs on the thread that ends the service. The
// manager is shared: the host keeps one hold under lock_, and each user (a tick, a call)
// takes its own, so a manager replaced meanwhile is deleted only once the last of them
// lets go. The status fields and the file are written under statusLock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KSemaphore.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/events/KDEventFanout.h"
#include "link/relay/KXRServiceGatewayConnection.h"
#include "link/session/IKDSessionHost.h"
#include "link/session/KDSessionGate.h"
#include "service/manager/KestrelDiskManager.h"

class KDService : public AsyncThread, public KestrelDiskManagerDelegate, public IKDSessionHost {
 public:
  static constexpr int kDefaultPort = 10904;
  // The role whose status file lies in the per-machine preferences folder (the service
  // role); every other role keeps it beside the application.
  static constexpr int kServiceRole = 1;
  static constexpr const char* kStatusFileName = ".kestreldisk.serverservice.status";
  static constexpr int kOfflineRetrySeconds = 60;
  static constexpr int kStartupRetrySeconds = 300;
  static constexpr int kPingTimeoutSeconds = 60;
  static constexpr int kTickMilliseconds = 1000;

  // Status codes of the file.
  enum : int {
    kStatusRunning = 1,  // also "startup", "shutdown", "stopped"
    kStatusUnconfigured = 3,
    kStatusBindFailed = 4,
    kStatusFailed = 5,
    kStatusOffline = 6,
  };

  struct Options {
    int role = kServiceRole;
    CStr settingsPath;  // empty: the manager's default settings file
    int port = 0;       // 0: kDefaultPort
  };

  // Seconds since 1970; the system clock unless a test gives another.
  using Clock = std::function<int64_t()>;
  // Called on every manager before the host installs it (tests set its seams).
  using ManagerHook = std::function<void(KestrelDiskManager& manager)>;

  explicit KDService(const Options& options, Clock clock = {}, ManagerHook hook = {});
  // Drops the manager and deletes the status file when this instance wrote it.
  ~KDService() override;

  // ---- the process's instance

  // Creates the instance. When another instance holds the state folder (its lock file,
  // ClaimInstance), prints "Another service instance is already running." and answers
  // false (the instance stays, its loop never runs, its status file is not touched).
  // Else calls callback (when given) and runs the loop on this thread until
  // StopInstance; answers true.
  static bool RunService(const Options& options, void (*callback)(void*) = nullptr, void* userData = nullptr);
  // The same check, then the loop on the host's own thread; false when another answers.
  static bool StartServiceThread(const Options& options);
  // Shutdown, the manager dropped, the instance deleted; nothing without one. Waits for
  // the loop to end. Never from the loop's thread.
  static void StopInstance();
  static KDService* GetInstance();
  // True when something answers "Ping" at 127.0.0.1 on the port (a fault counts; only
  // a transport failure does not).
  static bool IsServiceRunning(int port);

  // ---- the status file

  static CStr StatusFilePath(int role);
  // Reads the role's status file; true only when its root holds code, text and port.
  static bool ReadServiceStatus(int role, int64_t& modified, int& code, CStr& text, int& port);
  // Writes the current code, text and the TCP port the endpoint listens on (0 while it
  // listens on none). Never fails the caller.
  void WriteServiceStatus();
  void SetStatus(int code, const CStr& text);
  int StatusCode() const;
  CStr StatusText() const;
  // The service port asked for, and the one the endpoint listens on (0: none yet; a port
  // another program holds is tried again on every tick).
  int Port() const { return port_; }
  int BoundPort() const { return boundPort_.load(std::memory_order_acquire); }

  // The instance's hold on the state folder: the lock file kInstanceLockName beside the
  // endpoint's socket, locked for the instance's life. Only its holder replaces the
  // socket. Answers kClaimed again once held; errorNumber tells why it could not open it.
  static constexpr const char* kInstanceLockName = "service.lock";
  enum Claim { kClaimed, kHeldByAnother, kNoLockFile };
  Claim ClaimInstance(int* errorNumber = nullptr);
  const CStr& StatusPath() const { return statusPath_; }

  // ---- the loop's steps (public for tests)

  void Tick();
  bool Startup();
  void ConnectRelay();
  // Statuses "shutdown" and "stopped" (when the loop ever ran), the manager's handles
  // dropped, both fronts stopped, the loop ended and waited for.
  void Shutdown();
  bool IsStarted() const { return started_.load(std::memory_order_acquire); }
  int64_t DeferredStart() const { return deferredStart_.load(std::memory_order_acquire); }

  // ---- the manager

  // A hold on the current manager (null when none): it lives while the hold lasts.
  std::shared_ptr<KestrelDiskManager> GetManager();
  // Installs a manager (null: none): the old one is shut down, both fronts register the
  // new one, and the old one is deleted once no hold and no call remain.
  void SetManager(std::unique_ptr<KestrelDiskManager> manager) override;

  // ---- IKDSessionHost
  KXRDispatcher& Dispatcher() override { return dispatcher_; }
  KDSessionGate& Sessions() override { return gate_; }
  KestrelDiskManagerDelegate* ManagerDelegate() override { return this; }
  KestrelDiskManagerEvents* ManagerEvents() override { return &fanout_; }
  CStr ConfigurationFolder() override;
  bool VolumeCredentials(CStr& user, CStr& password) override;

  // ---- KestrelDiskManagerDelegate: the relay's proxy text
  CStr GetProxySetting() override { return GetRelayProxy(); }
  CStr GetRelayProxy();

  // Prints the exception's report to standard error.
  static void ReportException(int type, const KDException& e, const CStr& message);
  // printf-style text to standard error (under systemd the journal), as one line: a line
  // feed is added when the text does not end with one.
  template <typename... A>
  static void PrintLine(const char* format, const A&... args) {
    const KFormatArg list[] = {MakeFormatArg(args)..., KFormatArg()};
    PrintLineV(format, list, sizeof...(A));
  }
  static void PrintLineV(const char* format, const KFormatArg* args, unsigned count);

  KDServiceServer& Endpoint() { return endpoint_; }
  KXRServiceGatewayConnection& Relay() { return relay_; }
  KDEventFanout& Events() { return fanout_; }
  bool RelayConnected() const { return relayConnected_.load(std::memory_order_acquire); }

  // Ends the loop (on whichever thread it runs) after its current tick.
  void RequestStop() override;

 protected:
  // The loop: a tick, then up to a second's wait for the stop signal.
  void Run() override;

 private:
  enum LoopState { kLoopIdle, kLoopRunning, kLoopEnded };

  int64_t Now() const;
  void TickManager(int64_t now);
  // Prints one line when the service's online state differs from the last one printed,
  // and when the storage work starts ("Online: ..." or "Offline: ..."). Loop thread.
  void NoteOnline(bool online, bool workStarts);
  // Binds the endpoint's TCP port when it is not yet bound; first: the start-up's
  // attempt, whose failure is reported (later ones are quiet until one succeeds).
  void BindServicePort(bool first);
  // Marks the loop as about to run; false when a shutdown came first.
  bool PrepareLoop();
  static int RandomRetryInterval();
  // Makes the process's instance; null when another instance answers at its port (the
  // line is printed; the instance stays, its loop never runs).
  static KDService* CreateInstance(const Options& options);

  const CStr settingsPath_;
  CStr volumePassword_;  // set in the constructor, then only read
  const int port_;
  const CStr statusPath_;
  const Clock clock_;
  const ManagerHook hook_;

  std::atomic<bool> started_{false};
  std::atomic<int64_t> deferredStart_{1};
  int onlineNoted_ = -1;      // loop thread: the online state last printed, -1 none yet
  bool workStarted_ = false;  // loop thread: the storage work has started
  std::atomic<int64_t> lastRelayAttempt_{0};
  std::atomic<int> relayRetryInterval_;
  std::atomic<bool> relayConnected_{false};
  std::atomic<int> boundPort_{0};
  std::atomic<bool> localBound_{false};  // the Unix-domain socket listens, the endpoint runs
  int instanceLock_ = -1;                // guarded by statusLock_: the lock file, held

  KXRDispatcher dispatcher_;
  KDSessionGate gate_;
  KDEventFanout fanout_;
  KDServiceServer endpoint_{this};
  KXRServiceGatewayConnection relay_{this};
  // The session proxy: the endpoint's. Cleared by Shutdown.
  std::atomic<KDServiceProxy*> sessionProxy_{nullptr};

  std::mutex changeLock_;  // one manager change at a time; taken before lock_
  mutable std::mutex lock_;
  std::shared_ptr<KestrelDiskManager> manager_;  // guarded by lock_

  mutable std::mutex statusLock_;
  int statusCode_ = 0;          // guarded by statusLock_
  CStr statusText_;             // guarded by statusLock_
  bool statusWritten_ = false;  // guarded by statusLock_: this instance wrote the file

  KSemaphore loopSignal_{0};  // signalled once to end the loop
  KSemaphore loopEnded_{0};   // signalled by the loop as its last step
  std::mutex loopLock_;
  LoopState loopState_ = kLoopIdle;  // guarded by loopLock_
  bool stopping_ = false;            // guarded by loopLock_
};
