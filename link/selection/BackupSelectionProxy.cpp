#include "link/selection/BackupSelectionProxy.h"

#include <utility>

#include "backup/search/KFoundBackupFileList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRText.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/transport/KXRException.h"
#include "link/transport/KXRTransport.h"
#include "service/selection/SelectionConfigText.h"

namespace {

// Typed members of an event's struct.
int IntOf(const KXRStruct& s, const char* name) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kInt);
  return v->intValue;
}
int64_t Int64Of(const KXRStruct& s, const char* name) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kInt64);
  return v->int64Value;
}
bool BoolOf(const KXRStruct& s, const char* name) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kBoolean);
  return v->boolValue;
}
const char* StringOf(const KXRStruct& s, const char* name) { return s.GetString(name); }

// The decimal text of a text payload.
int NumberOf(const KXMLElement& event) { return KXRParseInt32(event.text.text ? event.text.text : ""); }

void ReadStrings(const KXRValue& value, KestrelStringArray& out) {
  value.CheckType(KXRValue::kArray);
  const int n = value.arrayValue->Count();
  for (int i = 0; i < n; i++) {
    const KXRValue* item = value.arrayValue->GetAt(i);
    item->CheckType(KXRValue::kString);
    out.Add(item->text);
  }
}

}  // namespace

std::unique_ptr<BackupSelectionProxy> BackupSelectionProxy::Create() {
  try {
    KXRMethodCall call("backupsel.Create");
    KXRMethodResponse response;
    Send(call, response);
    return std::unique_ptr<BackupSelectionProxy>(new BackupSelectionProxy(response.GetIntParam("objectHandle")));
  } catch (KXRException& e) {
    KD_RETHROW(e);
  }
}

BackupSelectionProxy::~BackupSelectionProxy() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.Delete");
    KXRMethodResponse response;
    Send(*call, response);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

size_t BackupSelectionProxy::PendingResponses() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  return pendingResponses_.size();
}

std::unique_ptr<KXRMethodCall> BackupSelectionProxy::NewCall(const char* method) const {
  auto call = std::make_unique<KXRMethodCall>(method);
  call->AddParam("objectHandle", handle_);
  return call;
}

void BackupSelectionProxy::Send(KXRMethodCall& call, KXRMethodResponse& response) {
  call.EndParams();
  KXRTransport::GetTransport()->Send(call, response, kCallTimeoutSeconds);
}

void BackupSelectionProxy::SendAction(KXRMethodCall& call) {
  try {
    KXRMethodResponse response;
    Send(call, response);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void BackupSelectionProxy::OnFile(const char*, const KFoundFile&, int, bool&) {
  KD_THROW(xNotSupported, "Should not be called in the proxy.");
}

bool BackupSelectionProxy::OnDirectory(const char*, const KFoundFile&, int, bool&) {
  KD_THROW(xNotSupported, "Should not be called in the proxy.");
}

void BackupSelectionProxy::Init(IBackupSelectionView* view, std::unique_ptr<BackupJobConfig> job,
                                std::unique_ptr<KestrelStringArray> mountPaths, const CStr& systemUsername) {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.Init");
    call->AddParam("configuration", job ? WriteConfigurationText(*job) : CStr());
    CStr joined;
    const int n = mountPaths ? mountPaths->Count() : 0;
    for (int i = 0; i < n; i++) {
      if (i) joined.Append("|", 1);
      joined.Append(mountPaths->Get(i));
    }
    call->AddParam("mountPaths", joined);
    call->AddParam("systemUsername", systemUsername);
    replayView_ = view;
    job.reset();
    mountPaths.reset();
    KXRMethodResponse response;
    Send(*call, response);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

std::unique_ptr<BackupJobConfig> BackupSelectionProxy::CreateBackupJobConfig() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.CreateBackupJobConfig");
    KXRMethodResponse response;
    Send(*call, response);
    CStr text;
    response.GetStringParam("configuration", text);
    return ReadBackupJobText(text);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupSelectionProxy::ExpandPlaceholderParent(uint32_t nodeID) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.ExpandPlaceholderParent");
  call->AddParam("nodeID", int(nodeID));
  SendAction(*call);
}

void BackupSelectionProxy::ExpandPath(const CStr& path) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.ExpandPath");
  call->AddParam("path", path);
  SendAction(*call);
}

void BackupSelectionProxy::OnSelectedNodeChanged(uint32_t nodeID, bool refreshFileList) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.OnSelectedNodeChanged");
  call->AddParam("nodeID", int(nodeID));
  call->AddParam("resfreshFileList", refreshFileList);  // the wire name, spelled so
  SendAction(*call);
}

