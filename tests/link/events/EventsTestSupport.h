// Peers of the event tests: a monitor-side events sink that writes every call down as
// one line of text (the backup file list with its contents), and the helpers that read a
// record text as a "GetEvents" reply would carry it. One test thread uses them, unless a
// test says otherwise (the recorder locks).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/manager/KDManagerProxy.h"
#include "link/transport/IKDGatewayCaller.h"
#include "service/events/KestrelDiskManagerEvents.h"

class SessionService;

class EventLine : public KestrelDiskManagerEvents {
 public:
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

  std::vector<std::string> Lines() const;
  void Clear();

 protected:
  void Add(std::string line);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;  // guarded by lock_
};

// A response whose "events" value holds the records, as the service writes it.
std::string EventsResponse(const std::string& records);
// Reads the records into the proxy's received list through a parsed response.
bool ParseRecords(KDManagerProxy& proxy, const std::string& records);

// The monitor's transport for a test: a relay connection, made current while this lives,
// whose every request runs in the service's dispatcher as the caller; or, with a reply
// set, answers that text instead. Requests run on the sending thread.
class ServiceOverRelay : public IKDGatewayCaller {
 public:
  ServiceOverRelay(SessionService& service, KXRCaller caller);
  ~ServiceOverRelay() override;
  CStr CallParty(const KDGatewayAddress& party, int messageClass, int operation, const CStr& contents,
                 int timeoutSeconds) override;

  std::string reply;  // when not empty, the answer to every request
  std::string lastRequest;
  int lastTimeout = 0;

 private:
  SessionService& service_;
  KXRCaller caller_;
};
