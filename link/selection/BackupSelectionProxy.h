// BackupSelectionProxy: the monitor's backup selection controller. Every operation is one
// "backupsel." call to the controller the service made for this proxy; the controller's
// view calls come back as event records with Think and are replayed on the dialog's view
// by ProcessEvents. Wire forms: docs/backup-selection.md.
//
// Threads: Think may run on one thread while ProcessEvents runs on another (the one that
// may touch the view); the responses waiting between them sit in a locked list, each
// owned by one side at a time. The other operations come from the dialog's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "service/selection/BackupSelectionController.h"

struct KXMLElement;
class KXRMethodCall;
class KXRMethodResponse;

class BackupSelectionProxy final : public IBackupSelectionController {
 public:
  static constexpr int kCallTimeoutSeconds = 60;

  // A proxy for a new controller of the service ("backupsel.Create"). A fault is passed
  // on with this place added; any other failure unchanged.
  static std::unique_ptr<BackupSelectionProxy> Create();
  // Sends "backupsel.Delete" (a failure is logged, level 2) and drops the responses not
  // replayed.
  ~BackupSelectionProxy() override;
  BackupSelectionProxy(const BackupSelectionProxy&) = delete;
  BackupSelectionProxy& operator=(const BackupSelectionProxy&) = delete;

  int ObjectHandle() const { return handle_; }
  // Think responses waiting for ProcessEvents.
  size_t PendingResponses();

  // Not for a proxy: xNotSupported "Should not be called in the proxy.".
  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;

  // Init, CreateBackupJobConfig, Think and GetPlatformCommonFoldersList pass failures on
  // (with this place added); the user actions log theirs (level 2) and return.
  // view: where ProcessEvents replays (not owned).
  void Init(IBackupSelectionView* view, std::unique_ptr<BackupJobConfig> job,
            std::unique_ptr<KestrelStringArray> mountPaths, const CStr& systemUsername) override;
  std::unique_ptr<BackupJobConfig> CreateBackupJobConfig() override;
  void ExpandPlaceholderParent(uint32_t nodeID) override;
  void ExpandPath(const CStr& path) override;
  void OnSelectedNodeChanged(uint32_t nodeID, bool refreshFileList) override;
  void OnNodeChecked(uint32_t nodeID) override;
  void OnFileChecked(const CStr& fileName) override;
  void OnFileTypeChecked(const CStr& typeName) override;
  void OnBackupOptionsChanged(uint32_t nodeID, int includeType, bool includeSubdirs) override;
  void OnBackupAdvancedOptionsChanged(uint32_t nodeID, const CStr& remotePath,
                                      const KestrelStringArray& folderWildcards,
                                      const KestrelStringArray& fileWildcards, bool backupUnchanged) override;
  void OnFolderExcludedChanged(uint32_t nodeID, bool excluded) override;
  void AddNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) override;
  // True when the call went through (the service's own answer does not travel).
  bool UpdateNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) override;
  // Fetches the queued view events; they wait for ProcessEvents.
  void Think() override;
  // Replays the fetched events on the view, oldest response first. An event that cannot
  // be replayed (unknown type, missing or mistyped member) is logged and ends its
  // response; the next response goes on.
  void ProcessEvents() override;
  // Logs a failed call; reading its results then throws.
  void GetBackupAdvancedOptions(uint32_t nodeID, CStr& remotePath, KestrelStringArray& folderWildcards,
                                KestrelStringArray& fileWildcards, bool& backupUnchanged) override;
  // A failure while reading the list is logged and the folders read so far returned.
  std::unique_ptr<CommonFolderList> GetPlatformCommonFoldersList(const CStr& accountName) override;

  // Replays one response's events on view; exposed for tests. False when an event
  // failed (the rest of the response was skipped).
  static bool ReplayResponse(const KXRMethodResponse& response, IBackupSelectionView& view);

 private:
  explicit BackupSelectionProxy(int handle) : handle_(handle) {}
  std::unique_ptr<KXRMethodCall> NewCall(const char* method) const;
  static void Send(KXRMethodCall& call, KXRMethodResponse& response);
  // Sends a user action; a failure is logged.
  void SendAction(KXRMethodCall& call);
  static void ReplayEvent(const KXMLElement& event, IBackupSelectionView& view);

  const int handle_;
  IBackupSelectionView* replayView_ = nullptr;
  std::mutex pendingLock_;
  std::deque<std::unique_ptr<KXRMethodResponse>> pendingResponses_;  // guarded by pendingLock_
};