void BackupSelectionProxy::OnNodeChecked(uint32_t nodeID) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.OnNodeChecked");
  call->AddParam("nodeID", int(nodeID));
  SendAction(*call);
}

void BackupSelectionProxy::OnFileChecked(const CStr& fileName) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.OnFileChecked");
  call->AddParam("filename", fileName);
  SendAction(*call);
}

void BackupSelectionProxy::OnFileTypeChecked(const CStr& typeName) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.OnFileTypeChecked");
  call->AddParam("filename", typeName);
  SendAction(*call);
}

void BackupSelectionProxy::OnBackupOptionsChanged(uint32_t nodeID, int includeType, bool includeSubdirs) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.OnBackupOptionsChanged");
  call->AddParam("nodeID", int(nodeID));
  call->AddParam("includeType", includeType);
  call->AddParam("includeSubdirs", includeSubdirs);
  SendAction(*call);
}

void BackupSelectionProxy::OnBackupAdvancedOptionsChanged(uint32_t nodeID, const CStr& remotePath,
                                                          const KestrelStringArray& folderWildcards,
                                                          const KestrelStringArray& fileWildcards,
                                                          bool backupUnchanged) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.OnBackupAdvancedOptionsChanged");
  call->AddParam("nodeID", int(nodeID));
  call->AddParam("path", remotePath);
  call->AddParam("folderWildcards", KXRValue(folderWildcards));
  call->AddParam("fileWildcards", KXRValue(fileWildcards));
  call->AddParam("backupUnchanged", backupUnchanged);
  SendAction(*call);
}

void BackupSelectionProxy::OnFolderExcludedChanged(uint32_t nodeID, bool excluded) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.OnFolderExcludedChanged");
  call->AddParam("nodeID", int(nodeID));
  call->AddParam("excluded", excluded);
  SendAction(*call);
}

void BackupSelectionProxy::AddNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.AddNetworkShare");
  call->AddParam("path", sharePath);
  call->AddParam("username", user);
  call->AddParam("password", password);
  SendAction(*call);
}

bool BackupSelectionProxy::UpdateNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.UpdateNetworkShare");
  call->AddParam("path", sharePath);
  call->AddParam("username", user);
  call->AddParam("password", password);
  try {
    KXRMethodResponse response;
    Send(*call, response);
    return true;
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
    return false;
  }
}

void BackupSelectionProxy::Think() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.Think");
    auto response = std::make_unique<KXRMethodResponse>();
    Send(*call, *response);
    if (!response->HasParam("events")) return;
    std::lock_guard<std::mutex> guard(pendingLock_);
    pendingResponses_.push_back(std::move(response));
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupSelectionProxy::ProcessEvents() {
  for (;;) {
    std::unique_ptr<KXRMethodResponse> response;
    {
      std::lock_guard<std::mutex> guard(pendingLock_);
      if (pendingResponses_.empty()) return;
      response = std::move(pendingResponses_.front());
      pendingResponses_.pop_front();
    }
    if (replayView_) ReplayResponse(*response, *replayView_);
  }
}

bool BackupSelectionProxy::ReplayResponse(const KXRMethodResponse& response, IBackupSelectionView& view) {
  const KXMLElement* events = response.FindParam("events");
  if (!events) return true;
  for (const KXMLElement* e = events->children.First(); e; e = KXMLElement::Children::Next(e)) {
    try {
      ReplayEvent(*e, view);
    } catch (KDException& ex) {
      ex.AddLocation(__FILE__, __LINE__, "");
      KD_REPORT(2, kReportError, ex, "Error");
      return false;
    }
  }
  return true;
}

