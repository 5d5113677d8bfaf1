// libFuzzer target of the monitor's reading of service events (docs/fuzzing.md,
// docs/link-events.md). Each input is the content of the "events" value of a
// "GetEvents" reply. The records are read by KDManagerProxy::ParseEvents and replayed
// into a sink that queues every event it is handed again, as the service's proxy does;
// the queued records are then read and replayed twice more. Besides crashes, leaks and
// undefined behaviour, it stops when:
// - anything but "xXMLParseFailed" leaves the parser, or anything at all leaves it on
//   records the service's own writers made;
// - the events replayed from the records written again differ between the second and
//   the third trip, or the records written differ (the first trip settles what XML
//   normalises: CR LF, text around child elements, repeated drive mappings);
// - anything leaves the replay.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "fuzz/FuzzSupport.h"
#include "link/events/KDEventRecords.h"
#include "link/manager/KDManagerProxy.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/surface/SimpleEventQueue.h"

namespace {

namespace R = KDEventRecords;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "service_events_fuzz: %s\n", what);
  std::abort();
}

std::string S(const CStr& text) { return std::string(text.View()); }

// Queues every event again as the service's proxy does, and notes each as a line.
class Requeue : public KestrelDiskManagerEvents {
 public:
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override {
    const std::unique_ptr<BackupThreadSearchData> search(searchData);
    const std::unique_ptr<DeletedFileList> deleted(deletedFiles);
    std::string line = "backupFileList " + std::to_string(bucketID) + " " + std::to_string(backupJobID) + " " +
                       std::to_string(notifyParam);
    if (search) {
      line += " search " + std::to_string(search->totalBackupSize) + " " + std::to_string(search->progress) + " " +
              std::to_string(search->startTime);
      for (const BackupFile* f = search->Files().First(); f; f = BackupThreadSearchData::FileList::Next(f))
        line += std::string(" [") + f->localFolder + "|" + f->remoteFolder + "|" + f->fileName + "|" +
                std::to_string(f->fileSize) + "|" + std::to_string(f->previousSize) + "|" +
                std::to_string(f->modifiedTime) + "|" + std::to_string(f->fileStatus) + "]";
    }
    if (deleted) {
      line += " deleted " + std::to_string(deleted->bucketID) + " " + std::to_string(deleted->backupJobID);
      for (const DeletedFileInfo* d = deleted->Files().First(); d; d = DeletedFileList::Entries::Next(d))
        line += std::string(" [") + d->path + "|" + (d->isDir ? "1" : "0") + "]";
    }
    Note(line);
    queue.AddEvent(R::kBackupFileList,
                   R::BackupFileList(search.get(), deleted.get(), bucketID, backupJobID, notifyParam), false);
  }
  void OnDebugPrint(const CStr& line) override {
    Note("debugPrint " + S(line));
    queue.AddEvent(R::kDebugPrint, R::DebugPrint(line), false);
  }
  void OnException(int type, const KDException& e, const CStr& message) override {
    Note("exception " + std::to_string(type) + " " + std::to_string(e.code) + " " + S(e.codeString) + " " +
         S(e.errorDetails) + " " + std::to_string(e.LocationCount()) + " " + std::to_string(e.exceptionTime) + " " +
         (e.Inner() ? "inner " : "") + S(message));
    queue.AddEvent(R::kException, R::Exception(type, e, message), false);
  }
  void OnClearException(int activityId) override {
    Note("clearException " + std::to_string(activityId));
    queue.AddEvent(R::kClearException, R::ClearException(activityId), false);
  }
  void OnConfigurationChanged() override {
    Note("configurationChanged");
    queue.AddEvent(R::kConfigurationChanged, "", false);
  }
  void OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) override {
    Note("mapDrive " + S(skipPrefix) + "|" + std::to_string(port) + "|" + S(localPath) + "|" +
         (localhostDriveMapping ? "1" : "0"));
    queue.AddEvent(R::kMapDrive, R::MapDrive(skipPrefix, port, localPath, localhostDriveMapping), true);
  }
  void OnUnmapDrive(const CStr& localPath) override {
    Note("unmapDrive " + S(localPath));
    queue.AddEvent(R::kUnmapDrive, R::UnmapDrive(localPath), false);
  }
  void OnFileSync(const CStr& path, int fse, int fso) override {
    Note("fileSync " + S(path) + "|" + std::to_string(fse) + "|" + std::to_string(fso));
    queue.AddEvent(R::kFileSync, R::FileSync(path, fse, fso), false);
  }
  void OnRefreshSyncFolderIcon(const CStr& path) override {
    Note("refreshSyncFolderIcon " + S(path));
    queue.AddEvent(R::kRefreshSyncFolderIcon, R::RefreshSyncFolderIcon(path), false);
  }
  void OnMoveToTrashOrDelete(const CStr& path) override {
    Note("moveToTrashOrDelete " + S(path));
    queue.AddEvent(R::kMoveToTrashOrDelete, R::MoveToTrashOrDelete(path), false);
  }
  void OnShowConfiguration(int sc) override {
    Note("showConfiguration " + std::to_string(sc));
    queue.AddEvent(R::kShowConfiguration, R::ShowConfiguration(sc), false);
  }

  SimpleEventQueue queue;
  std::vector<std::string> lines;

 private:
  void Note(std::string line) { lines.push_back(std::move(line)); }
};

