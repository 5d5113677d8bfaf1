/*
 * Keeps the panels of running operations and the lists of queued ones in step with the service's
 * snapshot. Update holds the snapshot's lock, starts with every existing panel in a stale list,
 * lets each disk's report claim its panels or add new ones, then removes the panels left
 * unclaimed. The pending area is separate: RebuildPending builds one list per disk with a network
 * drive, and Update fills only the list of the selected page. Once a pending panel exists,
 * ClearPending must run before RebuildPending can build another. FitInto works on the result, as
 * it measures the panels present at that moment.
 */
#include "monitor/main/OperationArea.h"

#include <wx/statbox.h>

#include <algorithm>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "link/status/KDManagerMonitorData.h"
#include "monitor/main/MainMenuModel.h"
#include "monitor/main/StatusTexts.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/ScrollBars.h"

namespace {

// Types that answer true get their panel at the top of the area, the backup help page and the 8
// hour threshold for the help link. The others go to the bottom with the upload help page and 1
// hour.
bool IsBackupKind(int type) {
  return type == BackupSearch || type == Backup || type == BackupCleanup || type == Restore || type == BlockBackup;
}

// A type missing from the table still gets a panel; it falls back to the flag for counting items.
int FlagsOf(int type) {
  const OperationTypeInfo* info = FindOperationType(type);
  return info ? info->flags : kOpCountsItems;
}

}  // namespace

OperationArea::OperationArea(wxWindow* parent)
    : parent_(parent),
      operationsWindow_(new wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                             wxVSCROLL | wxTAB_TRAVERSAL, "operations")),
      operations_(new ReluctantBoxSizer(wxVERTICAL, 1500)),
      pendingSizer_(new wxBoxSizer(wxVERTICAL)) {
  // A horizontal rate of 0 leaves vertical scrolling only.
  operationsWindow_->SetScrollRate(0, parent->FromDIP(10));
  KeepScrollBarsShown(operationsWindow_);
  operationsWindow_->SetSizer(operations_);
  operationsWindow_->SetMinSize(wxSize(-1, 0));
}

// Height is the content's own when it fits, else the room, but not less than the first panel
// needs. With content 500 and a first panel of 120, room 300 gives 300, while room 80 gives 120
// and the main sizer must cope with the excess.
void OperationArea::FitInto(int room) {
  const wxSize content = operations_->CalcMin();
  int height = content.y;
  if (height > room) {
    // At least the first panel shows whole.
    int first = 0;
    if (!operations_->GetChildren().empty()) {
      wxSizerItem* item = operations_->GetChildren().front();
      first = item->CalcMin().y + item->GetBorder() * 2;
    }
    height = std::max(room, std::min(first, content.y));
  }
  operationsWindow_->SetMinSize(wxSize(content.x, std::max(height, 0)));
  // The virtual size stays the full content even when the window is lower, which is what makes the
  // remainder reachable by scrolling.
  operationsWindow_->SetVirtualSize(content);
}

// The cast uses wxWidgets' class information, so sizer items that are not operation panels are
// skipped rather than misread.
std::vector<KDMActiveOperationPanel*> OperationArea::ActivePanels() const {
  std::vector<KDMActiveOperationPanel*> panels;
  for (wxSizerItem* item : operations_->GetChildren())
    if (auto* panel = wxDynamicCast(item->GetSizer(), KDMActiveOperationPanel)) panels.push_back(panel);
  return panels;
}