void BackupSelectionProxy::ReplayEvent(const KXMLElement& event, IBackupSelectionView& view) {
  const CStr type(event.GetAttribute("type", ""));
  // Text payloads and none.
  if (type == "SetBackupView") return view.SetBackupView(NumberOf(event));
  if (type == "SetBackupOptionsExcludedReason") return view.SetBackupOptionsExcludedReason(NumberOf(event));
  if (type == "CollapseToPlaceholder") return view.CollapseToPlaceholder(uint32_t(NumberOf(event)));
  if (type == "SetBackupOptionsExcludeFolder") return view.SetBackupOptionsExcludeFolder(NumberOf(event) == 1);
  if (type == "ExpandDefaultTreeNode") return view.ExpandDefaultTreeNode();
  if (type == "ClearFileList") return view.ClearFileList();
  if (type == "ClearTypesList") return view.ClearTypesList();
  if (type == "AddFiles") {
    KFoundBackupFileList files;
    files.Deserialize(event);
    return view.AddFiles(files);
  }

  // Struct payloads.
  static const char* const kStructEvents[] = {"AddFolderTreeNode",           "SelectTreeNode",
                                              "SetBackupOptionsIncludeType", "SetBackupOptionsNetworkShareLogin",
                                              "SetFolderTreeNodeCheckState", "AddFile",
                                              "SetFileCheckState",           "UpdateFileTypeCount",
                                              "UpdateFileTypeChecked",       "DisplayErrorMessage"};
  bool known = false;
  for (const char* name : kStructEvents) known = known || type == name;
  if (!known) KD_THROW(xNotSupported, "event %s unknown", type);
  const KXMLElement* structElement = event.FindChild("struct");
  if (!structElement) KD_THROW(xKeyNotFound, "Could not find XML struct member: %s", "struct");
  KXRStruct s;
  s.ParseMembers(structElement);
  if (type == "AddFolderTreeNode") {
    view.AddFolderTreeNode(uint32_t(IntOf(s, "nodeID")), uint32_t(IntOf(s, "parent")), IntOf(s, "type"),
                           StringOf(s, "name"), StringOf(s, "path"), BoolOf(s, "placeholder"), IntOf(s, "checkState"),
                           IntOf(s, "folderType"), StringOf(s, "data"));
  } else if (type == "SelectTreeNode") {
    view.SelectTreeNode(uint32_t(IntOf(s, "nodeID")));
  } else if (type == "SetBackupOptionsIncludeType") {
    view.SetBackupOptionsIncludeType(IntOf(s, "includeType"), BoolOf(s, "includeSubdirs"));
  } else if (type == "SetBackupOptionsNetworkShareLogin") {
    view.SetBackupOptionsNetworkShareLogin(StringOf(s, "username"), StringOf(s, "password"));
  } else if (type == "SetFolderTreeNodeCheckState") {
    view.SetFolderTreeNodeCheckState(uint32_t(IntOf(s, "nodeID")), IntOf(s, "checkState"));
  } else if (type == "AddFile") {
    view.AddFile(StringOf(s, "filename"), Int64Of(s, "size"), IntOf(s, "checkState"));
  } else if (type == "SetFileCheckState") {
    view.SetFileCheckState(StringOf(s, "filename"), IntOf(s, "checkState"));
  } else if (type == "UpdateFileTypeCount") {
    KestrelStringArray members;
    ReadStrings(*s.GetValue("list"), members);
    view.UpdateFileTypeCount(StringOf(s, "filename"), IntOf(s, "count"), Int64Of(s, "size"), &members);
  } else if (type == "UpdateFileTypeChecked") {
    view.UpdateFileTypeChecked(StringOf(s, "filename"), IntOf(s, "checkState"));
  } else {  // DisplayErrorMessage
    view.DisplayErrorMessage(StringOf(s, "message"), StringOf(s, "name"));
  }
}

void BackupSelectionProxy::GetBackupAdvancedOptions(uint32_t nodeID, CStr& remotePath,
                                                    KestrelStringArray& folderWildcards,
                                                    KestrelStringArray& fileWildcards, bool& backupUnchanged) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.GetBackupAdvancedOptions");
  call->AddParam("nodeID", int(nodeID));
  KXRMethodResponse response;
  try {
    Send(*call, response);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
  response.GetStringParam("path", remotePath);
  ReadStrings(*response.GetValueParam("folderWildcards"), folderWildcards);
  ReadStrings(*response.GetValueParam("fileWildcards"), fileWildcards);
  backupUnchanged = response.GetBoolParam("backupUnchanged");
}

std::unique_ptr<CommonFolderList> BackupSelectionProxy::GetPlatformCommonFoldersList(const CStr& accountName) {
  std::unique_ptr<KXRMethodCall> call = NewCall("backupsel.GetPlatformCommonFoldersList");
  call->AddParam("username", accountName);
  KXRMethodResponse response;
  try {
    Send(*call, response);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  auto folders = std::make_unique<CommonFolderList>(50, 25, true);
  try {
    const std::unique_ptr<KXRValue> list = response.GetValueParam("folders");
    list->CheckType(KXRValue::kArray);
    const int n = list->arrayValue->Count();
    for (int i = 0; i < n; i++) {
      const KXRValue* item = list->arrayValue->GetAt(i);
      item->CheckType(KXRValue::kStruct);
      auto info = std::make_unique<CommonFolderInfo>();
      info->displayName = StringOf(*item->structValue, "displayName");
      info->path = StringOf(*item->structValue, "path");
      info->ftype = IntOf(*item->structValue, "ftype");
      folders->Add(info.release());
    }
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
  return folders;
}