// Reads the records of an events value and replays them into the sink; false when the
// parser refused them (the events before the refusal are replayed all the same).
bool Trip(const std::string& records, Requeue& sink) {
  KXRMethodResponse response;
  const std::string text = "<?xml version=\"1.0\"?><methodResponse><params><param name=\"events\"><value>" + records +
                           "</value></param></params></methodResponse>";
  try {
    response.FromXML(text.c_str());
    if (!response.HasParam("events")) return true;
  } catch (const KDException&) {
    return true;  // not a reply at all: the transport's refusal, not the parser's
  }
  KDManagerProxy proxy(&sink);
  const bool read =
      fuzzsupport::SucceedsOrRefuses(xXMLParseFailed, [&] { proxy.ParseEvents(*response.FindParam("events")); });
  try {
    proxy.ReplayEvents();
  } catch (...) {
    Fail("the replay let an exception out");
  }
  return read;
}

void WriteSeeds(const char* folder) {
  Requeue all;
  auto* search = new BackupThreadSearchData();
  search->totalBackupSize = 30;
  search->AddFoundFile("/home/u/", "/Backup/u/", "a & b.txt", 10, 0, 1700000000, kFoundFileOrdinary);
  search->AddFoundFile("/home/u/", "/Backup/u/", "it's", 20, 5, 1700000001, kFoundFileCompanion);
  auto* deleted = new DeletedFileList(3, 4);
  deleted->Add("/Backup/u/old", false);
  deleted->Add("/Backup/u/gone", true);
  all.OnBackupFileList(search, deleted, 3, 4, 5);
  all.OnConfigurationChanged();
  all.OnDebugPrint("12:00:00: a line with <xml> & \"quotes\"\tand \x01 control\n");
  KDException e = KD_EXCEPTION(xAccessDenied, "denied '%s'", "x");
  const KDException inner = KD_EXCEPTION(xFailed, "inner");
  e.SetInner(&inner);
  e.AddLocation("second.cpp", 7, "");
  all.OnException(2, e, "description");
  all.OnClearException(17);
  all.OnMapDrive("/prefix", 8080, "/mnt/disk", true);
  all.OnUnmapDrive("/mnt/disk");
  all.OnFileSync("/sync/file", 1, 2);
  all.OnRefreshSyncFolderIcon("/sync");
  all.OnMoveToTrashOrDelete("/sync/old");
  all.OnShowConfiguration(0);
  const std::string every(all.queue.TakeEvents(SIZE_MAX).View());
  fuzzsupport::WriteSeed(folder, "every-type", every);
  int n = 0;
  for (size_t at = 0; at < every.size();) {
    const size_t end = every.find("</event>", at) + 8;
    fuzzsupport::WriteSeed(folder, ("record-" + std::to_string(n++)).c_str(), every.substr(at, end - at));
    at = end;
  }
  fuzzsupport::WriteSeed(folder, "exception-without-description",
                         "<event type=\"debugPrint\">x</event><event type=\"exception\"><type>1</type>"
                         "<exception><params /><stackFrames /></exception></event>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugLevel(0);
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Requeue first;
  Trip(std::string(reinterpret_cast<const char*>(data), size), first);
  const std::string written(first.queue.TakeEvents(SIZE_MAX).View());
  Requeue second;
  if (!Trip(written, second)) Fail("records the writers made were refused");
  const std::string again(second.queue.TakeEvents(SIZE_MAX).View());
  Requeue third;
  if (!Trip(again, third)) Fail("records the writers made were refused");
  if (third.lines != second.lines) Fail("events changed between the second and the third trip");
  const std::string last(third.queue.TakeEvents(SIZE_MAX).View());
  if (last != again) Fail("records changed between the second and the third trip");
  return 0;
}