// The lock is held until return, because the reports and the pending report are read in place.
// With a hidden window the panels and the backup fields stay untouched, so a change that happened
// meanwhile is reported by the first call with the window shown.
OperationArea::Result OperationArea::Update(KDManagerMonitorData& data, bool windowShown) {
  Result result;
  KScopedLock guard(&data.lock);
  if (!windowShown) {
    result.isActive = data.isActive;
    return result;
  }
  // Each panel counts as stale until a report entry claims it.
  std::vector<KDMActiveOperationPanel*> stale = ActivePanels();
  const bool wasRunning = backupRunning_;
  const int wasType = backupOperationType_;
  // The flag is rebuilt from the reports on every pass. The type is not reset, so it keeps the
  // last backup's value while none runs.
  backupRunning_ = false;

  bool changed = false;
  data.reports.LockFirst();
  for (KDManagerMonitorData::OperationReportPair* pair = data.reports.First(); pair;
       pair = KDManagerMonitorData::ReportList::Next(pair)) {
    if (pair->report) UpdateOperationsOfDisk(*pair->report, pair->bucketID, stale, changed);
    // Activity is only raised here: a snapshot already marked active stays so even when no report
    // has entries.
    if (pair->report && pair->report->Count() > 0) data.isActive = true;
  }
  data.reports.Unlock();

  result.backupChanged = backupRunning_ != wasRunning || backupOperationType_ != wasType;
  for (KDMActiveOperationPanel* panel : stale) {
    // The order matters: removing a sizer from its parent deletes it, so the panel pointer is dead
    // after Remove and its controls must be destroyed first.
    panel->DestroyControls();
    operations_->Remove(panel);
    changed = true;
  }
  result.layoutNeeded = changed;

  if (!pendingPanels_.empty()) {
    const int page = pendingNotebook_ ? pendingNotebook_->GetSelection() : 0;
    // Without a notebook the single list sits under key 0. A notebook without a selection answers
    // -1, which also falls back to 0.
    auto found = pendingPanels_.find(page < 0 ? 0 : page);
    if (found != pendingPanels_.end()) {
      data.pendingBucketID = found->second->bucketID;
      UpdatePendingList(*found->second->list, data.pendingReport.get());
    }
  }
  result.isActive = data.isActive;
  return result;
}

// Claims or creates one panel per group and refreshes it. The groups point into the report, so the
// snapshot's lock must still be held. New panels do not enter the stale list and so survive the
// removal in Update.
void OperationArea::UpdateOperationsOfDisk(const OperationReport& report, int bucketID,
                                           std::vector<KDMActiveOperationPanel*>& stale, bool& changed) {
  for (const OperationGroup& group : GroupOperations(report)) {
    const OperationReportEntry* e = group.operation;
    KDMActiveOperationPanel* panel = nullptr;
    for (auto it = stale.begin(); it != stale.end(); ++it) {
      if ((*it)->operationID == e->operationID) {
        panel = *it;
        // Erasing invalidates the iterator, hence the copy of the panel before it and the break
        // after it.
        stale.erase(it);
        break;
      }
    }
    if (!panel) {
      panel = AddActiveOperationPanel(wxString::FromUTF8(OperationLabel(e->opType, e->path)), bucketID, e->operationID,
                                      IsBackupKind(e->opType), e->opType);
      changed = true;
    }
    panel->UpdateProgress(e->elapsedTime, e->totalProgress, e->maxProgress, e->opType == WriteCache,
                          FlagsOf(e->opType));
    std::string parts;
    // The newline goes between lines, not after the last, because SetPartsText takes the line
    // count as newlines plus one.
    for (const OperationReportEntry* part : group.parts) parts += (parts.empty() ? "" : "\n") + PartLine(*part);
    if (panel->SetPartsText(wxString::FromUTF8(parts))) changed = true;
    // Narrower than IsBackupKind: a cleanup or a restore goes to the top but does not count as a
    // running backup. When several match, the last one sets the type.
    if (e->opType == BackupSearch || e->opType == Backup || e->opType == BlockBackup) {
      backupRunning_ = true;
      backupOperationType_ = e->opType;
    }
  }
}

// Inserting at index 0 puts a newer backup panel above the older ones, while other panels keep
// their order of arrival.
KDMActiveOperationPanel* OperationArea::AddActiveOperationPanel(const wxString& label, int bucketID, int operationID,
                                                                bool atTop, int type) {
  auto* panel =
      new KDMActiveOperationPanel(bucketID, operationID, operationsWindow_, label, IsBackupKind(type), FlagsOf(type));
  panel->GetStaticBox()->SetLabel(label);
  if (atTop)
    operations_->Insert(0, panel, 0, wxEXPAND | wxALL, operationsWindow_->FromDIP(5));
  else
    operations_->Add(panel, 0, wxEXPAND | wxALL, operationsWindow_->FromDIP(5));
  return panel;
}

