// KDServiceProxy: the default target of a front's calls (those without "objectHandle"):
// the session methods "Hello", "Ping", "ClearConfig", "ManagerRetain", "ManagerRelease",
// "GetEvents", "SetDebugLevel", "GetLastConfigFileName" and the "Create" methods of the
// per-caller objects. It is also the disk manager's event sink; until the event queue
// exists its event operations drop what they are told and "GetEvents" answers no events.
//
// Who may call what is the host's KDSessionGate's: greeting is kept per caller identity,
// "ClearConfig" is for administrators only. Calls come from the fronts' workers, several
// at once; the manager registration is guarded by lock_.
#pragma once

#include <mutex>
#include <string>

#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "service/events/KestrelDiskManagerEvents.h"

class IKDManager;
class IKDSessionHost;

class KDServiceProxy : public KestrelDiskManagerEvents, public KXRCallable {
 public:
  static constexpr const char* kProductName = "Kestrel Disk Server Edition";
  static constexpr int kMajorVersion = 3;
  static constexpr int kMinorVersion = 97;
  static constexpr size_t kEventsLimit = 131072;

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
  // the previous handle stops working. -1 when there is no manager.
  int RetainManager(const std::string& identity);
  int ManagerHandle() const;

  // KXRCallable
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;

  // KestrelDiskManagerEvents: dropped for now.
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override;
  void OnDebugPrint(const CStr&) override {}
  void OnException(int, const KDException&, const CStr&) override {}
  void OnClearException(int) override {}
  void OnConfigurationChanged() override {}
  void OnMapDrive(const CStr&, int, const CStr&, bool) override {}
  void OnUnmapDrive(const CStr&) override {}
  void OnFileSync(const CStr&, int, int) override {}
  void OnRefreshSyncFolderIcon(const CStr&) override {}
  void OnMoveToTrashOrDelete(const CStr&) override {}
  void OnShowConfiguration(int) override {}

 private:
  void Hello(KXRMethodCall& call);
  void ClearConfig(KXRMethodCall& call);
  void GetEvents(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response);
  void CreateLogger(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response);
  void CreateBackupJobOracle(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response);

  IKDSessionHost* const host_;
  mutable std::mutex lock_;
  int managerHandle_ = -1;                        // guarded by lock_
  std::string managerIdentity_;                   // guarded by lock_: whose calls the handle answers
  IKDManager* manager_ = nullptr;                 // guarded by lock_; not owned
  KXRCallable* managerCallable_ = nullptr;        // guarded by lock_; not owned
};
