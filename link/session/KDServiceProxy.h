// KDServiceProxy: the default target of a front's calls (those without "objectHandle"):
// the session methods "Hello", "Ping", "ClearConfig", "GetVolumeCredentials", "ManagerRetain", "ManagerRelease",
// "GetEvents", "SetDebugLevel", "GetLastConfigFileName" and the "Create" methods of the
// per-caller objects. It is also an event sink of the disk manager: each notification
// becomes an event record (docs/link-events.md) in the queue of every identity greeted
// here that may see it, which that identity's "GetEvents" hands out with the manager's
// status. Administrators see every record; relay guests all but debug lines; other local
// users (observers) only configuration changes and errors, without their texts, and a
// status without the operation reports. Records that come while no administrator has a
// queue wait in a backlog (Events()) that the first administrator's queue takes over.
//
// Who may call what is the host's KDSessionGate's: greeting is kept per caller identity,
// "ClearConfig" and "GetVolumeCredentials" are for administrators only (the volume's
// credentials for those of this computer alone). Calls come from the fronts' workers, several
// at once, notifications from any thread; the manager registration is guarded by lock_,
// the queue has its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/surface/SimpleEventQueue.h"

class IKDManager;
class KXRStruct;
class IKDSessionHost;

class KDServiceProxy : public KestrelDiskManagerEvents, public KXRCallable {
 public:
  static constexpr const char* kProductName = "Kestrel Disk Server Edition";
  static constexpr int kMajorVersion = 3;
  static constexpr int kMinorVersion = 97;
  static constexpr size_t kEventsLimit = 131072;      // bytes of records one "GetEvents" hands out
  static constexpr size_t kEventQueueCap = 10485760;  // bytes of records kept; the oldest go first

  explicit KDServiceProxy(IKDSessionHost* host);
  ~KDServiceProxy() override;
  KDServiceProxy(const KDServiceProxy&) = delete;
  KDServiceProxy& operator=(const KDServiceProxy&) = delete;

  // A manager held for one use: it is not deleted while the hold lasts.
  struct ManagerHold {
    KXRDispatcher::Target hold;
    IKDManager* manager = nullptr;
    explicit operator bool() const { return manager != nullptr; }
  };

  // Registers the manager's callable (the object that answers its "mgr." calls) in
  // place of the previous one, whose handles stop working; null for none. Called by the
  // host.
  void SetManager(IKDManager* manager, KXRCallable* callable);
  // The registered manager, held; empty when there is none.
  ManagerHold GetManager();
  // Registers the manager again for the identity's calls and answers the new handle;
  // the handle the identity retained before stops working (other identities' stay).
  // -1 when there is no manager.
  int RetainManager(const std::string& identity);
  int ManagerHandle() const;

  // KXRCallable
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;

  // The "GetEvents" status of a manager: adds the parameter "data". loggerTime is the
  // caller's last backup-history time. A failure for one disk fails the whole.
  // Without reports (for observers) the operation reports, which name files, are left out.
  static void FillStatus(IKDManager& manager, int64_t loggerTime, KXRMethodResponse& response);
  static std::unique_ptr<KXRStruct> BuildStatus(IKDManager& manager, int64_t loggerTime, bool withReports = true);

  // The backlog: the records no administrator's queue has received yet.
  SimpleEventQueue& Events() { return events_; }
  // The queue of an identity greeted here; null when it has none.
  SimpleEventQueue* EventsOf(const std::string& identity);
  // What an observer's "exception" record says in place of the report's text (which may
  // name files) for a report of that type.
  static CStr ObserverHeading(int type);
  // Identities' queues kept at most; past that the least recently polled one goes.
  static constexpr size_t kMaxQueues = 64;
  static constexpr size_t kKeptErrors = 50;  // errors kept for monitors that come later

  // KestrelDiskManagerEvents: each queues its record; never fails its caller but for
  // memory. The backup file list's objects are deleted once queued.
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override;
  void OnDebugPrint(const CStr& line) override;
  void OnException(int type, const KDException& e, const CStr& message) override;
  void OnClearException(int activityId) override;
  void OnConfigurationChanged() override;
  void OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) override;
  void OnUnmapDrive(const CStr& localPath) override;
  void OnFileSync(const CStr& path, int fse, int fso) override;
  void OnRefreshSyncFolderIcon(const CStr& path) override;
  void OnMoveToTrashOrDelete(const CStr& path) override;
  void OnShowConfiguration(int sc) override;

 private:
  void Hello(KXRMethodCall& call, KXRMethodResponse& response);
  void ClearConfig(KXRMethodCall& call);
  // The local volume's user and password, for a local administrator's mount (97 for
  // everyone else).
  void GetVolumeCredentials(KXRMethodCall& call, KXRMethodResponse& response);
  void GetEvents(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response);
  void CreateLogger(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response);
  void CreateBackupJobOracle(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response);
  void CreateBackupSelection(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response);

  // Who an identity's queue is for (ManagerCallerRules' CallerClass).
  struct IdentityQueue {
    int audience = 0;
    uint64_t lastUse = 0;
    std::unique_ptr<SimpleEventQueue> queue;
  };
  // The identity's queue, made when missing; with queuesLock_ held.
  SimpleEventQueue& OpenQueue(const std::string& identity, int audience);
  // Queues the record for the audiences it is for (a bit per CallerClass), and in the
  // backlog while no administrator has a queue. observerPayload, when given, is what
  // observers get in place of payload.
  void Queue(const char* type, const CStr& payload, bool deduplicate, unsigned audiences,
             const CStr* observerPayload = nullptr);

  IKDSessionHost* const host_;
  mutable std::mutex lock_;
  int managerHandle_ = -1;                  // guarded by lock_: the service's own registration
  std::map<std::string, int> retained_;     // guarded by lock_: each identity's last "ManagerRetain"
  IKDManager* manager_ = nullptr;           // guarded by lock_; not owned
  KXRCallable* managerCallable_ = nullptr;  // guarded by lock_; not owned
  SimpleEventQueue events_{kEventQueueCap};
  std::mutex queuesLock_;                        // taken before any queue's own lock
  std::map<std::string, IdentityQueue> queues_;  // guarded by queuesLock_
  uint64_t uses_ = 0;                            // guarded by queuesLock_
  // The last errors reported, until cleared: a monitor that says "Hello" gets them again,
  // so a restarted monitor's error list loses none.
  struct KeptError {
    int activityID = 0;
    CStr payload;
    CStr observed;
  };
  std::deque<KeptError> keptErrors_;  // guarded by queuesLock_, oldest first
};
