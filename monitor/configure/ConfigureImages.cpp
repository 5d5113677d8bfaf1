/*
 * Supplies the pictures of the configure dialog by panel kind. Tree and header pictures take the
 * same path through KindBitmap: theme art first, a drawn tile when the theme gives nothing, and
 * scaling when the size is off. The banner is separate and comes from the embedded logo. Image
 * list positions and TreeImageIndexOf both count from kFirstTreeImageKind and have to stay in
 * step.
 */
#include "monitor/configure/ConfigureImages.h"

#include <wx/artprov.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>

#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/ui/EmbeddedImage.h"

namespace {

// The theme's picture of each kind; where the theme has none, a drawn one in the kind's
// colour.
wxArtID ArtOf(int kind) {
  switch (kind) {
    case kPanelAppSettings:
      return wxART_EXECUTABLE_FILE;
    case kPanelAccount:
      return wxART_INFORMATION;
    case kPanelNetwork:
      return wxART_GO_FORWARD;
    case kPanelBandwidth:
      return wxART_GO_DOWN;
    case kPanelBucket:
    case kPanelDisconnectedBucket:
      return wxART_HARDDISK;
    case kPanelBucketSettings:
    case kPanelDriveMapping:
      return wxART_FOLDER;
    case kPanelEncryption:
      return wxART_WARNING;
    case kPanelPreviousVersions:
      return wxART_UNDO;
    case kPanelSimpleBackup:
    case kPanelBackupJob:
      return wxART_FILE_SAVE;
    case kPanelSchedule:
      return wxART_GO_UP;
    case kPanelBackupOptions:
      return wxART_REPORT_VIEW;
    case kPanelWhatToBackup:
      return wxART_LIST_VIEW;
    case kPanelAddBucket:
      return wxART_NEW;
    case kPanelSyncFolders:
      return wxART_REDO;
    case kPanelBackupVault:
    case kPanelDisconnectedVault:
      return wxART_FILE_SAVE_AS;
    // Reached by kind 21 and by numbers outside the enum, so a lookup always has an art id.
    default:
      return wxART_NORMAL_FILE;
  }
}

wxBitmap Drawn(int kind, int size) {
  wxBitmap bitmap(size, size, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  // Spreads the kinds over shades from 60 to 219, which fits a byte. Kind 2 gives 60 + 74 = 134
  // and blue 200 - 67 = 133; kind 10 gives 60 + 370 % 160 = 110 and blue 145.
  const unsigned char shade = static_cast<unsigned char>(60 + (kind * 37) % 160);
  dc.SetBrush(wxBrush(wxColour(40, shade, 200 - shade / 2)));
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.DrawRoundedRectangle(1, 1, size - 2, size - 2, size / 5);
  // Takes the bitmap out of the device context before it is returned and used elsewhere.
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

wxBitmap KindBitmap(int kind, int size) {
  wxBitmap bitmap = wxArtProvider::GetBitmap(ArtOf(kind), wxART_OTHER, wxSize(size, size));
  if (!bitmap.IsOk()) return Drawn(kind, size);
  // A theme may answer with another size than the one asked for, while an image list needs images
  // of its own size.
  if (bitmap.GetWidth() != size || bitmap.GetHeight() != size)
    bitmap = wxBitmap(bitmap.ConvertToImage().Scale(size, size, wxIMAGE_QUALITY_HIGH));
  return bitmap;
}

}  // namespace

// Allocated with new and handed to the caller. The initial capacity is 21 - 2 + 1 = 20 images.
wxImageList* MakeConfigureTreeImages() {
  auto* images = new wxImageList(16, 16, true, kLastTreeImageKind - kFirstTreeImageKind + 1);
  for (int kind = kFirstTreeImageKind; kind <= kLastTreeImageKind; kind++) images->Add(KindBitmap(kind, 16));
  return images;
}

// Kind 6 gives index 4; kind 1 or 22 gives -1, which wxWidgets trees take as no image.
int TreeImageIndexOf(int kind) {
  return kind >= kFirstTreeImageKind && kind <= kLastTreeImageKind ? kind - kFirstTreeImageKind : -1;
}

wxBitmap ConfigureHeaderImage(int kind) { return KindBitmap(kind, 48); }

wxBitmap ConfigureBannerImage() {
  wxImage logo = LoadEmbeddedImage(kImageLogo);
  return wxBitmap(logo.Scale(48, 48, wxIMAGE_QUALITY_HIGH));
}
