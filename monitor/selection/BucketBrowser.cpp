/*
 * Shows an online disk's folders as a tree in a modal dialog and hands back the chosen path. Each
 * listed folder gets an empty child without data, which gives it an expander; opening the folder,
 * or searching through it, swaps that child for a real listing. The full path travels in the item
 * data, while the hidden root has none. SetManager must run before a path is searched, because it
 * adds the root.
 */
#include "monitor/selection/BucketBrowser.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/selection/SelectionPanels.h"
#include "monitor/selection/SelectionRules.h"
#include "monitor/selection/SelectionTexts.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "service/surface/IKDManager.h"

namespace T = selection_texts;

BucketBrowserTreeCtrl::BucketBrowserTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                             long style, const wxString& name)
    : wxTreeCtrl(parent, id, pos, size, style, wxDefaultValidator, name) {
  Bind(wxEVT_TREE_ITEM_EXPANDING, &BucketBrowserTreeCtrl::OnExpanding, this, id);
}

void BucketBrowserTreeCtrl::SetManager(IKDManager* manager, int bucketID) {
  if (!manager) KD_THROW(xAssertFailed, "manager != NULL");
  manager_ = manager;
  bucketID_ = bucketID;
  auto* images = new wxImageList(16, 16, true, 2);
  images->Add(wxBitmap(LoadEmbeddedImage(kImageUnchecked)));
  images->Add(wxBitmap(LoadEmbeddedImage(kImageChecked)));
  // AssignImageList makes the tree the owner of the list; with SetImageList it would have to be
  // deleted here.
  AssignImageList(images);
  const wxTreeItemId root = AddRoot(T::kBrowserRoot);
  // The root is hidden and cannot be opened by the user, so its folders are listed at once, with
  // an empty path.
  LoadChildren(root);
}

std::string BucketBrowserTreeCtrl::PathOf(const wxTreeItemId& item) const {
  const auto* data = item.IsOk() ? dynamic_cast<RBTCData*>(GetItemData(item)) : nullptr;
  return data ? data->path : std::string();
}

void BucketBrowserTreeCtrl::LoadChildren(const wxTreeItemId& item) {
  const std::string path = PathOf(item);
  try {
    std::unique_ptr<DirectoryList> listing = manager_->GetDirectoryListing(bucketID_, path.c_str());
    for (const DirectoryEntry* e = listing ? listing->First() : nullptr; e; e = DirectoryList::Next(e)) {
      if (!e->isDirectory || !e->path || selection::IsVersionArchiveFolder(e->path)) continue;
      // Stored paths start with a slash in either case: "photos/2020" becomes "/photos/2020", and
      // "/photos" stays as it is.
      std::string full = e->path[0] == '/' ? "" : "/";
      full += e->path;
      const wxTreeItemId child =
          AppendItem(item, wxString::FromUTF8(selection::LeafOf(full)), -1, -1, new RBTCData(full));
      // Added without asking whether the folder has sub-folders; if it has none, opening it just
      // removes this child.
      AppendItem(child, "");
    }
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Directory listing failed");
    ShowExceptionDialog(kSeverityError, e, T::kListingFailed, nullptr);
  }
}

bool BucketBrowserTreeCtrl::OnlyPlaceholder(const wxTreeItemId& item) const {
  if (GetChildrenCount(item, false) != 1) return false;
  wxTreeItemIdValue cookie;
  // A folder with a single real sub-folder also has one child, but that one carries RBTCData.
  return GetItemData(GetFirstChild(item, cookie)) == nullptr;
}

void BucketBrowserTreeCtrl::OnExpanding(wxTreeEvent& event) {
  const wxTreeItemId item = event.GetItem();
  if (OnlyPlaceholder(item)) DeleteChildren(item);
  // A folder that already shows real children passes neither test, so reopening it does not call
  // the service.
  if (GetChildrenCount(item, false) == 0) LoadChildren(item);
}

// Goes down one level at a time and never back up. For "/a/b" it enters "/a", lists it if only the
// placeholder is there, and returns the child whose path equals "/a/b". The start item must
// already be listed, since meeting its placeholder throws "data != NULL".
wxTreeItemId BucketBrowserTreeCtrl::FindPath(const wxTreeItemId& start, const char* path) {
  if (!path) KD_THROW(xAssertFailed, "path != NULL");
  const std::string wanted = path;
  wxTreeItemIdValue cookie;
  wxTreeItemId child = GetFirstChild(start, cookie);
  while (child.IsOk()) {
    const auto* data = dynamic_cast<RBTCData*>(GetItemData(child));
    if (!data) KD_THROW(xAssertFailed, "data != NULL");
    if (data->path == wanted) return child;
    if (selection::PathLeadsTo(data->path, wanted)) {
      if (OnlyPlaceholder(child)) {
        DeleteChildren(child);
        LoadChildren(child);
      }
      const wxTreeItemId parent = child;
      // This also restarts the cookie for the new level, which GetNextChild below relies on. A
      // folder without children gives an invalid item and ends the loop.
      child = GetFirstChild(parent, cookie);
      continue;
    }
    child = GetNextChild(GetItemParent(child), cookie);
  }
  return wxTreeItemId();
}

wxString BucketBrowserTreeCtrl::GetSelectedPath() const {
  const wxTreeItemId selected = GetSelection();
  if (!selected.IsOk()) return wxString();
  const auto* data = dynamic_cast<RBTCData*>(GetItemData(selected));
  return data ? wxString::FromUTF8(data->path) : wxString("/");
}

BucketBrowserDialog::BucketBrowserDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& label,
                                         const wxPoint& pos, const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, label);
  text->Wrap(std::max(100, GetClientSize().GetWidth() - 40));
  sizer->Add(text, 0, wxEXPAND | wxALL, FromDIP(5));
  tree =
      new BucketBrowserTreeCtrl(this, selection_ids::kBrowserTree, wxDefaultPosition, wxDefaultSize,
                                wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxBORDER_SIMPLE, "treeCtrl");
  sizer->Add(tree, 1, wxEXPAND | wxALL, FromDIP(5));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxTOP | wxBOTTOM, FromDIP(20));
  row->AddSpacer(FromDIP(12));
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  row->Add(ok, 0, wxRIGHT | wxTOP | wxBOTTOM, FromDIP(20));
  sizer->Add(row, 0, wxALIGN_RIGHT | wxALL, FromDIP(5));
  SetSizer(sizer);
  Layout();
}

void BucketBrowserDialog::SelectPath(const std::string& path) {
  if (path.empty() || path == "/") return;
  // FindPath compares whole strings, so "/a/b/" has to become "/a/b" before the search.
  std::string wanted = path;
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  const wxTreeItemId item = tree->FindPath(tree->GetRootItem(), wanted.c_str());
  if (!item.IsOk()) return;
  tree->SelectItem(item);
  // Opens the folders above the item. FindPath has listed them already, so OnExpanding has nothing
  // to load.
  tree->EnsureVisible(item);
}

wxTextValidator CreateBucketNameValidator() {
  wxTextValidator validator(wxFILTER_INCLUDE_CHAR_LIST);
  // Upper-case letters are refused, not converted.
  validator.SetCharIncludes("abcdefghijklmnopqrstuvwxyz0123456789-");
  return validator;
}
