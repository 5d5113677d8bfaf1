/*
 * Polls the service for events and status, and hands the events to one receiver in a separate
 * step. PollEvents sends the request, ParseEvents turns the reply's records into queued events,
 * and ReadStatus copies the status into the monitor's data under that data's lock. ReplayEvents
 * later takes the whole queue and calls the matching handler for each event. The two halves meet
 * in the queue, which listLock_ guards, so events can arrive while earlier ones are being
 * delivered.
 */
#include "link/manager/KDManagerProxy.h"

#include <utility>

#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRText.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/events/KDEventRecords.h"
#include "link/status/KDManagerMonitorData.h"
#include "link/status/SnapshotLimits.h"
#include "link/transport/KXRException.h"
#include "link/transport/KXRTransport.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/surface/BackupLogStruct.h"

namespace {

namespace R = KDEventRecords;

// A missing element and a missing attribute both give the default, so callers can pass the result
// of FindChild unchecked.
int IntAttribute(const KXMLElement* element, const char* name, const char* defaultValue = "0") {
  return KXRParseInt32(element ? element->GetAttribute(name, defaultValue) : defaultValue);
}

CStr TextAttribute(const KXMLElement* element, const char* name) {
  return CStr(element ? element->GetAttribute(name, "") : "");
}

CStr TextOf(const KXMLElement& element) { return KXRTextOf(element.text); }

// The kind is checked before the caller reads boolValue, intValue or another typed field. Optional
// members are asked for only after Lookup has found them.
const KXRValue* Member(const KXRStruct& s, const char* name, int kind) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(kind);
  return v;
}

// The status members read before any of them is applied, so a reply with a bad member
// changes nothing.
struct Status {
  bool isActive = false;
  bool isConfigured = false;
  bool isOnline = false;
  std::vector<std::pair<int, std::unique_ptr<OperationReport>>> reports;
  // Stays null unless the reply has a report for the bucket the monitor has selected.
  std::unique_ptr<OperationReport> pendingReport;
  // These tell a member the reply left out from one that is false, 0 or empty; a member left out
  // keeps the monitor's previous value.
  bool hasName = false, hasSchedule = false, hasTime = false, hasServerTime = false, hasLoggerTime = false;
  CStr nextBackupJobName;
  bool nextBackupJobSchedule = false;
  int64_t nextBackupJobTime = 0;
  int64_t serverTime = 0;
  int64_t loggerTime = 0;
  std::unique_ptr<BackupLog> lastBackupLogEntry;
};

}  // namespace

KDManagerProxy::KDManagerProxy(KestrelDiskManagerEvents* events) : events_(events) {}

// Events keep their order of arrival. This method and ReceivedCount take listLock_ themselves, and
// it is not recursive, so neither may be called while it is held.
void KDManagerProxy::QueueEvent(std::unique_ptr<KProxiedEvent> event) {
  std::lock_guard<std::mutex> guard(listLock_);
  received_.push_back(std::move(event));
}

size_t KDManagerProxy::ReceivedCount() const {
  std::lock_guard<std::mutex> guard(listLock_);
  return received_.size();
}

// ---- the poll

