/*
 * Asks the manager for a vault's statistics, polls until they are ready and shows them as labels
 * and two pie charts. Building the controls also starts the timer and the query; each tick then
 * repeats the call with false, and the first ready answer stops the timer and leads to ShowStats.
 * That draws both pies locally and, if a chart service is configured, has a worker fetch pictures
 * to put in their place. The timer handler and the worker both reach back into the dialog, so the
 * destructor ends them before the dialog's members go.
 */
#include "monitor/configure/BackupVaultStatsDialog.h"

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/port/KestrelLog.h"
#include "monitor/configure/VaultStatsTexts.h"
#include "monitor/ui/EmbeddedImage.h"
#include "service/surface/IKDManager.h"

// The id here must match the one the timer is constructed with, or the ticks never reach
// OnQueryTimer.
wxBEGIN_EVENT_TABLE(BackupVaultStatsDialog, wxDialog)
    EVT_TIMER(BackupVaultStatsDialog::kIdQueryTimer, BackupVaultStatsDialog::OnQueryTimer) wxEND_EVENT_TABLE()

        namespace {
  // Splits a 0xRRGGBB number into its bytes: 0xff8000 gives red 255, green 128, blue 0.
  wxColour Colour(uint32_t rgb) { return wxColour((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff); }

  wxStaticText* Heading(wxWindow * parent, const char* text) {
    auto* label = new wxStaticText(parent, wxID_ANY, text);
    wxFont font = label->GetFont();
    font.SetWeight(wxFONTWEIGHT_BOLD);
    label->SetFont(font);
    return label;
  }

}  // namespace

wxBitmap DrawVaultPieChart(const VaultPieChart& chart) {
  wxBitmap bitmap(kVaultChartWidth, kVaultChartHeight, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(Colour(chart.background)));
  dc.Clear();
  // Leaves 16 pixels of the height free; with the origin at y 8 the pie has 8 above and 8 below.
  const int diameter = kVaultChartHeight - 16;
  const wxPoint origin(6, 8);
  dc.SetPen(*wxTRANSPARENT_PEN);
  const int total = chart.currentPercent + chart.oldPercent;
  // With no share at all the division below would be by zero, so a full disc in the current colour
  // stands in.
  if (total <= 0) {
    dc.SetBrush(wxBrush(Colour(kVaultChartCurrentColour)));
    dc.DrawEllipse(origin, wxSize(diameter, diameter));
  } else {
    // Current share counter-clockwise from 3 o'clock, the old share the rest.
    const double currentDegrees = 360.0 * chart.currentPercent / total;
    // Angles are scaled by the sum of the two percents, so the slices close the circle even if
    // rounding makes the sum 99 or 101. Shares of 75 and 25 give 270 degrees: one slice from 0 to
    // 270, the other from 270 to 360.
    const struct {
      double from, to;
      uint32_t colour;
    } slices[] = {{0.0, currentDegrees, kVaultChartCurrentColour}, {currentDegrees, 360.0, kVaultChartOldColour}};
    for (const auto& slice : slices) {
      // Drops an empty share. If the percents sum to about 100, a share of 1 already takes about
      // 3.6 degrees, so a nonzero one is not lost here.
      if (slice.to - slice.from < 0.5) continue;
      dc.SetBrush(wxBrush(Colour(slice.colour)));
      // A slice that goes all the way round is drawn as an ellipse, because the two ends of its
      // arc would coincide. Shares of 100 and 0 take this path once, and the second slice is
      // skipped.
      if (slice.to - slice.from > 359.5)
        dc.DrawEllipse(origin, wxSize(diameter, diameter));
      else
        dc.DrawEllipticArc(origin, wxSize(diameter, diameter), slice.from, slice.to);
    }
  }
  // The legend beside the pie.
  wxFont font = *wxNORMAL_FONT;
  font.SetPointSize(8);
  dc.SetFont(font);
  dc.SetTextForeground(*wxBLACK);
  const int x = origin.x + diameter + 12;
  const struct {
    const char* label;
    int percent;
    uint32_t colour;
  } legend[] = {{chart.currentLabel, chart.currentPercent, kVaultChartCurrentColour},
                {chart.oldLabel, chart.oldPercent, kVaultChartOldColour}};
  // The two legend rows start 22 pixels above the middle and, 26 further down, 4 below it, which
  // roughly centres them beside the pie.
  int y = kVaultChartHeight / 2 - 22;
  for (const auto& entry : legend) {
    dc.SetBrush(wxBrush(Colour(entry.colour)));
    dc.DrawRectangle(x, y + 2, 10, 10);
    dc.DrawText(wxString::Format("%s (%d%%)", entry.label, entry.percent), x + 15, y);
    y += 26;
  }
  // The bitmap must leave the device context before it is handed out, since a bitmap still
  // selected into one may not be used elsewhere.
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

BackupVaultStatsDialog::BackupVaultStatsDialog(wxWindow* parent, IKDManager* manager, int bucketID,
                                               const char* backupGUID, const char* proxy)
    : wxDialog(parent, wxID_ANY, "Backup Vault Usage Information", wxDefaultPosition,
               wxWindow::FromDIP(wxSize(500, 550), parent), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog"),
      timer(this, kIdQueryTimer),
      manager_(manager),
      bucketID_(bucketID),
      backupGUID_(backupGUID ? backupGUID : ""),
      proxy_(proxy ? proxy : "") {
  CreateControls();
}

BackupVaultStatsDialog::~BackupVaultStatsDialog() {
  // No tick may arrive once the parts it uses are being taken down.
  timer.Stop();
  charts_.reset();  // joined while the dialog is whole
}

bool BackupVaultStatsDialog::ChartsLoading() const { return charts_->Busy(); }

void BackupVaultStatsDialog::CreateControls() {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  auto* column = new wxBoxSizer(wxVERTICAL);
  outer->Add(column, 1, wxALL | wxEXPAND, FromDIP(10));

  column->Add(Heading(this, "Backup Vault Files"));
  column->AddSpacer(FromDIP(5));
  // The control starts without a picture but with the full chart size, so the Fit below already
  // reserves the room.
  filesChart =
      new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(kVaultChartWidth, kVaultChartHeight));
  column->Add(filesChart);
  column->AddSpacer(FromDIP(5));
  // Only this label says that loading is going on; the other four stay empty until ShowStats.
  labels[0] = new wxStaticText(this, wxID_ANY, VaultStatsLoadingText().c_str());
  labels[1] = new wxStaticText(this, wxID_ANY, wxEmptyString);
  column->Add(labels[0]);
  column->Add(labels[1]);
  column->AddSpacer(FromDIP(10));
  column->Add(Heading(this, "Backup Vault Data Storage"));
  column->AddSpacer(FromDIP(5));
  dataChart =
      new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(kVaultChartWidth, kVaultChartHeight));
  column->Add(dataChart);
  column->AddSpacer(FromDIP(5));
  for (int i = 2; i < 5; i++) {
    labels[i] = new wxStaticText(this, wxID_ANY, wxEmptyString);
    column->Add(labels[i]);
  }
  column->AddSpacer(FromDIP(10));
  column->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_CENTER_HORIZONTAL);

  SetSizer(outer);
  outer->Fit(this);
  CentreOnParent();

  // Starting the timer before the request is harmless to their order: ticks are handled by the
  // event loop, which does not run until this method has returned.
  timer.Start(1000, wxTIMER_CONTINUOUS);
  try {
    // True starts the query. The returned flag is ignored, so even an answer that is ready at once
    // is shown by the first tick, about a second later.
    manager_->AsyncQueryBackupStats(bucketID_, backupGUID_.c_str(), true, stats_);
  } catch (const KDException& e) {
    timer.Stop();
    KD_REPORT(2, 2, e, "Unable to query backup vault statistics");
    // The constructor does not throw; the copy lets the caller ask StartFailure() once the dialog
    // exists.
    startFailure_ = std::make_unique<KDException>(e);
  }
}

