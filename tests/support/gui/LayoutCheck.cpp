#include "tests/support/gui/LayoutCheck.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/anybutton.h>
#include <wx/bookctrl.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/renderer.h>
#include <wx/scrolwin.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/toplevel.h>
#include <wx/treectrl.h>
#include <wx/window.h>

#include <algorithm>
#include <sstream>

namespace {

std::string Describe(wxWindow* window) {
  std::string text = wxString(window->GetClassInfo()->GetClassName()).utf8_string();
  std::string label = window->GetLabel().utf8_string();
  for (char& c : label)
    if (c == '\n') c = ' ';
  if (label.size() > 40) label = label.substr(0, 37) + "...";
  if (!label.empty()) text += " \"" + label + "\"";
  const wxString name = window->GetName();
  if (!name.empty() && !name.StartsWith("wx") && name != "panel" && name != "frame" && name != "dialog" &&
      name != "staticText" && name != "button" && name != "text" && name != "check")
    text += " [" + name.utf8_string() + "]";
  return text;
}

std::string PathOf(wxWindow* window, wxWindow* top) {
  std::string path = Describe(window);
  for (wxWindow* w = window->GetParent(); w && w != top->GetParent(); w = w->GetParent()) {
    path = Describe(w) + " > " + path;
    if (w == top) break;
  }
  return path;
}

std::string SizeText(const wxSize& s) { return std::to_string(s.x) + "x" + std::to_string(s.y); }

bool Mapped(wxWindow* window) {
  GtkWidget* widget = static_cast<GtkWidget*>(window->GetHandle());
  return window->IsShown() && (!widget || gtk_widget_get_mapped(widget));
}

// Controls whose whole label or content must show: held to their best width and height.
// (C++ casts: some of these classes have no class information of their own in wxGTK, and
// wxDynamicCast would then take every control for one.)
template <class T>
bool Is(wxWindow* w) {
  return dynamic_cast<T*>(w) != nullptr;
}

bool HeldToBestSize(wxWindow* w) {
  if (auto* text = dynamic_cast<wxStaticTextBase*>(w))
    return !text->HasFlag(wxST_ELLIPSIZE_START | wxST_ELLIPSIZE_MIDDLE | wxST_ELLIPSIZE_END);
  return Is<wxAnyButton>(w) || Is<wxCheckBox>(w) || Is<wxRadioButton>(w) || Is<wxRadioBox>(w) || Is<wxChoice>(w) ||
         Is<wxStaticBitmap>(w) || Is<wxHyperlinkCtrl>(w);
}

// Controls of one line that may be narrower than their best width but never lower.
bool HeldToBestHeight(wxWindow* w) {
  if (auto* text = dynamic_cast<wxTextCtrl*>(w)) return !text->IsMultiLine();
  return Is<wxComboBox>(w) || Is<wxSpinCtrl>(w) || Is<wxSpinCtrlDouble>(w) || Is<wxGauge>(w) || Is<wxSlider>(w);
}

// Windows whose children are laid out by the application (not a control's own parts).
bool IsContainer(wxWindow* w) {
  if (Is<wxToolBar>(w)) return false;
  if (!w->IsKindOf(wxCLASSINFO(wxControl))) return true;
  return Is<wxStaticBox>(w) || Is<wxBookCtrlBase>(w);
}

// Outside the parent's layout: frame bars and other top-level windows.
bool OutsideLayout(wxWindow* w) { return w->IsTopLevel() || Is<wxToolBar>(w) || Is<wxStatusBar>(w); }

class Walk {
 public:
  explicit Walk(wxWindow* top) : top_(top) {}

