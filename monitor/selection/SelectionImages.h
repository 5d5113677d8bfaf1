// The pictures of the selection windows, drawn at start-up: check boxes for the folder
// check states, folder icons by folder kind and the group pictures, combined into the
// tree's 32 x 18 image list and the lists' 16 x 16 ones. User-interface thread.
#pragma once

#include <wx/image.h>
#include <wx/imaglist.h>

#include <initializer_list>

namespace selection {

// The 16 x 16 check picture of a folder check state 0 to 9 (0: fully transparent).
wxImage CheckPicture(int checkState);
// The 16 x 16 folder icon of a folder type 0 to 10.
wxImage FolderIcon(int folderType);
// The 16 x 16 picture of a group image 0 to 4 (types 1, 2, 3 and 5, 4, 6).
wxImage GroupPicture(int groupImage);

// The tree's list: kTreeImageCount images of 32 x 18 in the order of NodeImage.
wxImageList* NewTreeImageList();
// A 16 x 16 list of the check pictures of these folder states, in order.
wxImageList* NewCheckImageList(std::initializer_list<int> states);

}  // namespace selection
