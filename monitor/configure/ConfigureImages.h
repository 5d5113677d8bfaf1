// The configure dialog's pictures: the 16 x 16 image of each tree item kind, the
// 48 x 48 header picture of each panel kind and the picture across the dialog's top.
// User-interface thread.
#pragma once

#include <wx/bitmap.h>

class wxImageList;

// A new image list (16 x 16) holding the images of the kinds 2 to 21, in that order:
// the image of kind k is at index k - 2.
wxImageList* MakeConfigureTreeImages();
int TreeImageIndexOf(int kind);
wxBitmap ConfigureHeaderImage(int kind);
wxBitmap ConfigureBannerImage();