  void Check(wxWindow* window) {
    CheckOwnSize(window);
    if (auto* toolbar = dynamic_cast<wxToolBar*>(window)) CheckToolbar(toolbar);
    if (auto* list = dynamic_cast<wxListCtrl*>(window)) CheckColumns(list);
    if (auto* tree = dynamic_cast<wxTreeCtrl*>(window)) CheckTreeLabels(tree);
    // Lists and trees keep GTK's overlay bars, as GNOME's own lists do.
    if (dynamic_cast<wxScrollHelperBase*>(window) && !window->IsKindOf(wxCLASSINFO(wxControl))) CheckScrollBars(window);
    if (!IsContainer(window)) return;

    std::vector<wxWindow*> shown;
    if (auto* book = dynamic_cast<wxBookCtrlBase*>(window)) {
      if (wxWindow* page = book->GetCurrentPage(); page && Mapped(page)) Check(page);
      return;
    }
    for (wxWindow* child : window->GetChildren())
      if (Mapped(child)) shown.push_back(child);
    for (wxWindow* child : shown)
      if (!child->IsTopLevel()) {
        if (!OutsideLayout(child)) CheckInside(window, child);
        Check(child);
      }
    for (size_t i = 0; i < shown.size(); i++)
      for (size_t j = i + 1; j < shown.size(); j++) CheckApart(shown[i], shown[j]);
    for (wxWindow* child : shown)
      if (auto* box = dynamic_cast<wxStaticBox*>(child)) CheckFramed(box, shown);
  }

  std::vector<std::string> faults;

 private:
  void Add(wxWindow* window, const std::string& what) { faults.push_back(PathOf(window, top_) + ": " + what); }

  void CheckOwnSize(wxWindow* w) {
    if (w == top_) return;
    // A pixel short is the rounding of text measures, not a cut a person sees.
    const wxSize best = w->GetBestSize() - wxSize(1, 1);
    const wxSize size = w->GetSize();
    if (HeldToBestSize(w) && (size.x < best.x || size.y < best.y))
      Add(w, "cut: " + SizeText(size) + " for a best size of " + SizeText(w->GetBestSize()));
    else if (HeldToBestHeight(w) && size.y < best.y)
      Add(w, "cut: " + std::to_string(size.y) + " high for a best height of " + std::to_string(w->GetBestSize().y));
  }

  void CheckInside(wxWindow* parent, wxWindow* child) {
    wxRect area(wxPoint(0, 0), parent->GetClientSize());
    wxRect rect = child->GetRect();
    if (auto* scrolled = dynamic_cast<wxScrollHelperBase*>(parent)) {
      rect.SetPosition(scrolled->CalcUnscrolledPosition(rect.GetPosition()));
      area.SetSize(parent->GetVirtualSize());
      area.SetSize(
          wxSize(std::max(area.width, parent->GetClientSize().x), std::max(area.height, parent->GetClientSize().y)));
    }
    if (!area.Contains(rect))
      Add(child, "outside its parent: at " + std::to_string(rect.x) + "," + std::to_string(rect.y) + " size " +
                     SizeText(rect.GetSize()) + " in " + SizeText(area.GetSize()));
  }

  void CheckApart(wxWindow* a, wxWindow* b) {
    if (OutsideLayout(a) || OutsideLayout(b)) return;
    const wxRect ra = a->GetRect();
    const wxRect rb = b->GetRect();
    const wxRect common = ra.Intersect(rb);
    if (common.width <= 0 || common.height <= 0) return;
    // An old-style group box holds its controls as siblings: wholly inside is its content.
    if (Is<wxStaticBox>(a) && ra.Contains(rb)) return;
    if (Is<wxStaticBox>(b) && rb.Contains(ra)) return;
    Add(b, "overlaps its sibling " + Describe(a) + " by " + SizeText(common.GetSize()));
  }

