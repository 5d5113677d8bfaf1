/*
 * Stands in for a selection view in tests: it logs the calls it gets as text lines and passes the
 * ones that change the tree, the files or the checked types on to replay, a LocalSelectionView.
 * Calls that concern only the display, such as selecting a node or showing an error, are just
 * logged. A separate list of file names and states is kept beside replay. CompareViews holds both
 * against an expected view and returns the differences as text, empty when there are none.
 */
#include "tests/service/selection/RecordingSelectionView.h"

#include <set>
#include <sstream>

#include "backup/search/KFoundBackupFileList.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelFileTypes.h"
#include "service/selection/SelectionCodes.h"

namespace {

// Joins the name and its arguments with '|', left to right: a name "SelectTreeNode" with 7 gives
// "SelectTreeNode|7". A bool comes out as 0 or 1.
template <typename... A>
std::string Line(const char* name, const A&... args) {
  std::ostringstream out;
  out << name;
  ((out << '|' << args), ...);
  return out.str();
}

// Streaming a null char pointer is undefined, so null is logged as an empty string.
const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

// Matches only at the start of a line, in call order. The prefix "AddFile" also picks up
// "AddFiles|3"; "AddFile|" keeps to the single adds.
std::vector<std::string> RecordingSelectionView::Calls(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// With a name added twice, the first entry answers; -1 means the name is not in the list.
int RecordingSelectionView::FileState(const std::string& name) const {
  for (const auto& [file, state] : files)
    if (file == name) return state;
  return -1;
}

uint32_t RecordingSelectionView::AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name,
                                                   const char* path, bool placeholder, int checkState, int folderType,
                                                   const char* data) {
  // Logged before it is replayed, so a call that replay refuses by throwing still shows in calls.
  calls.push_back(Line("AddFolderTreeNode", nodeID, parentID, kind, Text(name), Text(path), placeholder, checkState,
                       folderType, Text(data)));
  return replay.AddFolderTreeNode(nodeID, parentID, kind, name, path, placeholder, checkState, folderType, data);
}

void RecordingSelectionView::AddFile(const char* name, int64_t size, int checkState) {
  calls.push_back(Line("AddFile", Text(name), size, checkState));
  files.emplace_back(Text(name), checkState);
  replay.AddFile(name, size, checkState);
}

void RecordingSelectionView::AddFiles(const KFoundBackupFileList& list) {
  // Fails once: the flag is cleared before the throw, so the next call goes through. Nothing has
  // been logged or stored by then, so calls, files and replay stay as they were.
  if (failNextAddFiles) {
    failNextAddFiles = false;
    KD_THROW(xFailed, "AddFiles failed");
  }
  // The line holds just the number of files; their names and states go into files.
  calls.push_back(Line("AddFiles", list.Count()));
  for (const KFoundBackupFile* f = list.First(); f; f = KFoundBackupFileList::Next(f))
    files.emplace_back(f->filename.c_str(), f->checkState);
  replay.AddFiles(list);
}

void RecordingSelectionView::ExpandDefaultTreeNode() { calls.push_back("ExpandDefaultTreeNode"); }

void RecordingSelectionView::SelectTreeNode(uint32_t nodeID) { calls.push_back(Line("SelectTreeNode", nodeID)); }

void RecordingSelectionView::SetBackupView(int view) { calls.push_back(Line("SetBackupView", view)); }

void RecordingSelectionView::SetBackupOptionsExcludedReason(int checkState) {
  calls.push_back(Line("SetBackupOptionsExcludedReason", checkState));
}

void RecordingSelectionView::SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) {
  calls.push_back(Line("SetBackupOptionsIncludeType", includeType, includeSubdirs));
}

void RecordingSelectionView::SetBackupOptionsExcludeFolder(bool excluded) {
  calls.push_back(Line("SetBackupOptionsExcludeFolder", excluded));
}

void RecordingSelectionView::SetBackupOptionsNetworkShareLogin(const char* user, const char* password) {
  calls.push_back(Line("SetBackupOptionsNetworkShareLogin", Text(user), Text(password)));
}

void RecordingSelectionView::CollapseToPlaceholder(uint32_t nodeID) {
  calls.push_back(Line("CollapseToPlaceholder", nodeID));
  replay.CollapseToPlaceholder(nodeID);
}

void RecordingSelectionView::SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) {
  calls.push_back(Line("SetFolderTreeNodeCheckState", nodeID, checkState));
  replay.SetFolderTreeNodeCheckState(nodeID, checkState);
}

void RecordingSelectionView::SetFileCheckState(const char* name, int checkState) {
  calls.push_back(Line("SetFileCheckState", Text(name), checkState));
  for (auto& [file, state] : files)
    if (file == Text(name)) {
      // Only the first entry of that name changes, the same one that FileState reads. An unknown
      // name is logged but changes nothing here.
      state = checkState;
      break;
    }
  replay.SetFileCheckState(name, checkState);
}

