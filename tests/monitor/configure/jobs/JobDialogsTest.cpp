// kd-test-labels: gui
// The backup scripts dialog and the backup vault usage dialog on a display, each
// photographed: what OK and Cancel store, the statistics polled from the recording fake,
// and the charts from the image stand-in or drawn here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

#include "backup/db/BackupStats.h"
#include "config/BackupJobConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/BackupScriptsDialog.h"
#include "monitor/configure/BackupVaultStatsDialog.h"
#include "monitor/configure/VaultStatsTexts.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kArea[] = "monitor-configure";

// Sends the click straight to the button's handler, so its effect is complete when Press returns
// and the dialog need not run modally. A failed ASSERT leaves only this helper; the calling test
// goes on.
void Press(wxWindow* dialog, int id) {
  auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id));
  ASSERT_NE(button, nullptr);
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
}

// A job whose scripts are stored and not marked modified.
std::unique_ptr<BackupJobConfig> JobWithScripts() {
  BackupJobConfig job;
  job.preBackupScript.Set("/opt/mount-nas.sh");
  job.postBackupScript.Set("/opt/unmount-nas.sh");
  job.failureBackupScript.Set("");
  // Set leaves a modified mark on each field. Copying with false drops those marks, so a later
  // mark must come from the dialog under test.
  return std::make_unique<BackupJobConfig>(job, false);
}

TEST(BackupScriptsDialog, CancelLeavesTheJobAndOkStoresOnlyWhatChanged) {
  auto job = JobWithScripts();
  {
    // The inner block destroys this dialog before the job is checked, so the checks cover closing
    // and destruction as well as Cancel.
    BackupScriptsDialog dialog(nullptr, job.get());
    EXPECT_EQ(dialog.GetTitle(), "Backup Script Configuration");
    EXPECT_EQ(dialog.GetName(), "dialog");
    EXPECT_EQ(dialog.preScript->GetValue(), "/opt/mount-nas.sh");
    EXPECT_EQ(dialog.preScript->GetId(), BackupScriptsDialog::kIdScriptField);
    EXPECT_EQ(dialog.failureScript->GetId(), BackupScriptsDialog::kIdScriptField);
    // The ampersands are keyboard mnemonics and part of the stored label. Further static texts in
    // the dialog do not fail the match.
    EXPECT_THAT(LabelsOf<wxStaticText>(&dialog),
                ::testing::IsSupersetOf({"&Pre-backup Script:", "Po&st-backup Script:", "&Failure Script:"}));
    TakeScreenshot(&dialog, kArea, "backup-scripts-dialog");
    dialog.preScript->SetValue("rm -rf /");
    dialog.postScript->SetValue("");
    Press(&dialog, wxID_CANCEL);
  }
  EXPECT_EQ(job->preBackupScript.value, "/opt/mount-nas.sh");
  EXPECT_EQ(job->postBackupScript.value, "/opt/unmount-nas.sh");
  EXPECT_FALSE(job->IsModified());

  BackupScriptsDialog dialog(nullptr, job.get());
  dialog.postScript->SetValue("");                         // cleared: stored empty
  dialog.failureScript->SetValue("  notify failed.sh  ");  // blanks kept as typed
  Press(&dialog, wxID_OK);
  // The first script was not touched in this dialog, so OK must leave it unmarked although the
  // other two fields are written.
  EXPECT_FALSE(job->preBackupScript.modified);
  EXPECT_EQ(job->postBackupScript.value, "");
  EXPECT_TRUE(job->postBackupScript.modified);
  EXPECT_EQ(job->failureBackupScript.value, "  notify failed.sh  ");
  EXPECT_TRUE(job->failureBackupScript.modified);
  EXPECT_FALSE(job->scriptsEnabled.modified);
  // The caller's second transfer changes nothing.
  job = std::make_unique<BackupJobConfig>(*job, false);
  // The copy above cleared all marks again. The constructor fills the fields from the job, so a
  // transfer with nothing typed finds equal values and must mark nothing.
  BackupScriptsDialog again(nullptr, job.get());
  EXPECT_TRUE(again.TransferDataFromWindow());
  EXPECT_FALSE(job->IsModified());

  // A dialog without a job can be built, and its transfer reports false instead of writing.
  BackupScriptsDialog withoutJob(nullptr, nullptr);
  EXPECT_FALSE(withoutJob.TransferDataFromWindow());
}

// Sizes chosen so that every figure can be worked out by hand: 5 GB of current files held in 3 GB,
// 700 MB of old files held in 500 MB, and 20 MB of garbage.
BackupStats SampleStats() {
  BackupStats s;
  s.currentBackupFiles = 2481;
  s.oldBackupFiles = 310;
  // The widening to 64 bits must come before the shift, because 5 << 30 does not fit a 32-bit int.
  s.currentBackupTotalSize = int64_t(5) << 30;
  s.oldBackupTotalSize = int64_t(700) << 20;
  s.currentBackupBlockSize = int64_t(3) << 30;
  s.oldBackupBlockSize = int64_t(500) << 20;
  s.garbageSize = int64_t(20) << 20;
  return s;
}