  // A group box's controls lie inside its frame line and below its label, as GTK allocates
  // them: its own children and, old style, the siblings lying within its rectangle.
  void CheckFramed(wxStaticBox* box, const std::vector<wxWindow*>& siblings) {
    auto* frame = static_cast<GtkWidget*>(box->GetHandle());
    if (!frame || !GTK_IS_FRAME(frame)) return;
    FrameArea area;
    if (!InnerArea(GTK_FRAME(frame), area)) return;
    for (wxWindow* child : box->GetChildren())
      if (Mapped(child) && !child->IsTopLevel()) CheckInFrame(box, frame, area, child);
    for (wxWindow* sibling : siblings)
      if (sibling != box && !OutsideLayout(sibling) && box->GetRect().Contains(sibling->GetRect()))
        CheckInFrame(box, frame, area, sibling);
  }

  struct FrameArea {
    GdkRectangle inner{};  // inside the frame line, below the label
    GdkRectangle label{};  // empty without a label
  };

  // In the frame's coordinates. GTK gives a frame's own child (wx's container of the box's
  // children) the area inside the line; a frame without one holds its line and label only.
  static bool InnerArea(GtkFrame* frame, FrameArea& area) {
    auto* widget = GTK_WIDGET(frame);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (width <= 1 || height <= 1) return false;
    GtkWidget* label = gtk_frame_get_label_widget(frame);
    if (label && gtk_widget_get_visible(label)) RectIn(label, widget, area.label);
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(frame));
    if (content && gtk_widget_get_visible(content)) return RectIn(content, widget, area.inner);
    // The line's width from GTK's measure: the frame's height beyond its label's is the
    // line above and below its (empty) content.
    int frameHeight = 0;
    int natural = 0;
    GTK_WIDGET_GET_CLASS(widget)->get_preferred_height(widget, &frameHeight, &natural);
    const int line = std::max(0, (frameHeight - area.label.height) / 2);
    const int top = (area.label.height > 0 ? area.label.y + area.label.height : 0) + line;
    area.inner = {line, top, width - 2 * line, height - top - line};
    return true;
  }