void BackupVaultStatsDialog::OnQueryTimer(wxTimerEvent&) {
  // Keeps ShowStats to a single run, even if the handler is called again after the timer has
  // stopped.
  if (loaded_) return;
  bool ready = false;
  try {
    ready = manager_->AsyncQueryBackupStats(bucketID_, backupGUID_.c_str(), false, stats_);
  } catch (const KDException& e) {
    // Logged; the next tick asks again.
    KD_REPORT(2, 2, e, "Unable to query backup vault statistics");
    return;
  }
  if (!ready) return;
  timer.Stop();
  loaded_ = true;
  ShowStats();
}

void BackupVaultStatsDialog::FetchCharts(const VaultPieChart& files, const VaultPieChart& data) {
  const VaultChartSettings settings = GetVaultChartSettings();
  if (settings.serviceURL.IsEmpty()) return;
  // The worker gets its own std::string copies, so it reads nothing that belongs to the dialog or
  // to the local settings object.
  const std::string filesAddress = VaultChartAddress(settings.serviceURL.c_str(), files).c_str();
  const std::string dataAddress = VaultChartAddress(settings.serviceURL.c_str(), data).c_str();
  const std::string proxy = settings.proxy.c_str();
  charts_->StartWork(
      [this, filesAddress, dataAddress, proxy](const std::function<bool()>& stopped) -> WindowWorker::Then {
        // This part only downloads, the files picture before the data picture. Changes to controls
        // wait for the returned function, because wxWidgets controls belong to the user-interface
        // thread.
        const FetchedImage filesPicture = FetchImage(filesAddress.c_str(), proxy.c_str(), stopped);
        const FetchedImage dataPicture = FetchImage(dataAddress.c_str(), proxy.c_str(), stopped);
        return [this, filesPicture, dataPicture] {
          // A chart that does not come (the loader's small blank picture) stays drawn here.
          for (auto [picture, fetched] : {std::pair{filesChart, &filesPicture}, std::pair{dataChart, &dataPicture}}) {
            // Each picture is judged alone and must decode to exactly the chart size, so one pie
            // may be replaced while the other keeps its drawn version.
            const wxImage image = DecodeFetchedImage(*fetched);
            if (image.IsOk() && image.GetWidth() == kVaultChartWidth && image.GetHeight() == kVaultChartHeight)
              picture->SetBitmap(wxBitmap(image));
          }
          GetSizer()->Layout();
        };
      });
}

