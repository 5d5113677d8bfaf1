/*
 * Paints small 16 x 16 pictures into transparent wxImages, pixel by pixel, and packs them into
 * image lists. Blank supplies the clear canvas, and the shape helpers all draw through Put, which
 * clips. NewTreeImageList pairs pictures side by side through Combine, while NewCheckImageList
 * adds single check pictures unchanged. An image's index is the order in which it was added, so
 * the loops that fill a list and the code that returns indexes into it must stay in step.
 */
#include "monitor/selection/SelectionImages.h"

#include <wx/bitmap.h>

#include <algorithm>
#include <cstdlib>

#include "monitor/selection/SelectionRules.h"

namespace selection {

namespace {

struct Rgb {
  unsigned char r, g, b;
};

constexpr Rgb kInk{40, 40, 40};
constexpr Rgb kGreyInk{150, 150, 150};
constexpr Rgb kBox{255, 255, 255};
constexpr Rgb kGreyBox{225, 225, 225};
constexpr Rgb kGreen{20, 140, 40};
constexpr Rgb kRed{200, 30, 30};

wxImage Blank(int w, int h) {
  wxImage image(w, h);
  // InitAlpha makes the whole image opaque, so the loop below has to clear the alpha again.
  image.InitAlpha();
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) image.SetAlpha(x, y, 0);
  return image;
}

void Put(wxImage& image, int x, int y, Rgb c) {
  // Points outside the image are dropped, so the shape helpers need no bounds checks of their own.
  if (x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) return;
  image.SetRGB(x, y, c.r, c.g, c.b);
  image.SetAlpha(x, y, 255);
}

void Fill(wxImage& image, int x0, int y0, int x1, int y1, Rgb c) {
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) Put(image, x, y, c);
}

void Frame(wxImage& image, int x0, int y0, int x1, int y1, Rgb c) {
  for (int x = x0; x <= x1; x++) Put(image, x, y0, c), Put(image, x, y1, c);
  for (int y = y0; y <= y1; y++) Put(image, x0, y, c), Put(image, x1, y, c);
}

// Steps along the longer axis and interpolates both coordinates with truncating integer division.
// From (4, 7) to (6, 10) there are 3 steps, which give (4, 7), (4, 8), (5, 9) and (6, 10).
void Line(wxImage& image, int x0, int y0, int x1, int y1, Rgb c) {
  const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  for (int i = 0; i <= steps; i++) {
    // Equal end points give 0 steps; the test avoids a division by zero and one point is still
    // drawn.
    const int x = x0 + (steps ? (x1 - x0) * i / steps : 0);
    const int y = y0 + (steps ? (y1 - y0) * i / steps : 0);
    Put(image, x, y, c);
    // The pixel below thickens the stroke, so a line reaches one row lower than its end points.
    Put(image, x, y + 1, c);
  }
}

void Check(wxImage& image, Rgb c) {
  Line(image, 4, 7, 6, 10, c);
  Line(image, 6, 10, 11, 4, c);
}

void Cross(wxImage& image, Rgb c) {
  Line(image, 4, 4, 11, 11, c);
  Line(image, 11, 4, 4, 11, c);
}

Rgb FolderColour(int folderType) {
  static constexpr Rgb kColours[kFolderIconCount] = {{230, 185, 70}, {120, 160, 220}, {120, 190, 190}, {170, 110, 200},
                                                     {90, 170, 90},  {200, 160, 120}, {90, 130, 210},  {150, 150, 150},
                                                     {70, 170, 220}, {220, 110, 140}, {180, 180, 90}};
  // A type outside the table gets the colour of type 0 instead of reading past the array.
  return folderType >= 0 && folderType < kFolderIconCount ? kColours[folderType] : kColours[0];
}

wxBitmap Combine(const wxImage& left, int leftX, const wxImage& right, int rightX) {
  wxImage out = Blank(32, 18);
  const auto paste = [&out](const wxImage& part, int ox) {
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++)
        if (part.GetAlpha(x, y)) {
          // Only pixels with some alpha are copied, so the clear areas of the right picture don't
          // wipe out the left one where they overlap. Rows 0 to 15 land on rows 1 to 16, centred
          // in the height of 18.
          out.SetRGB(ox + x, 1 + y, part.GetRed(x, y), part.GetGreen(x, y), part.GetBlue(x, y));
          out.SetAlpha(ox + x, 1 + y, part.GetAlpha(x, y));
        }
  };
  // An empty wxImage is not Ok and is skipped, which is how a caller asks for one picture only.
  if (left.IsOk()) paste(left, leftX);
  if (right.IsOk()) paste(right, rightX);
  return wxBitmap(out);
}

}  // namespace