  // The widget's allocation in `to`'s coordinates.
  static bool RectIn(GtkWidget* widget, GtkWidget* to, GdkRectangle& rect) {
    int x = 0;
    int y = 0;
    if (!gtk_widget_translate_coordinates(widget, to, 0, 0, &x, &y)) return false;
    rect = {x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
    return true;
  }

  static std::string RectText(const GdkRectangle& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " size " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
  }

  // A control is judged whole; a plain panel by the controls it holds (its own area is not
  // drawn); a scrolled panel as a whole, since it clips what it scrolls.
  void CheckInFrame(wxStaticBox* box, GtkWidget* frame, const FrameArea& area, wxWindow* window) {
    const bool whole = window->IsKindOf(wxCLASSINFO(wxControl)) || dynamic_cast<wxScrollHelperBase*>(window) ||
                       window->GetChildren().empty();
    if (!whole) {
      for (wxWindow* child : window->GetChildren())
        if (Mapped(child) && !child->IsTopLevel()) CheckInFrame(box, frame, area, child);
      return;
    }
    auto* widget = static_cast<GtkWidget*>(window->GetHandle());
    GdkRectangle rect;
    if (!widget || !RectIn(widget, frame, rect) || rect.width <= 0 || rect.height <= 0) return;
    const auto right = [](const GdkRectangle& r) { return r.x + r.width; };
    const auto bottom = [](const GdkRectangle& r) { return r.y + r.height; };
    const GdkRectangle& in = area.inner;
    std::string where;
    GdkRectangle common;
    if (area.label.width > 0 && gdk_rectangle_intersect(&rect, &area.label, &common))
      where = "over the label of ";
    else if (rect.x < in.x || rect.y < in.y || right(rect) > right(in) || bottom(rect) > bottom(in))
      where = "on the frame line of ";
    if (!where.empty())
      Add(window, where + Describe(box) + ": at " + RectText(rect) + " for an inner area at " + RectText(in));
  }

  // Every column is as wide as its heading (a cut heading ends in an ellipsis), and every
  // cell of the rows in view is as wide as its text (a cut cell ends in "...").
  void CheckColumns(wxListCtrl* list) {
    if (!list->InReportView()) return;
    constexpr int kMargin = 8;
    for (int c = 0; c < list->GetColumnCount(); c++) {
      const int width = list->GetColumnWidth(c);
      if (width <= 0) continue;
      wxListItem heading;
      heading.SetMask(wxLIST_MASK_TEXT);
      list->GetColumn(c, heading);
      const wxString text = heading.GetText();
      const int needed = list->GetTextExtent(text).x + kMargin;
      if (!text.empty() && needed > width)
        Add(list, "column " + std::to_string(c) + " is " + std::to_string(width) + " wide; its heading \"" +
                      text.utf8_string() + "\" needs " + std::to_string(needed));
    }
    CheckCells(list);
  }

  // The generic list draws a cell's text in its column less 8 pixels, less the row's picture
  // and 5 pixels after it, and in the first column less the check box and its margins.
  void CheckCells(wxListCtrl* list) {
    const long count = list->GetItemCount();
    const long first = std::max(0L, list->GetTopItem());
    const long last = std::min(count, first + list->GetCountPerPage() + 1);
    wxImageList* images = list->GetImageList(wxIMAGE_LIST_SMALL);
    // The first cut row of each column.
    for (int c = 0; c < list->GetColumnCount(); c++) {
      const int width = list->GetColumnWidth(c);
      if (width <= 0) continue;
      for (long row = first; row < last; row++) {
        wxListItem cell;
        cell.SetId(row);
        cell.SetColumn(c);
        cell.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_IMAGE);
        if (!list->GetItem(cell)) continue;
        wxString text = cell.GetText();
        text.Replace("\n", " ");
        int needed = text.empty() ? 0 : list->GetTextExtent(text).x + 8;
        int imageWidth = 0;
        int imageHeight = 0;
        if (cell.GetImage() >= 0 && images && images->GetSize(cell.GetImage(), imageWidth, imageHeight))
          needed += imageWidth + 5;
        if (c == 0 && list->HasCheckBoxes()) needed += wxRendererNative::Get().GetCheckBoxSize(list).x + 2 * 5 + 2;
        if (needed > width) {
          Add(list, "row " + std::to_string(row) + ", column " + std::to_string(c) + " \"" + HeadingOf(list, c) +
                        "\" is " + std::to_string(width) + " wide; its text \"" + text.utf8_string() + "\" needs " +
                        std::to_string(needed));
          break;
        }
      }
    }
  }

  static std::string HeadingOf(wxListCtrl* list, int column) {
    wxListItem heading;
    heading.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(column, heading);
    return heading.GetText().utf8_string();
  }

  // The labels of the tree's first two levels end inside it (deeper levels of a folder tree
  // may scroll sideways, as in a file manager).
  void CheckTreeLabels(wxTreeCtrl* tree) {
    const int width = tree->GetClientSize().x;
    const wxTreeItemId root = tree->GetRootItem();
    for (wxTreeItemId item = tree->GetFirstVisibleItem(); item.IsOk(); item = tree->GetNextVisible(item)) {
      const wxTreeItemId parent = tree->GetItemParent(item);
      if (item != root && parent != root && (!parent.IsOk() || tree->GetItemParent(parent) != root)) continue;
      wxRect rect;
      if (!tree->GetBoundingRect(item, rect, true)) break;
      if (rect.GetRight() >= width) {
        Add(tree, "the label \"" + tree->GetItemText(item).utf8_string() + "\" ends at " +
                      std::to_string(rect.GetRight() + 1) + " in " + std::to_string(width));
        return;
      }
    }
  }

