// The backup preview: what the next backup of a job would do to each file, in a virtual
// sortable list coloured by status, with a summary and "Start Backup" (wxID_OK). The
// search result and the deleted-file list belong to the caller and must outlive the
// dialog. User-interface thread.
#pragma once

#include <wx/dialog.h>

#include "monitor/main/BackupPreviewRows.h"
#include "monitor/ui/SortableListCtrl.h"

class GenericConfiguration;
class wxCheckBox;
class wxStaticText;

class KDMPreviewListBox : public SortableListCtrl {
 public:
  static constexpr int kId = 10103;
  static constexpr int kLocalPathColumn = 0;
  static constexpr int kSizeColumn = 1;
  static constexpr int kStatusColumn = 2;
  static constexpr int kRemotePathColumn = 3;

  explicit KDMPreviewListBox(wxWindow* parent);

  // Rows from the search result and the deleted-file list (either may be null), sorted.
  void SetPreviewData(const BackupThreadSearchData* search, const DeletedFileList* deleted);
  void HideUnchanged(bool hide);
  void SortItems() override;
  // Widens the size and status columns to the widest texts they show and the path columns
  // to their rows as far as the list's width allows; longer paths show without their
  // middle, whole in a tooltip. Never narrows a column.
  void FitColumns();
  // A cell's whole text (the path columns may show it shortened).
  wxString WholeText(long item, int column) const;

  const PreviewRows& Rows() const { return rows_; }

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long) const override { return -1; }

 public:
  // The row's text colour (tests read it too).
  wxItemAttr* OnGetItemAttr(long item) const override;

 private:
  PreviewRows rows_;
  mutable wxItemAttr attr_;
};

class KDMBackupPreviewDialog : public wxDialog {
 public:
  static constexpr int kHideUnchangedId = 10105;

  KDMBackupPreviewDialog(wxWindow* parent, GenericConfiguration& settings);
  // Saves the geometry and the list's column widths.
  ~KDMBackupPreviewDialog() override;

  void CreateControls(const BackupThreadSearchData* search, const DeletedFileList* deleted);

  KDMPreviewListBox* list = nullptr;
  wxCheckBox* hideUnchanged = nullptr;
  wxStaticText* summary = nullptr;

 private:
  void OnHideUnchanged(wxCommandEvent& event);

  GenericConfiguration& settings_;
};
