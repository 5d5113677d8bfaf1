// The "backupsel." methods of a BackupSelectionController: each link call becomes one
// controller operation, one call at a time per controller. Wire forms:
// docs/backup-selection.md.
#include <memory>
#include <mutex>

#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "service/selection/BackupSelectionController.h"
#include "service/selection/SelectionConfigText.h"
#include "service/selection/SelectionViews.h"

namespace {

// The most bytes of event records one "backupsel.Think" hands out (at least one record).
constexpr size_t kThinkBytes = 131072;

// Wraps the output-parameter getter so that a string parameter can be read directly inside an
// argument list, as Invoke does.
CStr Text(const KXRMethodCall& call, const char* name) {
  CStr text;
  call.GetStringParam(name, text);
  return text;
}

// The parameter is read as a signed int and cast back to the unsigned id, so -1 becomes 4294967295
// and larger ids survive the trip as negative numbers.
uint32_t NodeID(const KXRMethodCall& call) { return static_cast<uint32_t>(call.GetIntParam("nodeID")); }

// An array parameter of strings.
void ReadStrings(const KXRMethodCall& call, const char* name, KestrelStringArray& out) {
  const std::unique_ptr<KXRValue> value = call.GetValueParam(name);
  // The type is checked before arrayValue is used, and each item's type before its text. Strings
  // are appended, so entries already in out stay.
  value->CheckType(KXRValue::kArray);
  const int n = value->arrayValue->Count();
  for (int i = 0; i < n; i++) {
    const KXRValue* item = value->arrayValue->GetAt(i);
    item->CheckType(KXRValue::kString);
    out.Add(item->text);
  }
}

// The parts between '|', empty ones kept.
std::unique_ptr<KestrelStringArray> SplitMountPaths(const CStr& joined) {
  // Cuts at each bar in turn: "/a||/b" gives "/a", an empty string and "/b". Text without a bar
  // gives one entry, so the list has at least one entry even for empty text.
  auto paths = std::make_unique<KestrelStringArray>();
  std::string_view rest = joined.View();
  for (;;) {
    const size_t bar = rest.find('|');
    // Without a further bar, substr up to npos takes the whole rest, so the last part must be
    // added before the loop ends.
    paths->Add(CStr(rest.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return paths;
}

}  // namespace

// Picks the operation by the exact method name, reads its parameters and puts results, if it has
// any, into the response. Nothing is caught here: an exception from a parameter or an operation
// passes to the caller, and the lock is released on the way out.
void BackupSelectionController::Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  // Two connections may hold one handle: their calls take turns.
  std::lock_guard<std::mutex> turn(callMutex_);
  const CStr& method = call.MethodName();
  if (method == "backupsel.Init") {
    std::unique_ptr<BackupJobConfig> job = ReadBackupJobText(Text(call, "configuration"));
    std::unique_ptr<KestrelStringArray> mountPaths = SplitMountPaths(Text(call, "mountPaths"));
    // The view is passed as a plain pointer and stays owned by remoteView_, while the job and the
    // mount paths are handed over.
    Init(remoteView_.get(), std::move(job), std::move(mountPaths), Text(call, "systemUsername"));
  } else if (method == "backupsel.CreateBackupJobConfig") {
    const std::unique_ptr<BackupJobConfig> job = CreateBackupJobConfig();
    response.AddParam("configuration", WriteConfigurationText(*job));
  } else if (method == "backupsel.ExpandPlaceholderParent") {
    ExpandPlaceholderParent(NodeID(call));
  } else if (method == "backupsel.ExpandPath") {
    ExpandPath(Text(call, "path"));
  } else if (method == "backupsel.OnSelectedNodeChanged") {
    // The parameter is looked up under exactly this spelling, so a sender must use the same one.
    OnSelectedNodeChanged(NodeID(call), call.GetBoolParam("resfreshFileList"));
  } else if (method == "backupsel.OnNodeChecked") {
    OnNodeChecked(NodeID(call));
  } else if (method == "backupsel.OnFileChecked") {
    OnFileChecked(Text(call, "filename"));
  } else if (method == "backupsel.OnFileTypeChecked") {
    // The type name travels in the parameter called "filename", as a file's name does above.
    OnFileTypeChecked(Text(call, "filename"));
  } else if (method == "backupsel.OnBackupOptionsChanged") {
    OnBackupOptionsChanged(NodeID(call), call.GetIntParam("includeType"), call.GetBoolParam("includeSubdirs"));
  } else if (method == "backupsel.OnBackupAdvancedOptionsChanged") {
    // Both lists are read before the controller is called, so a list that fails its type check
    // leaves the job as it was.
    KestrelStringArray folderWildcards, fileWildcards;
    ReadStrings(call, "folderWildcards", folderWildcards);
    ReadStrings(call, "fileWildcards", fileWildcards);
    OnBackupAdvancedOptionsChanged(NodeID(call), Text(call, "path"), folderWildcards, fileWildcards,
                                   call.GetBoolParam("backupUnchanged"));
  } else if (method == "backupsel.OnFolderExcludedChanged") {
    OnFolderExcludedChanged(NodeID(call), call.GetBoolParam("excluded"));
  } else if (method == "backupsel.AddNetworkShare") {
    AddNetworkShare(Text(call, "path"), Text(call, "username"), Text(call, "password"));
  } else if (method == "backupsel.UpdateNetworkShare") {
    UpdateNetworkShare(Text(call, "path"), Text(call, "username"), Text(call, "password"));
  } else if (method == "backupsel.Think") {
    // Think runs before the queue is emptied, so file-type counts it sends can leave in this same
    // response.
    Think();
    // The cast gives null when there is no remote view or it is of another class; the events are
    // then empty.
    auto* queue = dynamic_cast<RemoteSelectionView*>(remoteView_.get());
    const CStr events = queue ? queue->TakeEvents(kThinkBytes) : CStr();
    response.AddParamXML("events", events.c_str());
  } else if (method == "backupsel.GetBackupAdvancedOptions") {
    CStr remotePath;
    KestrelStringArray folderWildcards, fileWildcards;
    // Set beforehand because a node that is not a backup folder leaves the outputs untouched; the
    // answer is then false with empty lists.
    bool backupUnchanged = false;
    GetBackupAdvancedOptions(NodeID(call), remotePath, folderWildcards, fileWildcards, backupUnchanged);
    response.AddParam("path", remotePath);
    response.AddParam("folderWildcards", KXRValue(folderWildcards));
    response.AddParam("fileWildcards", KXRValue(fileWildcards));
    response.AddParam("backupUnchanged", backupUnchanged);
  } else if (method == "backupsel.GetPlatformCommonFoldersList") {
    const std::unique_ptr<CommonFolderList> folders = GetPlatformCommonFoldersList(Text(call, "username"));
    auto* items = new KXRValueArray();
    KXRValue list(items);
    // A null list is answered like an empty one, with a "folders" array that has no entries.
    const int n = folders ? folders->Count() : 0;
    for (int i = 0; i < n; i++) {
      const CommonFolderInfo* f = folders->GetAt(i);
      auto* entry = new KXRStruct();
      items->AddStruct(entry);
      entry->AddString("displayName", f->displayName);
      entry->AddString("path", f->path);
      entry->AddInt("ftype", f->ftype);
    }
    response.AddParam("folders", list);
  } else if (method == "backupsel.Delete") {
    // Destruction has to wait until the call is over: turn still holds callMutex_, a member of
    // this object, and unlocks it only when Invoke returns.
    dispatcher.RemoveCallable(this, false);
    dispatcher.ReleaseAfterCall(this);
  } else {
    KD_THROW(xMethodNotFound, "Method %s not found", method);
  }
}
