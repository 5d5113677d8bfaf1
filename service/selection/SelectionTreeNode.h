// SelectionTreeNode: one folder node of a LocalSelectionView. The view owns every node;
// a node owns its children (in the order they were added). Link 0 chains the node in
// the view's id hash, link 1 among its siblings. The placeholder flag and the folder type
// are not kept.
//
// Threads: as its view.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"

struct SelectionTreeNode : KestrelListNode<2> {
  static constexpr int kHashLink = 0;
  static constexpr int kSiblingLink = 1;
  using ChildList = KestrelList<SelectionTreeNode, KNullMutex, kSiblingLink>;

  uint32_t id = 0;
  int kind = 0;  // SelectionNodeKind
  CStr name;
  int checkState = 0;  // FolderCheckState
  CStr path;
  CStr data;
  SelectionTreeNode* parent = nullptr;  // null only for the hidden root
  ChildList children;

  uint32_t GetHashKey() const { return id; }
};
