/*
 * Carries selection view calls in two ways: as queued event records and by plain forwarding.
 * RemoteSelectionView packs a call's arguments into a struct, a bare number, a serialized list or
 * an empty payload and queues it under the call's own name, so whoever replays the events must
 * know which form belongs to which name. DualBackupSelectionView holds nothing but its two
 * pointers and hands each call on unchanged, first view before second. No result flows back from a
 * view: the one call that returns a value returns the node id it was given.
 */
#include "service/selection/SelectionViews.h"

#include "backup/search/KFoundBackupFileList.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/xmlrpc/KXRSerializable.h"

namespace {

// A struct payload: Member calls between the constructor and Text.
class StructPayload {
 public:
  // Append gets each tag together with its length, here 8 characters; whoever edits a tag in this
  // class must recount it.
  StructPayload() { text_.Append("<struct>", 8); }
  StructPayload& Int(const char* name, int value) {
    KXRWriteIntMember(text_, name, value);
    return *this;
  }
  // For file sizes: 3,000,000,000 bytes, for example, would not fit the 32-bit Int member.
  StructPayload& Int64(const char* name, int64_t value) {
    KXRWriteInt64Member(text_, name, value);
    return *this;
  }
  StructPayload& Bool(const char* name, bool value) {
    KXRWriteBoolMember(text_, name, value);
    return *this;
  }
  StructPayload& String(const char* name, const char* value) {
    KXRWriteStringMember(text_, name, value);
    return *this;
  }
  // A null list is written as an empty array, so the member is present either way.
  StructPayload& Strings(const char* name, const KestrelStringArray* values) {
    KXRWriteMemberStart(text_, name);
    text_.Append("<array><data>", 13);
    const int n = values ? values->Count() : 0;
    for (int i = 0; i < n; i++) KXRWriteStringValue(text_, values->Get(i), true);
    // Closes the array and also the value and member begun by KXRWriteMemberStart: 7 + 8 + 8 + 9 =
    // 32 characters.
    text_.Append("</data></array></value></member>", 32);
    return *this;
  }
  // Ends the payload, so call it once and last: a second call would append another closing tag.
  // The reference points into this object; for a temporary builder it holds only until the full
  // expression ends, which covers the Add call it is passed to.
  const CStr& Text() {
    text_.Append("</struct>", 9);
    return text_;
  }

 private:
  CStr text_;
};

// The payload of calls that carry a single number: its decimal digits with no struct around them.
CStr Number(int value) {
  CStr text;
  text.AppendInt(value);
  return text;
}

}  // namespace

// ---- RemoteSelectionView

uint32_t RemoteSelectionView::AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name,
                                                const char* path, bool placeholder, int checkState, int folderType,
                                                const char* data) {
  // Ids are unsigned here but travel as signed 32-bit ints: 4294967295 goes out as -1, and the
  // reader must convert it back. The placeholder flag and the folder type, which the local view
  // drops, are sent too.
  Add("AddFolderTreeNode", StructPayload()
                               .Int("nodeID", int(nodeID))
                               .Int("parent", int(parentID))
                               .Int("type", kind)
                               .String("name", name)
                               .String("path", path)
                               .Bool("placeholder", placeholder)
                               .Int("checkState", checkState)
                               .Int("folderType", folderType)
                               .String("data", data)
                               .Text());
  // The queue brings no answer back, so the caller's own id is returned; nothing here checks that
  // it is new or that its parent exists.
  return nodeID;
}

void RemoteSelectionView::AddFile(const char* name, int64_t size, int checkState) {
  Add("AddFile", StructPayload().String("filename", name).Int64("size", size).Int("checkState", checkState).Text());
}

// The list goes out as one event, in the form its own Serialize writes, instead of one AddFile
// event per file.
void RemoteSelectionView::AddFiles(const KFoundBackupFileList& files) {
  CStr payload;
  files.Serialize(payload);
  Add("AddFiles", payload);
}

// A call without arguments queues an empty payload; the event type alone carries the meaning.
void RemoteSelectionView::ExpandDefaultTreeNode() { Add("ExpandDefaultTreeNode", CStr()); }

void RemoteSelectionView::SelectTreeNode(uint32_t nodeID) {
  Add("SelectTreeNode", StructPayload().Int("nodeID", int(nodeID)).Text());
}

void RemoteSelectionView::SetBackupView(int view) { Add("SetBackupView", Number(view)); }

void RemoteSelectionView::SetBackupOptionsExcludedReason(int checkState) {
  Add("SetBackupOptionsExcludedReason", Number(checkState));
}

void RemoteSelectionView::SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) {
  Add("SetBackupOptionsIncludeType",
      StructPayload().Int("includeType", includeType).Bool("includeSubdirs", includeSubdirs).Text());
}

// Sent as the bare number 1 or 0, unlike includeSubdirs above, which is a bool member of a struct.
void RemoteSelectionView::SetBackupOptionsExcludeFolder(bool excluded) {
  Add("SetBackupOptionsExcludeFolder", Number(excluded ? 1 : 0));
}

void RemoteSelectionView::SetBackupOptionsNetworkShareLogin(const char* user, const char* password) {
  // Visibility is read when the event is queued, so a later SetSecretsVisible does not alter
  // logins already waiting. The password member is written even when hidden, so the struct keeps
  // its shape.
  Add("SetBackupOptionsNetworkShareLogin",
      StructPayload().String("username", user).String("password", SecretsVisible() ? password : "").Text());
}

// The id is a bare number here, while SelectTreeNode wraps its id in a struct.
void RemoteSelectionView::CollapseToPlaceholder(uint32_t nodeID) { Add("CollapseToPlaceholder", Number(int(nodeID))); }

