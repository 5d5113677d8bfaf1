// The middle of the main window: the active operation panels (in a ReluctantBoxSizer, on
// a window that scrolls when they are more than the room given) and the pending area, kept in step with the snapshot on
// every refresh. Part of KDMFrame; user-interface thread.
#pragma once

#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

#include <functional>
#include <map>
#include <vector>

#include "monitor/main/OperationPanels.h"
#include "monitor/ui/ReluctantBoxSizer.h"

class GlobalConfig;
class KDManagerMonitorData;
class OperationReport;
struct Notification;

class OperationArea {
 public:
  // parent: the main panel, which also holds the area's sizers (added by the frame).
  explicit OperationArea(wxWindow* parent);

  ReluctantBoxSizer* OperationsSizer() const { return operations_; }
  // The window holding the active panels; the frame puts it into its main sizer.
  wxScrolledWindow* OperationsWindow() const { return operationsWindow_; }
  // Gives the panels at most `room` pixels of height (never less than the first panel
  // needs); the rest scrolls. Call before laying out the main sizer.
  void FitInto(int room);
  wxBoxSizer* PendingSizer() const { return pendingSizer_; }
  // The pending area's item in the main sizer (hidden until a pending area is built).
  void SetPendingItem(wxSizerItem* item) { pendingItem_ = item; }

  // Brings the panels in step with the snapshot (its lock taken here). Answers the
  // snapshot's isActive. changedBackup tells that backupRunning or the backup's type
  // changed (the first tool is swapped); layoutNeeded that panels came or went.
  struct Result {
    bool isActive = false;
    bool backupChanged = false;
    bool layoutNeeded = false;
  };
  Result Update(KDManagerMonitorData& data, bool windowShown);

  // The pending area for the disks with a network drive on that platform (-1: the
  // platform is not known, the area is hidden). cancelAll binds each "Cancel All".
  void RebuildPending(const GlobalConfig& config, int platform,
                      const std::function<void(wxButton*, int bucketID)>& bind);
  // Forgets the pending panels and destroys the pending panel window.
  void ClearPending();

  bool BackupRunning() const { return backupRunning_; }
  int BackupOperationType() const { return backupOperationType_; }
  // The active panels in sizer order (tests and screenshots).
  std::vector<KDMActiveOperationPanel*> ActivePanels() const;
  wxPanel* PendingPanel() const { return pendingPanel_; }
  wxNotebook* PendingNotebook() const { return pendingNotebook_; }
  const std::map<int, KDMPendingOperationPanel*>& PendingPanels() const { return pendingPanels_; }

 private:
  void UpdateOperationsOfDisk(const OperationReport& report, int bucketID, std::vector<KDMActiveOperationPanel*>& stale,
                              bool& changed);
  KDMActiveOperationPanel* AddActiveOperationPanel(const wxString& label, int bucketID, int operationID, bool atTop,
                                                   int type);
  void UpdatePendingList(wxListBox& list, const OperationReport* report);

  wxWindow* parent_;
  wxScrolledWindow* operationsWindow_;
  ReluctantBoxSizer* operations_;  // owned by operationsWindow_
  wxBoxSizer* pendingSizer_;       // owned by the main sizer
  wxSizerItem* pendingItem_ = nullptr;
  wxPanel* pendingPanel_ = nullptr;
  wxNotebook* pendingNotebook_ = nullptr;
  std::map<int, KDMPendingOperationPanel*> pendingPanels_;  // by page index; they die with their windows
  bool backupRunning_ = false;
  int backupOperationType_ = 18;
};