void RecordingSelectionView::UpdateFileTypeCount(const char* typeName, int fileCount, int64_t totalSize,
                                                 const KestrelStringArray* members) {
  // A null members array and an empty one both log as 0.
  calls.push_back(Line("UpdateFileTypeCount", Text(typeName), fileCount, totalSize, members ? members->Count() : 0));
  replay.UpdateFileTypeCount(typeName, fileCount, totalSize, members);
}

void RecordingSelectionView::UpdateFileTypeChecked(const char* typeName, int state) {
  calls.push_back(Line("UpdateFileTypeChecked", Text(typeName), state));
  replay.UpdateFileTypeChecked(typeName, state);
}

void RecordingSelectionView::ClearFileList() {
  calls.push_back("ClearFileList");
  files.clear();
  replay.ClearFileList();
}

void RecordingSelectionView::ClearTypesList() {
  calls.push_back("ClearTypesList");
  replay.ClearTypesList();
}

void RecordingSelectionView::DisplayErrorMessage(const char* message, const char* title) {
  calls.push_back(Line("DisplayErrorMessage", Text(message), Text(title)));
}

namespace {

// Walks the expected tree depth first and finds each node's partner in the shown tree by id. If
// there is no partner, the node is reported and its subtree skipped. Children are also compared
// pairwise for order: with 3, 5 expected and only 5 shown, both positions are reported, 3 is
// reported missing, and 5 is still compared with the right node.
void CompareNodes(LocalSelectionView& expected, LocalSelectionView& shown, const SelectionTreeNode* node,
                  std::ostringstream& diff) {
  const SelectionTreeNode* other = shown.FindNode(node->id);
  if (!other) {
    diff << "node " << node->id << " missing\n";
    return;
  }
  // Parents are compared by id, since the two trees hold separate node objects; a node without a
  // parent must match one without a parent. The message prints only the states, so if those are
  // equal, another field differs.
  if (other->kind != node->kind || other->name != node->name || other->path != node->path ||
      other->data != node->data || other->checkState != node->checkState ||
      (node->parent ? other->parent == nullptr || other->parent->id != node->parent->id : other->parent != nullptr))
    diff << "node " << node->id << " (" << node->path.c_str() << ") differs: state " << node->checkState << " vs "
         << other->checkState << "\n";
  const SelectionTreeNode* b = other->children.First();
  for (const SelectionTreeNode* a = node->children.First(); a; a = SelectionTreeNode::ChildList::Next(a)) {
    if (!b || b->id != a->id) diff << "children of " << node->id << " differ at " << a->id << "\n";
    if (b) b = SelectionTreeNode::ChildList::Next(b);
    CompareNodes(expected, shown, a, diff);
  }
  // Whatever is left of the shown children has no expected partner.
  if (b) diff << "node " << node->id << " has more children shown\n";
}

}  // namespace

std::string CompareViews(LocalSelectionView& expected, RecordingSelectionView& shown) {
  std::ostringstream diff;
  LocalSelectionView& replay = shown.replay;
  if (expected.NodeCount() != replay.NodeCount())
    diff << "nodes " << expected.NodeCount() << " vs " << replay.NodeCount() << "\n";
  CompareNodes(expected, replay, expected.FindNode(0), diff);

  // Three counts must agree: the expected view's, the recorded list's and replay's.
  if (expected.FileCount() != static_cast<int>(shown.files.size()) || replay.FileCount() != expected.FileCount())
    diff << "files " << expected.FileCount() << " vs " << shown.files.size() << "\n";
  for (const auto& [name, state] : shown.files) {
    const SelectionFileEntry* entry = expected.FindFile(name.c_str());
    if (!entry || entry->checkState != state) diff << "file " << name << " differs\n";
  }

  if (expected.CheckedTypeCount() != replay.CheckedTypeCount())
    diff << "checked types " << expected.CheckedTypeCount() << " vs " << replay.CheckedTypeCount() << "\n";
  // Checked types are looked up by name, so every candidate name is built first: a dot plus each
  // extension in the table, and the group prefix plus each category number. The set drops repeats,
  // so no name is reported twice. The count check above also covers entries whose names are not
  // among these.
  std::set<std::string> names;
  for (int i = 0; i < FileTypeCount(); i++) names.insert(std::string(".") + FileTypeTable()[i].extension);
  for (int g = 0; g < kFileTypeCategoryCount; g++) names.insert(std::string(kFileTypeGroupPrefix) + std::to_string(g));
  for (const std::string& name : names) {
    const FileTypeCounts* a = expected.FindCheckedType(name.c_str());
    const FileTypeCounts* b = replay.FindCheckedType(name.c_str());
    // Differs if just one side has an entry, or if both do with different states.
    if (bool(a) != bool(b) || (a && a->state != b->state)) diff << "type " << name << " differs\n";
  }
  return diff.str();
}