void RemoteSelectionView::SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) {
  Add("SetFolderTreeNodeCheckState", StructPayload().Int("nodeID", int(nodeID)).Int("checkState", checkState).Text());
}

void RemoteSelectionView::SetFileCheckState(const char* name, int checkState) {
  Add("SetFileCheckState", StructPayload().String("filename", name).Int("checkState", checkState).Text());
}

void RemoteSelectionView::UpdateFileTypeCount(const char* typeName, int fileCount, int64_t totalSize,
                                              const KestrelStringArray* members) {
  // The type name travels as "filename", the same member AddFile uses for a file's name; only the
  // event type tells them apart.
  Add("UpdateFileTypeCount", StructPayload()
                                 .String("filename", typeName)
                                 .Int("count", fileCount)
                                 .Int64("size", totalSize)
                                 .Strings("list", members)
                                 .Text());
}

void RemoteSelectionView::UpdateFileTypeChecked(const char* typeName, int state) {
  Add("UpdateFileTypeChecked", StructPayload().String("filename", typeName).Int("checkState", state).Text());
}

// The queue keeps its order, so files added after this call stand behind the clearing event and
// are not wiped by it.
void RemoteSelectionView::ClearFileList() { Add("ClearFileList", CStr()); }

void RemoteSelectionView::ClearTypesList() { Add("ClearTypesList", CStr()); }

void RemoteSelectionView::DisplayErrorMessage(const char* message, const char* title) {
  // The title is sent under the member "name".
  Add("DisplayErrorMessage", StructPayload().String("message", message).String("name", title).Text());
}

// ---- DualBackupSelectionView

uint32_t DualBackupSelectionView::AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name,
                                                    const char* path, bool placeholder, int checkState, int folderType,
                                                    const char* data) {
  // A LocalSelectionView in first place throws on a used id or unknown parent before the second
  // view hears of the node. There is no undo the other way: if the second throws, the first keeps
  // its node.
  first_->AddFolderTreeNode(nodeID, parentID, kind, name, path, placeholder, checkState, folderType, data);
  second_->AddFolderTreeNode(nodeID, parentID, kind, name, path, placeholder, checkState, folderType, data);
  // What the two views return is dropped, so both must file the node under the id given here.
  return nodeID;
}

void DualBackupSelectionView::AddFile(const char* name, int64_t size, int checkState) {
  first_->AddFile(name, size, checkState);
  second_->AddFile(name, size, checkState);
}

void DualBackupSelectionView::AddFiles(const KFoundBackupFileList& files) {
  first_->AddFiles(files);
  second_->AddFiles(files);
}

void DualBackupSelectionView::ExpandDefaultTreeNode() {
  first_->ExpandDefaultTreeNode();
  second_->ExpandDefaultTreeNode();
}

void DualBackupSelectionView::SelectTreeNode(uint32_t nodeID) {
  first_->SelectTreeNode(nodeID);
  second_->SelectTreeNode(nodeID);
}

void DualBackupSelectionView::SetBackupView(int view) {
  first_->SetBackupView(view);
  second_->SetBackupView(view);
}

void DualBackupSelectionView::SetBackupOptionsExcludedReason(int checkState) {
  first_->SetBackupOptionsExcludedReason(checkState);
  second_->SetBackupOptionsExcludedReason(checkState);
}

void DualBackupSelectionView::SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) {
  first_->SetBackupOptionsIncludeType(includeType, includeSubdirs);
  second_->SetBackupOptionsIncludeType(includeType, includeSubdirs);
}

void DualBackupSelectionView::SetBackupOptionsExcludeFolder(bool excluded) {
  first_->SetBackupOptionsExcludeFolder(excluded);
  second_->SetBackupOptionsExcludeFolder(excluded);
}

void DualBackupSelectionView::SetBackupOptionsNetworkShareLogin(const char* user, const char* password) {
  first_->SetBackupOptionsNetworkShareLogin(user, password);
  second_->SetBackupOptionsNetworkShareLogin(user, password);
}

void DualBackupSelectionView::CollapseToPlaceholder(uint32_t nodeID) {
  first_->CollapseToPlaceholder(nodeID);
  second_->CollapseToPlaceholder(nodeID);
}

// As with adding nodes, an id unknown to a LocalSelectionView in first place throws, and the
// second view is not called.
void DualBackupSelectionView::SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) {
  first_->SetFolderTreeNodeCheckState(nodeID, checkState);
  second_->SetFolderTreeNodeCheckState(nodeID, checkState);
}

void DualBackupSelectionView::SetFileCheckState(const char* name, int checkState) {
  first_->SetFileCheckState(name, checkState);
  second_->SetFileCheckState(name, checkState);
}

// LocalSelectionView ignores counts, so for such a view this call has no effect.
void DualBackupSelectionView::UpdateFileTypeCount(const char* typeName, int fileCount, int64_t totalSize,
                                                  const KestrelStringArray* members) {
  first_->UpdateFileTypeCount(typeName, fileCount, totalSize, members);
  second_->UpdateFileTypeCount(typeName, fileCount, totalSize, members);
}

void DualBackupSelectionView::UpdateFileTypeChecked(const char* typeName, int state) {
  first_->UpdateFileTypeChecked(typeName, state);
  second_->UpdateFileTypeChecked(typeName, state);
}

void DualBackupSelectionView::ClearFileList() {
  first_->ClearFileList();
  second_->ClearFileList();
}

void DualBackupSelectionView::ClearTypesList() {
  first_->ClearTypesList();
  second_->ClearTypesList();
}

// LocalSelectionView ignores messages, so pairing one with a RemoteSelectionView queues the
// message just once.
void DualBackupSelectionView::DisplayErrorMessage(const char* message, const char* title) {
  first_->DisplayErrorMessage(message, title);
  second_->DisplayErrorMessage(message, title);
}
