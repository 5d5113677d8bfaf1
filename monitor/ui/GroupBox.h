// A group box whose sizer lays its content inside the box's frame line, below its label.
// wxWidgets 3.2 on GTK 3 lays a box's content as wide as the whole frame and as high as the
// frame less its label, in the area GTK gives inside the line: the content's right and
// bottom edges ran over the frame line. User-interface thread.
#pragma once

#include <wx/sizer.h>
#include <wx/statbox.h>

class GroupBox : public wxStaticBox {
 public:
  GroupBox(wxWindow* parent, const wxString& label);

  // top: the label and the frame line under it; other: the line at the sides and bottom.
  void GetBordersForSizer(int* borderTop, int* borderOther) const override;
};

// A wxStaticBoxSizer over a GroupBox, made as wxStaticBoxSizer(orient, parent, label) is.
class GroupBoxSizer : public wxStaticBoxSizer {
 public:
  GroupBoxSizer(int orient, wxWindow* parent, const wxString& label);
};