ScriptedAnswer StatsAnswer(bool ready, const BackupStats& stats) {
  // The statistics are captured by value because the answer is built later, when a call arrives,
  // and possibly for several calls. The caller's object, often a temporary, is gone by then.
  return ScriptedAnswer::Value([ready, stats](KXRMethodResponse& r) {
    r.AddParam("return", ready);
    r.AddParam("stats", &stats);
  });
}

wxColour PixelAt(wxStaticBitmap* picture, int x, int y) {
  const wxImage image = picture->GetBitmap().ConvertToImage();
  return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

class VaultStatsDialogTest : public ::testing::Test {
 protected:
  void TearDown() override { SetVaultChartSettings(VaultChartSettings()); }
  ScriptedTransport& T() { return service_.Transport(); }
  std::string Label(BackupVaultStatsDialog& d, int i) { return d.labels[i]->GetLabel().utf8_string(); }
  // Calls the timer handler directly, so a poll happens exactly when the test wants it and without
  // waiting for the interval.
  void Tick(BackupVaultStatsDialog& d) {
    wxTimerEvent tick(d.timer);
    d.OnQueryTimer(tick);
  }
  RecordingService service_;
};

TEST_F(VaultStatsDialogTest, LoadsUntilTheServiceAnswersThenShowsFiguresAndLocalCharts) {
  // This answer stays in place for each call until another is scripted, so it serves both the
  // constructor's query and the first poll.
  T().Script("mgr.AsyncQueryBackupStats", StatsAnswer(false, BackupStats()));
  BackupVaultStatsDialog dialog(nullptr, &service_.Proxy(), 4, "00aa11bb22cc33dd", "");
  EXPECT_EQ(dialog.GetTitle(), "Backup Vault Usage Information");
  EXPECT_EQ(dialog.StartFailure(), nullptr);
  auto calls = T().CallsOf("mgr.AsyncQueryBackupStats");
  // The constructor itself sends the first query, before any tick.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Int("bucketID"), 4);
  EXPECT_EQ(calls[0].String("backupGUID"), "00aa11bb22cc33dd");
  EXPECT_TRUE(calls[0].Bool("startNewQuery"));
  EXPECT_THAT(Label(dialog, 0), StartsWith("Loading... (this may take several minutes)"));
  EXPECT_TRUE(dialog.timer.IsRunning());
  TakeScreenshot(&dialog, kArea, "vault-usage-loading");

  // A poll that answers false leaves the loading text and the timer.
  Tick(dialog);
  // Index 1 is the first poll. Only the constructor's call asked for a new query; the poll asks
  // about the one already begun.
  EXPECT_FALSE(T().CallsOf("mgr.AsyncQueryBackupStats")[1].Bool("startNewQuery"));
  EXPECT_THAT(Label(dialog, 0), StartsWith("Loading..."));
  EXPECT_TRUE(dialog.timer.IsRunning());
  // A failing poll is logged and the next one asks again.
  T().ScriptOnce("mgr.AsyncQueryBackupStats", ScriptedAnswer::Fault(xBackupDatabaseUnavailable, "vault busy"));
  Tick(dialog);
  EXPECT_TRUE(dialog.timer.IsRunning());

  T().Script("mgr.AsyncQueryBackupStats", StatsAnswer(true, SampleStats()));
  Tick(dialog);
  EXPECT_TRUE(dialog.Loaded());
  EXPECT_FALSE(dialog.timer.IsRunning());
  // In the labels below, a doubled ampersand shows as a single one, since a lone ampersand would
  // be taken as a mnemonic.
  EXPECT_EQ(Label(dialog, 0), "Total size of current files: 5 GB (2,481 files)");
  EXPECT_EQ(Label(dialog, 1), "Total size of deleted && updated files: 700 MB (310 files)");
  EXPECT_EQ(Label(dialog, 2), "Total storage used for current files: 3 GB (40% compression)");
  // 500 of 700 MB is 71.4%, so 28.6% was saved, shown as 29%.
  EXPECT_EQ(Label(dialog, 3), "Total storage used for deleted && updated files: 500 MB (29% compression)");
  // Garbage counts towards the storage used: 3072 + 500 + 20 = 3592 MB, which is 3.51 GB.
  EXPECT_EQ(Label(dialog, 4), "Total storage used by Backup Vault: 3.51 GB (39% compression)");
  // No chart service: both charts drawn here, the current share dark grey.
  ASSERT_TRUE(dialog.filesChart->GetBitmap().IsOk());
  EXPECT_EQ(dialog.filesChart->GetBitmap().GetSize(), wxSize(250, 100));
  EXPECT_EQ(PixelAt(dialog.dataChart, 48, 25), wxColour(0x40, 0x40, 0x40));
  TakeScreenshot(&dialog, kArea, "vault-usage-charts");
  const int polls = T().Count("mgr.AsyncQueryBackupStats");
  // A tick that arrives after loading must not query again, so the call count stays as it was.
  Tick(dialog);
  EXPECT_EQ(T().Count("mgr.AsyncQueryBackupStats"), polls);
}

TEST_F(VaultStatsDialogTest, NoChartsWithoutCurrentBlocksAndAFailedStartIsKept) {
  BackupStats stats = SampleStats();
  // With no current blocks there is no share to draw, so both charts stay empty while the figures
  // still appear. 0 bytes used for 5 GB reads as 100% compression.
  stats.currentBackupBlockSize = 0;
  T().Script("mgr.AsyncQueryBackupStats", StatsAnswer(true, stats));
  {
    BackupVaultStatsDialog dialog(nullptr, &service_.Proxy(), 4, "00aa11bb22cc33dd", "");
    Tick(dialog);
    EXPECT_TRUE(dialog.Loaded());
    EXPECT_FALSE(dialog.filesChart->GetBitmap().IsOk());
    EXPECT_FALSE(dialog.dataChart->GetBitmap().IsOk());
    EXPECT_EQ(Label(dialog, 2), "Total storage used for current files: 0 bytes (100% compression)");
  }
  // Now the constructor's own query fails. The dialog is still built, keeps the error for its
  // caller and does not start polling.
  T().Script("mgr.AsyncQueryBackupStats", ScriptedAnswer::Unreachable());
  BackupVaultStatsDialog dialog(nullptr, &service_.Proxy(), 4, "00aa11bb22cc33dd", "");
  ASSERT_NE(dialog.StartFailure(), nullptr);
  EXPECT_EQ(dialog.StartFailure()->code, xServiceTransport);
  EXPECT_FALSE(dialog.timer.IsRunning());
}

std::string Png(const wxColour& colour) {
  wxImage image(250, 100);
  image.SetRGB(wxRect(0, 0, 250, 100), colour.Red(), colour.Green(), colour.Blue());
  wxMemoryOutputStream out;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
  std::string bytes(out.GetSize(), '\0');
  out.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

// Builds one scripted HTTP answer as JSON. The body goes in as Base64 because raw PNG bytes cannot
// stand in a JSON string.
std::string Canned(const std::string& contentType, const std::string& body) {
  return "{\"status\": 200, \"headers\": [\"Content-Type: " + contentType + "\"], \"body_base64\": \"" +
         Base64Encode(body.data(), body.size()).c_str() + "\"}";
}

TEST_F(VaultStatsDialogTest, ChartsComeFromTheChartServiceAndABadPictureIsDrawnHere) {
  // The PNG handler must be registered before Png() saves an image.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  // Declared before the dialog and therefore destroyed after it, so the dialog's chart thread has
  // a server for as long as the dialog lives.
  HttpStandin standin;
  VaultChartSettings settings;
  settings.serviceURL = standin.BaseURL().c_str();
  SetVaultChartSettings(settings);
  // The files chart comes as a picture; the data chart's answer is no picture at all.
  standin.Script("[" + Canned("image/png", Png(wxColour(10, 200, 30))) + "," +
                 Canned("image/png", "<html>quota exceeded</html>") + "]");
  T().Script("mgr.AsyncQueryBackupStats", StatsAnswer(true, SampleStats()));
  BackupVaultStatsDialog dialog(nullptr, &service_.Proxy(), 4, "00aa11bb22cc33dd", "");
  Tick(dialog);
  ASSERT_TRUE(dialog.Loaded());
  // Drawn here at once; the service's pictures come from a thread of the dialog's own.
  EXPECT_EQ(dialog.filesChart->GetBitmap().GetSize(), wxSize(250, 100));
  // Events must be pumped here: the pictures are fetched on a thread, and the wait ends when the
  // dialog reports that no chart is loading.
  ASSERT_TRUE(PumpUntil([&] { return !dialog.ChartsLoading(); }));
  EXPECT_EQ(PixelAt(dialog.filesChart, 5, 5), wxColour(10, 200, 30));
  EXPECT_EQ(dialog.dataChart->GetBitmap().GetSize(), wxSize(250, 100));
  // The second answer claims to be a PNG but cannot be decoded, so the chart drawn locally stays.
  EXPECT_EQ(PixelAt(dialog.dataChart, 48, 25), wxColour(0x40, 0x40, 0x40));
  const std::string requests = standin.RequestsJSON();
  // The files chart compares sizes, not file counts: 5120 of 5820 MB is 87.97% and 700 is 12.03%,
  // cut to 87 and 12. The two need not add up to 100.
  EXPECT_THAT(requests, HasSubstr("/chart?chs=250x100&chd=t:87,12&cht=pc&chl=Current+Files|Old+Files"));
  // The data chart leaves garbage out: 3072 of 3572 MB is 86.002% and 500 is 13.998%, cut to 86
  // and 13.
  EXPECT_THAT(requests, HasSubstr("/chart?chs=250x100&chd=t:86,13&cht=pc&chl=Current+Data|Old+Data"));
  TakeScreenshot(&dialog, kArea, "vault-usage-service-charts");
}

}  // namespace