  // A scrolled panel whose content is larger than its view draws its scroll bars: GTK's
  // overlay bars show only while the pointer moves there, and the panel looks whole.
  void CheckScrollBars(wxWindow* window) {
    auto* widget = static_cast<GtkWidget*>(window->GetHandle());
    if (!widget || !GTK_IS_SCROLLED_WINDOW(widget)) return;
    if (!gtk_scrolled_window_get_overlay_scrolling(GTK_SCROLLED_WINDOW(widget))) return;
    const wxSize view = window->GetClientSize();
    const wxSize content = window->GetVirtualSize();
    if (content.x > view.x || content.y > view.y)
      Add(window, "content of " + SizeText(content) + " in a view of " + SizeText(view) +
                      " scrolls with no scroll bar drawn (overlay scrolling)");
  }

  void CheckToolbar(wxToolBar* toolbar) {
    // wxGTK may wrap the GtkToolbar in a container of its own.
    GtkWidget* widget = static_cast<GtkWidget*>(toolbar->GetHandle());
    while (widget && !GTK_IS_TOOLBAR(widget) && GTK_IS_BIN(widget)) widget = gtk_bin_get_child(GTK_BIN(widget));
    if (!widget || !GTK_IS_TOOLBAR(widget)) {
      ADD_FAILURE() << "no GtkToolbar found in " << Describe(toolbar);
      return;
    }
    GtkToolbar* bar = GTK_TOOLBAR(widget);
    for (int i = 0; i < gtk_toolbar_get_n_items(bar); i++) {
      GtkToolItem* item = gtk_toolbar_get_nth_item(bar, i);
      if (GTK_IS_SEPARATOR_TOOL_ITEM(item) || !gtk_widget_get_visible(GTK_WIDGET(item))) continue;
      if (gtk_widget_get_child_visible(GTK_WIDGET(item))) continue;
      std::string label = "#" + std::to_string(i);
      if (GTK_IS_TOOL_BUTTON(item) && gtk_tool_button_get_label(GTK_TOOL_BUTTON(item)))
        label = std::string("\"") + gtk_tool_button_get_label(GTK_TOOL_BUTTON(item)) + "\"";
      Add(toolbar, "the tool " + label + " is in the overflow menu");
    }
  }

  wxWindow* top_;
};

}  // namespace

std::vector<std::string> FindLayoutFaults(wxWindow* top) {
  Walk walk(top);
  if (top) walk.Check(top);
  return walk.faults;
}

bool ScrollIntoView(wxWindow* window) {
  for (wxWindow* area = window->GetParent(); area && !area->IsTopLevel(); area = area->GetParent()) {
    auto* scrolled = dynamic_cast<wxScrollHelperBase*>(area);
    if (!scrolled || area->IsKindOf(wxCLASSINFO(wxControl))) continue;
    const wxPoint at = scrolled->CalcUnscrolledPosition(area->ScreenToClient(window->GetScreenPosition()));
    int unitX = 0;
    int unitY = 0;
    scrolled->GetScrollPixelsPerUnit(&unitX, &unitY);
    const wxSize view = area->GetClientSize();
    // The least scroll that shows the window's bottom, or its top when it is taller.
    const int top = std::max(0, std::min(at.y, at.y + window->GetSize().y - view.y));
    if (unitY > 0) scrolled->Scroll(-1, (top + unitY - 1) / unitY);
    area->Update();
    break;
  }
  const wxRect rect = window->GetScreenRect();
  for (wxWindow* area = window->GetParent(); area; area = area->GetParent()) {
    const wxRect view(area->ClientToScreen(wxPoint(0, 0)), area->GetClientSize());
    if (!view.Contains(rect)) return false;
    if (area->IsTopLevel()) break;
  }
  return true;
}

void ExpectSoundLayout(wxWindow* top, const std::string& what) {
  const std::vector<std::string> faults = FindLayoutFaults(top);
  if (faults.empty()) return;
  std::ostringstream text;
  text << "layout faults in " << what << ":";
  for (const std::string& fault : faults) text << "\n  " << fault;
  ADD_FAILURE() << text.str();
}
