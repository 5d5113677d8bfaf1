/*
 * Writes each events call as one line of text and connects a proxy under test to a service in the
 * same process. The callbacks format their arguments and hand the text to Add, which stores it
 * under the lock; a test reads a copy back through Lines. ServiceOverRelay installs itself as the
 * gateway transport while it lives, so a request sent by the proxy arrives in CallParty and is
 * answered by the preset reply or by the service's dispatcher. ParseRecords goes round the
 * transport and gives a built response straight to the proxy's parser.
 */
#include "tests/link/events/EventsTestSupport.h"

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "link/transport/KXRTransport.h"
#include "tests/link/session/SessionTestSupport.h"

namespace {

std::string S(const CStr& text) { return std::string(text.View()); }

}  // namespace

void EventLine::OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                 int backupJobID, int notifyParam) {
  // Takes ownership of both lists at once, so they are freed on return even if building the line
  // throws. Either may be null, and its part is then left out: bucket 3, job 4, notify 1 without
  // lists gives "backupFileList 3 4 1".
  const std::unique_ptr<BackupThreadSearchData> search(searchData);
  const std::unique_ptr<DeletedFileList> deleted(deletedFiles);
  std::string line = "backupFileList " + std::to_string(bucketID) + " " + std::to_string(backupJobID) + " " +
                     std::to_string(notifyParam);
  if (search) {
    line += " search(" + std::to_string(search->totalBackupSize) + ")";
    for (const BackupFile* f = search->Files().First(); f; f = BackupThreadSearchData::FileList::Next(f))
      line += std::string(" [") + f->localFolder + "|" + f->remoteFolder + "|" + f->fileName + "|" +
              std::to_string(f->fileSize) + "|" + std::to_string(f->modifiedTime) + "]";
  }
  if (deleted) {
    line += " deleted(" + std::to_string(deleted->bucketID) + "," + std::to_string(deleted->backupJobID) + ")";
    for (const DeletedFileInfo* d = deleted->Files().First(); d; d = DeletedFileList::Entries::Next(d))
      line += std::string(" [") + d->path + "|" + (d->isDir ? "dir" : "file") + "]";
  }
  Add(line);
}

void EventLine::OnDebugPrint(const CStr& line) { Add("debugPrint " + S(line)); }

void EventLine::OnException(int type, const KDException& e, const CStr& message) {
  Add("exception " + std::to_string(type) + " " + std::to_string(e.code) + " " + S(e.codeString) + " " +
      S(e.errorDetails) + " @" + S(e.Location().file) + ":" + std::to_string(e.Location().line) + " " + S(message));
}

void EventLine::OnClearException(int activityId) { Add("clearException " + std::to_string(activityId)); }

void EventLine::OnConfigurationChanged() { Add("configurationChanged"); }

void EventLine::OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) {
  Add("mapDrive " + S(skipPrefix) + "|" + std::to_string(port) + "|" + S(localPath) + "|" +
      (localhostDriveMapping ? "1" : "0"));
}

void EventLine::OnUnmapDrive(const CStr& localPath) { Add("unmapDrive " + S(localPath)); }

void EventLine::OnFileSync(const CStr& path, int fse, int fso) {
  Add("fileSync " + S(path) + "|" + std::to_string(fse) + "|" + std::to_string(fso));
}

void EventLine::OnRefreshSyncFolderIcon(const CStr& path) { Add("refreshSyncFolderIcon " + S(path)); }

void EventLine::OnMoveToTrashOrDelete(const CStr& path) { Add("moveToTrashOrDelete " + S(path)); }

void EventLine::OnShowConfiguration(int sc) { Add("showConfiguration " + std::to_string(sc)); }

std::vector<std::string> EventLine::Lines() const {
  // The copy is made under the lock, so the caller can compare it while other threads still add
  // lines.
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

void EventLine::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

void EventLine::Add(std::string line) {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(std::move(line));
}

std::string EventsResponse(const std::string& records) {
  // The records are pasted in as markup, not escaped, so a caller has to pass well-formed event
  // elements.
  return "<?xml version=\"1.0\"?><methodResponse><params><param name=\"events\"><value>" + records +
         "</value></param></params></methodResponse>";
}

bool ParseRecords(KDManagerProxy& proxy, const std::string& records) {
  KXRMethodResponse response;
  response.FromXML(EventsResponse(records).c_str());
  // The parameter is used without a null check; EventsResponse always writes one named "events".
  return proxy.ParseEvents(*response.FindParam("events"));
}

ServiceOverRelay::ServiceOverRelay(SessionService& service, KXRCaller caller)
    : service_(service), caller_(std::move(caller)) {
  KDGatewayAddress party;
  // Fills the address with the bytes 1 to 16. CallParty never looks at it.
  for (int i = 0; i < 16; i++) party.bytes[i] = uint8_t(i + 1);
  KXRTransport::UseGatewayTransport(this, party);
}

// Without the reset, a later request would be sent to a destroyed object.
ServiceOverRelay::~ServiceOverRelay() { KXRTransport::ResetTransport(); }

CStr ServiceOverRelay::CallParty(const KDGatewayAddress&, int, int, const CStr& contents, int timeoutSeconds) {
  // Recorded before the answer is made, so a test can inspect the request even when the poll
  // fails.
  lastRequest = std::string(contents.View());
  lastTimeout = timeoutSeconds;
  // An empty reply means "ask the service", so an empty answer cannot be preset.
  if (!reply.empty()) return CStr(std::string_view(reply));
  // A service error has to reach the proxy as a fault in the response text, as it would from a
  // remote peer, not as an exception through the transport. Other exception types are not
  // converted.
  try {
    return service_.Dispatcher().DispatchText(&service_.Proxy(), contents, &caller_);
  } catch (const KDException& e) {
    KXRMethodResponse fault;
    fault.SetFaultFromException(e);
    return fault.Text();
  }
}
