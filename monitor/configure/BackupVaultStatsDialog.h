// BackupVaultStatsDialog: what a backup vault holds and the storage it takes. It asks the
// service for the vault's statistics ("mgr.AsyncQueryBackupStats", computed in the
// background), polls once a second until they are ready, then fills in five labels and
// two pie charts, drawn here; when a chart service is set, its pictures are fetched on a
// thread of the dialog's own and replace the drawn ones when they come (a picture that
// does not come stays drawn here). User-interface thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>

#include "backup/db/BackupStats.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "monitor/ui/WindowWorker.h"

class IKDManager;
class wxStaticBitmap;
class wxStaticText;
struct VaultPieChart;

class BackupVaultStatsDialog : public wxDialog {
 public:
  static constexpr int kIdQueryTimer = 10076;

  // manager: outlives the dialog. proxy: the configuration's proxy text, kept. The
  // query starts at once; when that first call fails, StartFailure() holds why.
  BackupVaultStatsDialog(wxWindow* parent, IKDManager* manager, int bucketID, const char* backupGUID,
                         const char* proxy);
  ~BackupVaultStatsDialog() override;

  const KDException* StartFailure() const { return startFailure_.get(); }
  bool Loaded() const { return loaded_; }
  const BackupStats& Stats() const { return stats_; }

  // The timer's handler (public so that tests drive the polls).
  void OnQueryTimer(wxTimerEvent& event);
  // The chart service's pictures are on their way.
  bool ChartsLoading() const;

  wxStaticBitmap* filesChart = nullptr;
  wxStaticBitmap* dataChart = nullptr;
  wxStaticText* labels[5] = {};
  wxTimer timer;

 private:
  void CreateControls();
  void ShowStats();
  // Asks the chart service for both pictures, when one is set.
  void FetchCharts(const VaultPieChart& files, const VaultPieChart& data);

  IKDManager* manager_;
  int bucketID_;
  CStr backupGUID_;
  CStr proxy_;
  BackupStats stats_;
  bool loaded_ = false;
  std::unique_ptr<KDException> startFailure_;
  std::unique_ptr<WindowWorker> charts_ = std::make_unique<WindowWorker>(*this);

  wxDECLARE_EVENT_TABLE();
};

// A pie chart of the two shares drawn here, kVaultChartWidth x kVaultChartHeight, with
// its two labels.
wxBitmap DrawVaultPieChart(const VaultPieChart& chart);