void BackupVaultStatsDialog::ShowStats() {
  const VaultStatsLabels texts = MakeVaultStatsLabels(stats_);
  labels[0]->SetLabel(wxString::FromUTF8(texts.currentFiles.c_str()));
  labels[1]->SetLabel(wxString::FromUTF8(texts.oldFiles.c_str()));
  if (VaultStatsHaveCharts(stats_)) {
    // Drawn here at once; the chart service's pictures replace them when they come.
    const VaultPieChart files = MakeFilesChart(stats_);
    const VaultPieChart data = MakeDataChart(stats_);
    filesChart->SetBitmap(DrawVaultPieChart(files));
    dataChart->SetBitmap(DrawVaultPieChart(data));
    // Comes after both drawn pies are set, so a fetched picture replaces a drawn one and not the
    // reverse.
    FetchCharts(files, data);
  }
  labels[2]->SetLabel(wxString::FromUTF8(texts.currentData.c_str()));
  labels[3]->SetLabel(wxString::FromUTF8(texts.oldData.c_str()));
  labels[4]->SetLabel(wxString::FromUTF8(texts.totalData.c_str()));
  // The figures may be wider than the room the loading text kept: grow, never shrink.
  const wxSize best = GetSizer()->ComputeFittingWindowSize(this);
  // Width and height grow separately: a best size of 520 by 540 in a window of 500 by 560 gives
  // 520 by 560.
  const wxSize now = GetSize();
  if (best.x > now.x || best.y > now.y) SetSize(wxSize(std::max(best.x, now.x), std::max(best.y, now.y)));
  GetSizer()->Layout();
}
