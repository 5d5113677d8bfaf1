/*
 * Keeps in memory the state a controller has sent to its view: the folder tree, the files of the
 * current folder and the checked file types. A tree node is reachable both through its parent's
 * child list and through folderTreeHash_, so adding and removing must change both. File and type
 * entries come from pools and are found through tables by name. The Find methods read this state
 * back.
 */
#include "service/selection/LocalSelectionView.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "backup/search/KFoundBackupFileList.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelFileTypes.h"
#include "service/selection/SelectionCodes.h"

// The root must be in the hash before the first node arrives, because AddFolderTreeNode finds each
// parent by lookup and asserts that it exists.
LocalSelectionView::LocalSelectionView() {
  root_ = new SelectionTreeNode;
  folderTreeHash_.Insert(root_);
  filePool_.Grow(kFilePoolStart);
  typePool_.Grow(kTypePoolStart);
}

// The root is in no child list, so it is removed separately after its descendants. The tables are
// emptied while the pools holding their entries still exist.
LocalSelectionView::~LocalSelectionView() {
  RemoveDescendants(root_);
  folderTreeHash_.Remove(root_);
  delete root_;
  fileTable_.RemoveAll(false);
  typeTable_.RemoveAll(false);
}

SelectionTreeNode* LocalSelectionView::FindNode(uint32_t nodeID) { return folderTreeHash_.Lookup(nodeID); }

SelectionFileEntry* LocalSelectionView::FindFile(const char* name) { return fileTable_.Lookup(name ? name : ""); }

FileTypeCounts* LocalSelectionView::FindCheckedType(const char* name) { return typeTable_.Lookup(name ? name : ""); }

uint32_t LocalSelectionView::AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name,
                                               const char* path, bool, int checkState, int, const char* data) {
  SelectionTreeNode* parentNode = folderTreeHash_.Lookup(parentID);
  // An unknown parent or an id already in use is refused before anything is allocated or linked.
  KD_ASSERT(NULL != parentNode);
  KD_ASSERT_TEXT(folderTreeHash_.Lookup(nodeID) == NULL, "folderTreeHash.Lookup(nodeID) == NULL");
  auto* node = new SelectionTreeNode;
  node->id = nodeID;
  node->kind = kind;
  node->name = name ? name : "";
  node->checkState = checkState;
  node->path = path ? path : "";
  node->data = data ? data : "";
  node->parent = parentNode;
  folderTreeHash_.Insert(node);
  parentNode->children.AddTail(node);
  return nodeID;
}

void LocalSelectionView::AddFile(const char* name, int64_t, int checkState) {
  SelectionFileEntry* entry = filePool_.Alloc();
  entry->name = name ? name : "";
  entry->checkState = checkState;
  fileTable_.Insert(entry);
}

void LocalSelectionView::AddFiles(const KFoundBackupFileList& files) {
  for (const KFoundBackupFile* f = files.First(); f; f = KFoundBackupFileList::Next(f))
    AddFile(f->filename.c_str(), f->size, f->checkState);
}

void LocalSelectionView::RemoveDescendants(SelectionTreeNode* node) {
  // Works depth first and takes each child out of both the list and the hash before deleting it;
  // the node passed in stays.
  while (SelectionTreeNode* child = node->children.First()) {
    RemoveDescendants(child);
    node->children.Remove(child);
    folderTreeHash_.Remove(child);
    delete child;
  }
}

void LocalSelectionView::CollapseToPlaceholder(uint32_t nodeID) {
  if (SelectionTreeNode* node = folderTreeHash_.Lookup(nodeID)) RemoveDescendants(node);
}

void LocalSelectionView::SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) {
  SelectionTreeNode* node = folderTreeHash_.Lookup(nodeID);
  KD_ASSERT(NULL != node);
  node->checkState = checkState;
}

void LocalSelectionView::SetFileCheckState(const char* name, int checkState) {
  if (SelectionFileEntry* entry = FindFile(name)) entry->checkState = checkState;
}

// A type without an entry counts as unchecked, so unchecking removes the entry. For a group name
// the change is then passed on to the group's extensions.
void LocalSelectionView::UpdateFileTypeChecked(const char* typeName, int state) {
  const char* name = typeName ? typeName : "";
  FileTypeCounts* entry = typeTable_.Lookup(name);
  if (!entry) {
    if (state == kTypeUnchecked) return;  // not even the group's members
    entry = typePool_.Alloc();
    // The pool may hand back an entry freed earlier, so its old contents are overwritten before it
    // is inserted.
    entry->SetName(name);
    entry->fileCount = 0;
    entry->totalSize = 0;
    entry->state = state;
    entry->members.RemoveAll();
    typeTable_.Insert(entry);
  } else if (state == kTypeCheckedByGroup) {
    entry->state = kTypeCheckedByGroup;
  } else if (state == kTypeUnchecked) {
    typeTable_.Remove(entry);
    typePool_.Free(entry);
  }
  // A checked group checks its members by the group; any other change of a group
  // unchecks them.
  const size_t prefixLength = std::strlen(kFileTypeGroupPrefix);
  if (std::strncmp(name, kFileTypeGroupPrefix, prefixLength) != 0) return;
  // The group number is the text after the prefix: a trailing "12" gives group 12, and the bare
  // prefix gives 0.
  const int group = std::strlen(name) > prefixLength ? std::atoi(name + prefixLength) : 0;
  std::unique_ptr<KestrelStringArray> extensions = GetCategoryExtensions(group);
  const int memberState = state == kTypeChecked ? kTypeCheckedByGroup : kTypeUnchecked;
  // An extension without the group prefix returns at the comparison above, which ends the
  // recursion.
  for (int i = 0; extensions && i < extensions->Count(); i++)
    UpdateFileTypeChecked(extensions->Get(i).c_str(), memberState);
}

void LocalSelectionView::ClearFileList() {
  // The table refers to entries in the pool, so it is emptied before the pool is reset.
  fileTable_.RemoveAll(false);
  filePool_.Reset();
}

void LocalSelectionView::ClearTypesList() {
  typeTable_.RemoveAll(false);
  typePool_.Reset();
}