// Edits the list in place instead of refilling it, so unchanged lines are left alone. With A, B, C
// shown and B, C reported, A differs from B and is deleted, then B and C match where they stand. A
// null or empty report clears the list.
void OperationArea::UpdatePendingList(wxListBox& list, const OperationReport* report) {
  if (!report || report->Count() == 0) {
    if (list.GetCount() > 0) list.Clear();
    return;
  }
  unsigned n = 0;
  for (const OperationReportEntry* e = report->First(); e; e = OperationReport::Next(e), n++) {
    const wxString line = wxString::FromUTF8(PendingLine(*e));
    while (n < list.GetCount() && list.GetString(n) != line) list.Delete(n);
    if (n >= list.GetCount()) list.Append(line);
  }
  const bool extras = report->extraOperations > 0;
  const bool keepLast = extras && list.GetCount() > n && list.GetString(list.GetCount() - 1).StartsWith("Additional");
  while (list.GetCount() > n + (keepLast ? 1 : 0)) list.Delete(list.GetCount() - (keepLast ? 2 : 1));
  if (extras && !(list.GetCount() > 0 && list.GetString(list.GetCount() - 1).StartsWith("Additional")))
    list.Append(wxString::FromUTF8(AdditionalPendingLine(report->extraOperations, report->extraSize)));
}

void OperationArea::ClearPending() {
  // The map only borrows the pending panels. Destroying the pending window takes the lists,
  // buttons and notebook with it, so the pointers to them are dropped together.
  pendingPanels_.clear();
  if (pendingPanel_) {
    pendingPanel_->Destroy();
    pendingPanel_ = nullptr;
    pendingNotebook_ = nullptr;
  }
}

// Collects the disks with a network drive for the platform, then builds either one plain list or a
// notebook with a page per disk. A negative platform collects none, which hides the area.
void OperationArea::RebuildPending(const GlobalConfig& config, int platform,
                                   const std::function<void(wxButton*, int)>& bind) {
  std::vector<const BucketConfig*> disks;
  if (platform >= 0)
    for (const BucketConfig* disk : config.buckets)
      if (!disk->networkDrive.GetPlatformValue(platform).IsEmpty()) disks.push_back(disk);
  if (disks.empty()) {
    if (pendingItem_) pendingItem_->Show(false);
    parent_->Layout();
    return;
  }
  if (pendingItem_) pendingItem_->Show(true);
  // A second panel would share the sizer with the first and leave the map pointing at mixed
  // windows, so an uncleared area is an error.
  if (pendingPanel_) KD_THROW(xAssertFailed, "pendingActivityPanel == NULL");
  pendingPanel_ = new wxPanel(parent_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
  pendingSizer_->Add(pendingPanel_, 1, wxEXPAND);
  auto* panelSizer = new wxBoxSizer(wxVERTICAL);
  pendingPanel_->SetSizer(panelSizer);
  auto* box = new GroupBoxSizer(wxVERTICAL, pendingPanel_, "Pending Network Drive Activity");
  // One disk needs no tabs; its key 0 is the page Update assumes when there is no notebook.
  if (disks.size() == 1) {
    auto* pending = new KDMPendingOperationPanel(box->GetStaticBox(), disks[0]->bucketID.value, 0, NextDynamicId());
    box->Add(pending, 100, wxEXPAND | wxALL, pendingPanel_->FromDIP(5));
    pendingPanels_[0] = pending;
    bind(pending->cancelAllButton, pending->bucketID);
  } else {
    pendingNotebook_ = new wxNotebook(box->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");
    box->Add(pendingNotebook_, 100, wxEXPAND | wxALL, pendingPanel_->FromDIP(5));
    for (const BucketConfig* disk : disks) {
      auto* page = new wxPanel(pendingNotebook_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
      wxString title = wxString::FromUTF8(disk->networkDrive.GetPlatformValue(platform).c_str());
      // On platform 0 the value is shown as a drive letter after the disk's name: "Data" with
      // value "K" becomes "Data (K:)". Elsewhere the value alone is the title.
      if (platform == 0)
        title = wxString::Format("%s (%s:)", wxString::FromUTF8(disk->GetDisplayName().c_str()), title);
      // Taken before AddPage, the page count equals the index the new page will get, and that
      // index is the map's key.
      const int index = int(pendingNotebook_->GetPageCount());
      pendingNotebook_->AddPage(page, title, false);
      auto* pending = new KDMPendingOperationPanel(page, disk->bucketID.value, index, NextDynamicId());
      page->SetSizer(pending);
      pendingPanels_[index] = pending;
      bind(pending->cancelAllButton, pending->bucketID);
    }
  }
  panelSizer->Add(box, 100, wxEXPAND);
  parent_->Layout();
}