bool KDManagerProxy::PollEvents(int64_t& lastLoggerTime, KDManagerMonitorData* monitorData) {
  try {
    KXRMethodCall call("GetEvents");
    // Read once, so the test and the parameter below use the same handle.
    const int handle = ObjectHandle();
    // Without a handle (before the manager is retained) only the events are asked for.
    if (handle != kNoHandle) {
      call.AddParam("optionalManagerHandle", handle);
      call.AddParam("lastLoggerModifiedTime", static_cast<long long>(lastLoggerTime));
    }
    call.EndParams();
    KXRMethodResponse response;
    KXRTransport::GetTransport()->Send(call, response, kPollTimeoutSeconds);

    // A reply without events still answers true when events of an earlier poll have not been
    // replayed yet.
    const bool waiting = response.HasParam("events") ? ParseEvents(*response.FindParam("events")) : ReceivedCount() > 0;
    // The events are queued by now, so a status that is refused below makes the poll throw but
    // loses none of them; the next replay delivers them.
    if (monitorData && response.HasParam("data")) {
      const std::unique_ptr<KXRValue> data = response.GetValueParam("data");
      data->CheckType(KXRValue::kStruct);
      ReadStatus(*data->structValue, lastLoggerTime, *monitorData);
    }
    return waiting;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Works in three steps: copy the selected bucket under the lock, read and check the whole reply
// without it, then take the lock again to apply the result. Users of the monitor's data thus do
// not wait while the reply is parsed.
void KDManagerProxy::ReadStatus(const KXRStruct& data, int64_t& lastLoggerTime, KDManagerMonitorData& monitorData) {
  int selectedBucket;
  {
    KScopedLock guard(&monitorData.lock);
    selectedBucket = monitorData.pendingBucketID;
  }

  const SnapshotLimits limits = SnapshotLimits::Current();
  Status s;
  s.isActive = Member(data, "isActive", KXRValue::kBoolean)->boolValue;
  s.isConfigured = Member(data, "isConfigured", KXRValue::kBoolean)->boolValue;
  s.isOnline = Member(data, "isOnline", KXRValue::kBoolean)->boolValue;
  if (data.Lookup("operationReports")) {
    const KXRValue* reports = Member(data, "operationReports", KXRValue::kArray);
    // Checked before the loop, so the limit is applied before the first report is built.
    CheckReportCount(limits, reports->arrayValue->Count());
    for (int i = 0; i < reports->arrayValue->Count(); i++) {
      const KXRValue* item = reports->arrayValue->GetAt(i);
      item->CheckType(KXRValue::kStruct);
      const KXRStruct& element = *item->structValue;
      const int bucketID = Member(element, "bucketID", KXRValue::kInt)->intValue;
      auto active = std::make_unique<OperationReport>();
      element.GetXMLObject("activeOperationReport", *active);
      CheckReport(limits, *active);
      s.reports.emplace_back(bucketID, std::move(active));
      // The pending report is read for the selected bucket alone. With bucket 7 selected and
      // reports for 3 and 7, the result is two active reports and the pending one of 7.
      if (bucketID == selectedBucket) {
        s.pendingReport = std::make_unique<OperationReport>();
        element.GetXMLObject("pendingOperationReport", *s.pendingReport);
        CheckReport(limits, *s.pendingReport);
      }
    }
  }
  if ((s.hasName = data.Lookup("nextBackupJobName") != nullptr))
    s.nextBackupJobName = Member(data, "nextBackupJobName", KXRValue::kString)->text;
  CheckText(limits, "bytes in the next job's name", s.nextBackupJobName);
  if ((s.hasSchedule = data.Lookup("nextBackupJobSchedule") != nullptr))
    s.nextBackupJobSchedule = Member(data, "nextBackupJobSchedule", KXRValue::kBoolean)->boolValue;
  if ((s.hasTime = data.Lookup("nextBackupJobTime") != nullptr))
    s.nextBackupJobTime = Member(data, "nextBackupJobTime", KXRValue::kInt64)->int64Value;
  if ((s.hasServerTime = data.Lookup("serverTime") != nullptr))
    s.serverTime = Member(data, "serverTime", KXRValue::kInt64)->int64Value;
  if (data.Lookup("lastBackupLogEntry"))
    s.lastBackupLogEntry = BackupLogFromStruct(*Member(data, "lastBackupLogEntry", KXRValue::kStruct)->structValue);
  if ((s.hasLoggerTime = data.Lookup("lastLoggerModifiedTime") != nullptr))
    s.loggerTime = Member(data, "lastLoggerModifiedTime", KXRValue::kInt64)->int64Value;

  // The members have been read and checked by here. Keep new checks above this lock, or a refused
  // reply could leave the monitor's data half updated.
  KScopedLock guard(&monitorData.lock);
  monitorData.isActive = s.isActive;
  monitorData.isConfigured = s.isConfigured;
  monitorData.isOnline = s.isOnline;
  // The reports are replaced as a whole, so a bucket the reply does not name disappears, and
  // without a report for the selected bucket pendingReport becomes null. The flagged members below
  // keep their old values instead.
  monitorData.reports.RemoveAll(true);
  for (auto& [bucketID, report] : s.reports)
    monitorData.reports.AddTail(new KDManagerMonitorData::OperationReportPair(bucketID, std::move(report)));
  monitorData.pendingReport = std::move(s.pendingReport);
  if (s.hasName) monitorData.nextBackupJobName = s.nextBackupJobName;
  if (s.hasSchedule) monitorData.nextBackupJobSchedule = s.nextBackupJobSchedule;
  if (s.hasTime) monitorData.nextBackupJobTime = s.nextBackupJobTime;
  if (s.hasServerTime) monitorData.serverTime = s.serverTime;
  if (s.lastBackupLogEntry) monitorData.lastBackupLogEntry = std::move(s.lastBackupLogEntry);
  // The caller's time moves on only after the status was applied; when the reply is refused it
  // stays as it was.
  if (s.hasLoggerTime) lastLoggerTime = s.loggerTime;
}

// ---- the records

bool KDManagerProxy::ParseEvents(const KXMLElement& events) {
  // Each record becomes one event whose type text decides which fields are filled; Deliver must
  // read the same fields for that type. An event is queued only once its fields are read, so if
  // reading one throws, those before it stay queued.
  for (const KXMLElement* e = events.children.First(); e; e = KXMLElement::Children::Next(e)) {
    const char* type = e->GetAttribute("type", "");
    auto event = std::make_unique<KProxiedEvent>();
    event->type = type;
    const CStr t(type);
    if (t == R::kDebugPrint || t == R::kUnmapDrive) {
      event->text = TextOf(*e);
    } else if (t == R::kConfigurationChanged) {
    } else if (t == R::kClearException) {
      event->number = KXRParseInt32(e->text.text);
    } else if (t == R::kException) {
      const KXMLElement* typeElement = e->FindChild("type");
      const KXMLElement* exception = e->FindChild("exception");
      const KXMLElement* description = e->FindChild("description");
      // Names the first absent part in this order: when both exception and description are absent,
      // the log says "exception".
      const char* missing = !typeElement ? "type" : !exception ? "exception" : !description ? "description" : nullptr;
      if (missing) {
        KD_LOG(2, "Invalid exception from service; %s missing.\n", missing);
        // This leaves the loop over the records, not just the branch: later records of the reply
        // are not read, while those already queued stay.
        break;
      }
      event->number = KXRParseInt32(typeElement->text.text);
      KXRException rebuilt("");
      rebuilt.ParseException(*exception);
      // The event keeps a plain KDException built from the parsed one, which is the type the
      // receiver's OnException is given.
      event->exception = std::make_unique<KDException>(rebuilt);
      event->text = TextOf(*description);
    } else if (t == R::kBackupFileList) {
      const KXMLElement* list = e->FindChild("backupFileList");
      // Without a list element the three numbers are 0, and the two objects below are still
      // created but stay unfilled, so the receiver gets objects rather than null pointers.
      event->bucketID = IntAttribute(list, "bucketId");
      event->backupJobID = IntAttribute(list, "backupJobId");
      event->notifyParam = IntAttribute(list, "notifyParam");
      // Small pieces: a reply may hold hundreds of lists, most of them short.
      event->searchData =
          std::make_unique<BackupThreadSearchData>(nullptr, false, BackupThreadSearchData::kSmallArenaBlockSize);
      event->deletedFiles = std::make_unique<DeletedFileList>(event->bucketID, event->backupJobID);
      if (list) {
        if (const KXMLElement* search = list->FindChild("backupThreadSearchData")) event->searchData->ReadXML(*search);
        if (const KXMLElement* deleted = list->FindChild("deletedFileList")) event->deletedFiles->Load(*deleted);
      }
    } else if (t == R::kMapDrive) {
      const KXMLElement* mapping = e->FindChild("mapping");
      event->skipPrefix = TextAttribute(mapping, "skipPrefix");
      event->port = IntAttribute(mapping, "port");
      event->localPath = TextAttribute(mapping, "localPath");
      // Only the number 1 means true; a missing attribute or any other number gives false.
      event->localhostDriveMapping = IntAttribute(mapping, "localhostDriveMapping") == 1;
    } else if (t == R::kFileSync) {
      const KXMLElement* sync = e->FindChild("sync");
      event->syncPath = TextAttribute(sync, "path");
      event->fse = IntAttribute(sync, "fse");
      event->fso = IntAttribute(sync, "fso");
    } else if (t == R::kRefreshSyncFolderIcon) {
      event->iconPath = TextAttribute(e->FindChild("sync"), "path");
    } else if (t == R::kMoveToTrashOrDelete) {
      event->text = TextAttribute(e->FindChild("data"), "path");
    } else if (t == R::kShowConfiguration) {
      // The default here is 1 rather than 0, also when the whole configuration element is absent.
      event->number = IntAttribute(e->FindChild("configuration"), "sc", "1");
    } else {
      KD_LOG(4, "Unknown service event type received: %s\n", type);
      // Skips the queueing below, so an unknown type costs only its own record and the rest are
      // still read.
      continue;
    }
    QueueEvent(std::move(event));
  }
  return ReceivedCount() > 0;
}

// ---- the replay

void KDManagerProxy::Deliver(KProxiedEvent& e, bool& configurationChanged) {
  // Without a receiver the event is dropped, because ReplayEvents has already taken it off the
  // queue.
  if (!events_) return;
  const CStr& t = e.type;
  if (t == R::kDebugPrint) {
    events_->OnDebugPrint(e.text);
  } else if (t == R::kConfigurationChanged) {
    // One replay reports a changed configuration once: three such records give one call, at the
    // place of the first. The flag is set after the call, so if the handler throws, the next such
    // record tries again.
    if (!configurationChanged) events_->OnConfigurationChanged();
    configurationChanged = true;
  } else if (t == R::kClearException) {
    events_->OnClearException(e.number);
  } else if (t == R::kException) {
    events_->OnException(e.number, e.exception ? *e.exception : KDException(), e.text);
  } else if (t == R::kBackupFileList) {
    // release() gives both objects up, so from this call on the receiver has to delete them; the
    // event no longer does.
    events_->OnBackupFileList(e.searchData.release(), e.deletedFiles.release(), e.bucketID, e.backupJobID,
                              e.notifyParam);
  } else if (t == R::kMapDrive) {
    events_->OnMapDrive(e.skipPrefix, e.port, e.localPath, e.localhostDriveMapping);
  } else if (t == R::kUnmapDrive) {
    events_->OnUnmapDrive(e.text);
  } else if (t == R::kFileSync) {
    events_->OnFileSync(e.syncPath, e.fse, e.fso);
  } else if (t == R::kRefreshSyncFolderIcon) {
    events_->OnRefreshSyncFolderIcon(e.iconPath);
  } else if (t == R::kMoveToTrashOrDelete) {
    events_->OnMoveToTrashOrDelete(e.text);
  } else if (t == R::kShowConfiguration) {
    events_->OnShowConfiguration(e.number);
  } else {
    KD_LOG(4, "Unknown service event type pending: %s\n", e.type);
  }
}

void KDManagerProxy::ReplayEvents() {
  // A second thread waits here until the running replay is done. A handler that calls ReplayEvents
  // again on the same thread gets through, since the mutex is recursive, and is turned back by
  // replaying_; a plain mutex would deadlock there.
  std::lock_guard<std::recursive_mutex> replay(replayLock_);
  if (replaying_) return;
  replaying_ = true;
  std::vector<std::unique_ptr<KProxiedEvent>> taken;
  {
    std::lock_guard<std::mutex> guard(listLock_);
    // Taking the whole list at once lets the handlers run without listLock_, so polling can go on
    // and a handler may queue events. Events added from now on wait for the next replay.
    taken.swap(received_);
  }
  bool configurationChanged = false;
  for (const std::unique_ptr<KProxiedEvent>& event : taken) {
    // The try is inside the loop, so a handler that throws a KDException loses only its own event
    // and the rest are still delivered in order.
    try {
      Deliver(*event, configurationChanged);
    } catch (KDException& e) {
      e.AddLocation(__FILE__, __LINE__, "");
      KD_REPORT(2, kReportError, e, "Error");
    }
  }
  taken.clear();
  replaying_ = false;
}