wxImage CheckPicture(int checkState) {
  wxImage image = Blank(16, 16);
  // States outside 1 to 9 give the clear picture too, so slot 0 of the tree list still gets an
  // image and the indexes after it hold.
  if (checkState <= 0 || checkState > 9) return image;
  // States 5, 6, 8 and 9 follow another folder's choice: drawn grey.
  const bool grey = checkState == 5 || checkState == 6 || checkState >= 8;
  Fill(image, 2, 2, 13, 13, grey ? kGreyBox : kBox);
  Frame(image, 2, 2, 13, 13, grey ? kGreyInk : kInk);
  switch (checkState) {
    case 2:  // a backup folder lies below
      Fill(image, 5, 5, 10, 10, kGreen);
      break;
    case 3:
      Check(image, kGreen);
      break;
    case 4:  // backed up with restrictions
      Check(image, kGreen);
      Fill(image, 10, 10, 12, 12, kInk);
      break;
    case 5:
      Check(image, kGreyInk);
      break;
    case 6:
      Check(image, kGreyInk);
      Fill(image, 10, 10, 12, 12, kGreyInk);
      break;
    case 7:
      Cross(image, kRed);
      break;
    case 8:
    case 9:
      Cross(image, kGreyInk);
      break;
    // State 1 stays an empty box.
    default:
      break;
  }
  return image;
}

wxImage FolderIcon(int folderType) {
  wxImage image = Blank(16, 16);
  const Rgb c = FolderColour(folderType);
  // The products are int and braces refuse to narrow them, hence the casts. The colour (230, 185,
  // 70) darkens to (172, 138, 52).
  const Rgb dark{static_cast<unsigned char>(c.r * 3 / 4), static_cast<unsigned char>(c.g * 3 / 4),
                 static_cast<unsigned char>(c.b * 3 / 4)};
  Fill(image, 1, 3, 6, 4, dark);  // tab
  Fill(image, 1, 5, 14, 13, c);   // body
  // Drawn after the body, because the frame runs over the body's outermost pixels.
  Frame(image, 1, 5, 14, 13, dark);
  if (folderType != 0) Fill(image, 6, 8, 9, 10, kBox);  // a mark for the common folders
  return image;
}

wxImage GroupPicture(int groupImage) {
  static constexpr Rgb kColours[kGroupImageCount] = {
      {80, 120, 200}, {200, 120, 60}, {120, 160, 90}, {90, 90, 160}, {60, 150, 150}};
  wxImage image = Blank(16, 16);
  const Rgb c = kColours[groupImage >= 0 && groupImage < kGroupImageCount ? groupImage : 0];
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      // Doubled coordinates put the centre between pixels 7 and 8, so the disc is symmetric in an
      // even width. The radius 13 is 6.5 pixels: at y 7, x 2 gives 121 + 1 = 122 and is inside,
      // while x 1 gives 169 + 1 = 170 and is not.
      const int dx = 2 * x - 15, dy = 2 * y - 15;
      if (dx * dx + dy * dy <= 13 * 13) Put(image, x, y, c);
    }
  Fill(image, 5, 7, 10, 8, kBox);
  return image;
}

// The group pictures come first, then a block of kCheckSlotCount images for each folder type, so a
// folder's index is kGroupImageCount + type * kCheckSlotCount + slot. The caller owns the list.
wxImageList* NewTreeImageList() {
  auto* list = new wxImageList(32, 18, true, kTreeImageCount);
  for (int g = 0; g < kGroupImageCount; g++) list->Add(Combine(wxImage(), 0, GroupPicture(g), 8));
  // Slots 1 to 7 show the states 1 to 7; slot 8 shows 8 and 9.
  for (int type = 0; type < kFolderIconCount; type++)
    for (int slot = 0; slot < kCheckSlotCount; slot++) list->Add(Combine(CheckPicture(slot), 0, FolderIcon(type), 16));
  return list;
}

wxImageList* NewCheckImageList(std::initializer_list<int> states) {
  auto* list = new wxImageList(16, 16, true, int(states.size()));
  for (int s : states) list->Add(wxBitmap(CheckPicture(s)));
  return list;
}

}  // namespace selection
