// kd-test-labels: gui
// The backup-job panels of the configure dialog on a display, against the recording
// fake: creating and importing jobs, the vault panel's variants and its deletion, the
// job panel's export and removal, the schedule, options and what-to-backup panels with
// their settings mappings and the background folder counts. Each panel is photographed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/BackupJobFile.h"
#include "monitor/configure/BackupJobPanels.h"
#include "monitor/configure/BackupOptionsPanels.h"
#include "monitor/configure/BackupPanels.h"
#include "monitor/configure/BackupScriptsDialog.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/sync/KDMBackupScheduleMiniPanel.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kArea[] = "monitor-configure";
// Used both for the vault handed to a panel and for the bucket's own vault GUID, so that the
// deletion test can see the two matched.
constexpr char kVaultGUID[] = "0f1e2d3c4b5a6978";

// Answers a file dialog with a path and records the name it proposed.
class ExpectFile : public wxExpectModalBase<wxFileDialog, ExpectFile> {
 public:
  // An empty path stands for Cancel. The two pointers are optional, and what they point to must
  // live until the dialog has been answered.
  ExpectFile(std::string path, std::string* proposed = nullptr, std::string* title = nullptr)
      : path_(std::move(path)), proposed_(proposed), title_(title) {}

 protected:
  int OnInvoked(wxFileDialog* dialog) const override {
    // Read before SetPath, which would replace the proposed name with the test's own path.
    if (proposed_) *proposed_ = dialog->GetFilename().utf8_string();
    if (title_) *title_ = dialog->GetMessage().utf8_string();
    if (path_.empty()) return wxID_CANCEL;
    dialog->SetPath(wxString::FromUTF8(path_.c_str()));
    return wxID_OK;
  }

 private:
  std::string path_;
  std::string* proposed_;
  std::string* title_;
};

// An error dialog of ShowExceptionDialog: records that it came.
class ExpectError : public wxExpectModalBase<wxDialog, ExpectError> {
 public:
  // The expected type is plain wxDialog, so no title or text is compared. The counter belongs to
  // the test and adds up over several expectations.
  explicit ExpectError(int* count) : count_(count) {}

 protected:
  int OnInvoked(wxDialog*) const override {
    (*count_)++;
    return wxID_OK;
  }

 private:
  int* count_;
};

// Takes a window of whatever class carries the id, and runs its handler before returning. A failed
// ASSERT ends only this helper, not the test.
void Press(wxWindow* panel, int id) {
  wxWindow* w = panel->FindWindow(id);
  ASSERT_NE(w, nullptr) << id;
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(w);
  w->GetEventHandler()->ProcessEvent(click);
}

// SetValue sends no event in wxWidgets, so the event a user's click would cause is built and sent
// by hand, with the new state in its integer.
void Toggle(wxCheckBox* box, bool value) {
  box->SetValue(value);
  wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
  event.SetEventObject(box);
  event.SetInt(value);
  box->GetEventHandler()->ProcessEvent(event);
}

// Labels may be wrapped with line breaks. Turning these into blanks lets a test compare a whole
// sentence wherever it was broken.
std::string Text(wxStaticText* label) {
  std::string text = label->GetLabel().utf8_string();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Two configurations are in play. config_ is what the fake service hands out; the dialog holds a
// working copy read from it, and Disk() and FirstJob() point into that copy. A change to config_
// reaches the panels only after ServeConfig and, once the dialog exists, a Reload.
class JobPanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_unique<GlobalConfig>();
    config_->computerName.Set("office");
    config_->loginAccount.userName.Set("user@example.com");
    auto* disk = new BucketConfig;
    disk->bucketName.Set("kd2-0123456789abcdef0123456789abcdef-us/Photos");
    config_->AddBucket(disk);
    ServeConfig();
    // The id the service gives to an added job. The import test scripts 0 instead, which counts as
    // a refusal.
    T().Script("mgr.AddBackupJob", ScriptedAnswer::Return(77));
  }
  void TearDown() override {
    // The panels go first: they are children of the frame, which would destroy them along with
    // itself and leave panels_ with dead pointers. They were also built with pointers into the
    // dialog.
    for (wxWindow* w : panels_) w->Destroy();
    if (frame_) frame_->Destroy();
    if (dialog_) dialog_->Destroy();
    // Destroy only schedules a top-level window for deletion, so pending events are run before the
    // members are torn down.
    ProcessPendingEvents();
  }
  ScriptedTransport& T() { return service_.Transport(); }
  // The answer is a snapshot of config_ as text. Later changes to config_ stay unseen until this
  // is called again.
  void ServeConfig() {
    T().Script("mgr.GetActiveConfiguration",
               ScriptedAnswer::Return(std::string(SerializeConfigForLink(*config_).View()).c_str()));
  }
  // Adds the job to the served configuration and returns that object, not the dialog's copy. Tests
  // pass 0 for a simple job and 1 for a vault job.
  BackupJobConfig* AddJob(const char* name, int type) {
    auto* job = new BackupJobConfig;
    job->jobName.Set(name);
    job->backupJobType.Set(BackupJobType(type));
    config_->buckets.First()->AddBackupJob(job);
    ServeConfig();
    return job;
  }
  KDMConfigureDialog& Dialog() {
    // Created at first use, so that a test can add jobs before the dialog reads the configuration.
    if (!dialog_) {
      dialog_ = new KDMConfigureDialog(nullptr, wxID_ANY, "Configure");
      dialog_->Create(service_.Proxy());
    }
    return *dialog_;
  }
  // Looked up anew at each call and so follows a Reload. The first call also creates the dialog.
  BucketConfig* Disk() { return Dialog().Config().buckets.First(); }
  BackupJobConfig* FirstJob() { return Disk()->backupJobs.First(); }
  // A panel of that kind for the disk (and its first job) in the dialog's working copy.
  template <class P>
  P* Make(int kind, BackupVaultInfo vault = {}) {
    if (!frame_) {
      // The panels stand in a window of their own, shown, so that they can be photographed.
      frame_ = new wxFrame(nullptr, wxID_ANY, "Panels", wxDefaultPosition, wxSize(640, 720));
      frame_->Show();
    }
    // Earlier panels are only hidden and live until TearDown, so a test may go on using one after
    // making another.
    for (wxWindow* w : panels_) w->Hide();
    ConfigurePanelContext context;
    context.parent = frame_;
    context.dialog = &Dialog();
    // The panel edits the dialog's working copy directly, which is why the tests can read the
    // results through FirstJob() and Disk().
    context.config = &Dialog().Config();
    context.kind = kind;
    context.bucket = Disk();
    context.job = FirstJob();
    context.vault = vault;
    auto* panel = new P(context);
    // The panel is not run as a dialog, so the values must be loaded into its controls explicitly.
    panel->TransferDataToWindow();
    // As the dialog's scrolled area does: the window's size, or more where the panel needs
    // it (measured once the toolkit has drawn the controls).
    panel->SetSize(frame_->GetClientSize());
    ProcessPendingEvents();
    // Drops the cached best size, so that GetBestSize below measures the controls again.
    panel->InvalidateBestSize();
    wxSize size = frame_->GetClientSize();
    // Takes the larger value for width and height separately: a client area of 640 by 700 and a
    // best size of 500 by 900 give 640 by 900.
    size.IncTo(panel->GetBestSize());
    panel->SetSize(size);
    panels_.push_back(panel);
    return panel;
  }
  static BackupVaultInfo Vault() {
    BackupVaultInfo vault;
    vault.backupGUID = kVaultGUID;
    vault.computerName = "office";
    vault.timeStamp = 1700000000;
    return vault;
  }

  RecordingService service_;
  std::unique_ptr<GlobalConfig> config_;
  KDMConfigureDialog* dialog_ = nullptr;
  wxFrame* frame_ = nullptr;
  std::vector<wxWindow*> panels_;
};

// ---------------------------------------------------------------------------------
// Creating and importing jobs

TEST_F(JobPanelsTest, CreateNeedsANameAndEnterActsAsCreate) {
  auto* panel = Make<SimpleBackupPanel>(11);
  EXPECT_EQ(Text(panel->TitleLabel()), "Automatic Backup");
  EXPECT_THAT(LabelsOf<wxButton>(panel), ElementsAre("C&reate", "&Import from file..."));
  TakeScreenshot(panel, kArea, "simple-backup-panel");

  wxTEST_DIALOG(Press(panel, BaseBackupPanel::kIdCreateJob),
                ExpectMessage(wxID_OK, "No Backup Job name provided", "Please enter a name for your Backup Job"));
  // The empty name is stopped in the panel, before the service is called.
  EXPECT_EQ(T().Count("mgr.AddBackupJob"), 0);

  // Blanks are a name; Enter in the field creates as the button does.
  panel->jobName->SetValue("  ");
  // The Enter event goes to the text field itself, so this covers the field's own path to creation
  // and not the button's.
  wxCommandEvent enter(wxEVT_TEXT_ENTER, BaseBackupPanel::kIdJobName);
  enter.SetEventObject(panel->jobName);
  panel->jobName->GetEventHandler()->ProcessEvent(enter);
  ASSERT_EQ(T().Count("mgr.AddBackupJob"), 1);
  EXPECT_EQ(panel->jobName->GetValue(), "");
  RecordedCall call = T().CallsOf("mgr.AddBackupJob")[0];
  EXPECT_EQ(call.Int("bucketID"), Disk()->bucketID.value);
  // The two blanks arrive untrimmed. The name is marked modified, while the type is sent without a
  // mark.
  EXPECT_THAT(call.String("configuration"), HasSubstr("<jobName modified=\"1\">  </jobName>"));
  EXPECT_THAT(call.String("configuration"), HasSubstr("<backupJobType>0</backupJobType>"));
  // The working copy holds the job too.
  EXPECT_EQ(Disk()->backupJobs.Count(), 1);

  // A failed add is shown and the field is cleared all the same.
  T().Script("mgr.AddBackupJob", ScriptedAnswer::Fault(xAccessDenied, "not allowed"));
  panel->jobName->SetValue("Nightly");
  int errors = 0;
  wxTEST_DIALOG(Press(panel, BaseBackupPanel::kIdCreateJob), ExpectError(&errors));
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(panel->jobName->GetValue(), "");
}

TEST_F(JobPanelsTest, ExportThenImportMakesAJobWithTheSameSettingsAndGuid) {
  AddJob("Daily", 0);
  // These settings are made in the working copy only and are never served. Export must therefore
  // write the dialog's job, not the service's.
  BackupJobConfig* job = FirstJob();
  job->maxBackupMin.Set(120);
  job->reportLogs.Set(false);
  job->scriptsEnabled.Set(true);
  job->preBackupScript.Set("/opt/pre.sh");
  auto* jobPanel = Make<BackupJobPanel>(12);
  TakeScreenshot(jobPanel, kArea, "backup-job-panel");
  TempDir dir;
  const std::string path = dir.File("Daily.xml");
  std::string proposed, title;
  wxTEST_DIALOG(Press(jobPanel, BackupJobPanel::kIdExportJob), ExpectFile(path, &proposed, &title));
  EXPECT_EQ(proposed, "Daily.xml");
  EXPECT_EQ(title, "Choose a location to save your backup configuration...");
  ASSERT_FALSE(ReadWholeFile(path).empty());

  // Into the vault panel: the panel's type replaces the file's.
  auto* vaultPanel = Make<BackupVaultPanel>(19, Vault());
  std::string said;
  // Two dialogs come in turn: the file choice, then the success message, whose text lands in said.
  wxTEST_DIALOG(Press(vaultPanel, BaseBackupPanel::kIdImportJob), ExpectFile(path), AnswerMessage(wxID_OK, said));
  EXPECT_THAT(said, StartsWith("Import successful: "));
  EXPECT_THAT(said, HasSubstr("Backup Configuration Imported Successfully"));
  EXPECT_THAT(said, HasSubstr("Pre-backup Script: /opt/pre.sh"));
  ASSERT_EQ(T().Count("mgr.AddBackupJob"), 1);
  // The import keeps the GUID from the file, so the sent configuration carries that of the
  // exported job.
  EXPECT_THAT(T().CallsOf("mgr.AddBackupJob")[0].String("configuration"), HasSubstr(job->backupJobGUID.value.c_str()));
  // The imported job is a new one in the working copy (what was sent), with a new id.
  ASSERT_EQ(Disk()->backupJobs.Count(), 2);
  BackupJobConfig* imported = Disk()->backupJobs.Last();
  EXPECT_NE(imported->backupJobID.value, job->backupJobID.value);
  EXPECT_EQ(imported->backupJobGUID.value, job->backupJobGUID.value);
  // The file says 0, but the vault panel creates jobs of type 1.
  EXPECT_EQ(int(imported->backupJobType.value), 1);
  // The export had scripts switched on. The import keeps the script's text but leaves running it
  // switched off.
  EXPECT_FALSE(imported->scriptsEnabled.value);
  EXPECT_EQ(imported->preBackupScript.value, "/opt/pre.sh");
  EXPECT_EQ(imported->maxBackupMin.value, 120);
  EXPECT_FALSE(imported->reportLogs.value);

  // Cancelling the save dialog writes nothing; an empty name proposes backupjob.xml.
  job->jobName.Set("");
  // The empty path makes ExpectFile cancel, after it has recorded the proposed name.
  wxTEST_DIALOG(Press(jobPanel, BackupJobPanel::kIdExportJob), ExpectFile("", &proposed));
  EXPECT_EQ(proposed, "backupjob.xml");
  EXPECT_THAT(FolderEntryNames(dir.Path()), ElementsAre("Daily.xml"));
}

TEST_F(JobPanelsTest, AnImportTheServiceRefusesIsNotReportedAsSuccess) {
  TempDir dir;
  const std::string path = dir.File("job.xml");
  // A job file with default settings is enough here, because only the service's answer decides the
  // outcome.
  WriteBackupJobFile(BackupJobConfig(), path.c_str());
  auto* panel = Make<SimpleBackupPanel>(11);

  // The service answers 0, or refuses (the proxy then answers 0 too): an error, and no
  // success box (an unexpected one fails the test).
  int errors = 0;
  T().Script("mgr.AddBackupJob", ScriptedAnswer::Return(0));
  wxTEST_DIALOG(Press(panel, BaseBackupPanel::kIdImportJob), ExpectFile(path), ExpectError(&errors));
  T().Script("mgr.AddBackupJob", ScriptedAnswer::Fault(xAccessDenied, "Only an administrator may change the scripts"));
  wxTEST_DIALOG(Press(panel, BaseBackupPanel::kIdImportJob), ExpectFile(path), ExpectError(&errors));
  // One error for the answer 0 and one for the fault, since both expectations share the counter.
  EXPECT_EQ(errors, 2);
  // A file that is not a job file.
  WriteWholeFile(path, "<Other/>");
  errors = 0;
  wxTEST_DIALOG(Press(panel, BaseBackupPanel::kIdImportJob), ExpectFile(path), ExpectError(&errors));
  EXPECT_EQ(errors, 1);
  // Still the two calls from before: the file with the wrong root element is rejected before
  // anything is sent.
  EXPECT_EQ(T().Count("mgr.AddBackupJob"), 2);
}

// ---------------------------------------------------------------------------------
// The vault panel

TEST_F(JobPanelsTest, VaultPanelVariants) {
  {
    // No vault and no jobs: the panel offers creation and import but no usage link.
    auto* none = Make<BackupVaultPanel>(19);
    EXPECT_EQ(Text(none->TitleLabel()), "Create a new Backup Vault");
    EXPECT_THAT(Text(none->DescriptionLabel()),
                HasSubstr("To create a Backup Vault for this computer, simply create a new Backup Job."));
    EXPECT_THAT(LabelsOf<wxButton>(none), ElementsAre("C&reate", "&Import from file..."));
    EXPECT_EQ(none->usageLink, nullptr);
    TakeScreenshot(none, kArea, "vault-panel-no-vault");
  }
  AddJob("Old vault job", 1);
  // The dialog already exists by now, so the newly served job reaches its working copy only
  // through Reload.
  Dialog().Reload();
  auto* leftover = Make<BackupVaultPanel>(19);
  // A vault job without a vault leaves one action, creating the vault, and no confirmation field.
  EXPECT_THAT(LabelsOf<wxButton>(leftover), ElementsAre("&Create new Backup Vault"));
  EXPECT_EQ(leftover->confirmation, nullptr);
  TakeScreenshot(leftover, kArea, "vault-panel-leftover-jobs");
  Press(leftover, BackupVaultPanel::kIdCreateVault);
  ASSERT_EQ(T().Count("mgr.CreateBackupVault"), 1);
  EXPECT_EQ(T().CallsOf("mgr.CreateBackupVault")[0].Int("bucketID"), Disk()->bucketID.value);

  auto* vault = Make<BackupVaultPanel>(19, Vault());
  EXPECT_EQ(Text(vault->TitleLabel()), "Backup Vault for office");
  // Matched only up to the creation time, whose text depends on time zone and locale.
  EXPECT_THAT(Text(vault->DescriptionLabel()), HasSubstr("Vault ID: 0f1e2d3c4b5a6978 (created "));
  EXPECT_THAT(LabelsOf<wxButton>(vault), ElementsAre("C&reate", "&Import from file...", "&Delete this Backup Vault"));
  ASSERT_NE(vault->removeJobs, nullptr);
  ASSERT_NE(vault->usageLink, nullptr);
  TakeScreenshot(vault, kArea, "vault-panel");
}

TEST_F(JobPanelsTest, VaultDeletionNeedsTheWordAndAFinalYes) {
  // One job of each type, so that the removal at the end can be seen to pick by type. The vault
  // job is added first and is therefore FirstJob().
  AddJob("Vault job", 1);
  AddJob("Simple job", 0);
  // The bucket must name this vault beforehand, so that the cleared GUID after the deletion means
  // something.
  config_->buckets.First()->blockBackupGUID.Set(kVaultGUID);
  ServeConfig();
  auto* panel = Make<BackupVaultPanel>(19, Vault());

  std::string said;
  // The word must match exactly: lower case, a trailing blank and an empty field are each refused
  // with a message.
  for (const char* typed : {"confirm", "CONFIRM ", ""}) {
    panel->confirmation->SetValue(typed);
    wxTEST_DIALOG(Press(panel, BackupVaultPanel::kIdDeleteVault), AnswerMessage(wxID_OK, said));
    EXPECT_THAT(said, StartsWith("Confirmation needed: "));
  }
  panel->confirmation->SetValue("CONFIRM");
  wxTEST_DIALOG(Press(panel, BackupVaultPanel::kIdDeleteVault), AnswerMessage(wxID_CANCEL, said));
  EXPECT_THAT(said, StartsWith("Final Confirmation: "));
  // Cancelling the final question sends nothing and leaves the bucket's GUID in place.
  EXPECT_EQ(T().Count("mgr.DeleteBackupVault"), 0);
  EXPECT_EQ(Disk()->blockBackupGUID.value, kVaultGUID);

  // Job removal is a separate choice, made before the button is pressed. The deletion itself needs
  // only the word and the final OK.
  panel->removeJobs->SetValue(true);
  wxTEST_DIALOG(Press(panel, BackupVaultPanel::kIdDeleteVault), AnswerMessage(wxID_OK));
  ASSERT_EQ(T().Count("mgr.DeleteBackupVault"), 1);
  EXPECT_EQ(T().CallsOf("mgr.DeleteBackupVault")[0].String("backupGUID"), kVaultGUID);
  EXPECT_EQ(Disk()->blockBackupGUID.value, "");
  // Clearing the bucket's GUID changes the configuration, which is sent to the service once.
  EXPECT_EQ(T().Count("mgr.Reconfigure"), 1);
  // Only the vault's jobs are removed.
  auto removed = T().CallsOf("mgr.RemoveBackupJob");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Int("backupJobID"), FirstJob()->backupJobID.value);
}

// ---------------------------------------------------------------------------------
// The job and schedule panels

TEST_F(JobPanelsTest, JobPanelAllowsAndRemoves) {
  AddJob("Daily", 0);
  auto* panel = Make<BackupJobPanel>(12);
  EXPECT_TRUE(panel->allowRun->GetValue());
  panel->allowRun->SetValue(false);
  // Stores into the working copy only. This becomes the pending edit that the removal below must
  // send.
  EXPECT_TRUE(panel->TransferDataFromWindow());
  EXPECT_FALSE(FirstJob()->enabled.value);

  // Remove: pending edits go first, then the removal.
  Press(panel, BackupJobPanel::kIdRemoveJob);
  // Checks that the edits were sent, though not their place among the recorded calls.
  EXPECT_THAT(T().Methods(), Contains("mgr.Reconfigure"));
  auto removed = T().CallsOf("mgr.RemoveBackupJob");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Int("backupJobID"), FirstJob()->backupJobID.value);
  // A failing removal is only logged.
  T().Script("mgr.RemoveBackupJob", ScriptedAnswer::Fault(xAccessDenied, "gone"));
  Press(panel, BackupJobPanel::kIdRemoveJob);
  // The second call was made and failed, and no error dialog is expected here.
  EXPECT_EQ(T().Count("mgr.RemoveBackupJob"), 2);
}

TEST_F(JobPanelsTest, ScheduleRunLimitAndMissedRuns) {
  AddJob("Daily", 0);
  // The limit is kept in minutes but shown in whole hours: 90 / 60 gives 1. Storing it writes 1 *
  // 60 = 60, so the odd half hour is lost even when nothing was edited.
  FirstJob()->maxBackupMin.Set(90);
  auto* panel = Make<BackupSchedulePanel>(13);
  ASSERT_NE(panel->runLimit, nullptr);
  EXPECT_TRUE(panel->runLimit->GetValue());
  EXPECT_EQ(panel->runLimitHours->GetValue(), 1);
  TakeScreenshot(panel, kArea, "schedule-panel");
  EXPECT_TRUE(panel->TransferDataFromWindow());
  EXPECT_EQ(FirstJob()->maxBackupMin.value, 60);

  // 0 means no limit: the box is unticked and the hours field offers 8, which is not stored unless
  // the box is ticked.
  FirstJob()->maxBackupMin.Set(0);
  FirstJob()->schedule.interval.Set(biManual);
  // A new panel is needed because the first one still shows the values it was loaded with.
  panel = Make<BackupSchedulePanel>(13);
  EXPECT_FALSE(panel->runLimit->GetValue());
  EXPECT_EQ(panel->runLimitHours->GetValue(), 8);
  EXPECT_FALSE(panel->missedRunPanel->IsEnabled());
  panel->runLimit->SetValue(true);
  // Picking an interval enables the missed-run part at once.
  panel->schedule->interval->SetSelection(3);
  wxCommandEvent pick(wxEVT_COMBOBOX, panel->schedule->interval->GetId());
  pick.SetEventObject(panel->schedule->interval);
  panel->schedule->interval->GetEventHandler()->ProcessEvent(pick);
  EXPECT_TRUE(panel->missedRunPanel->IsEnabled());
  panel->missedRun->SetSelection(1);
  EXPECT_TRUE(panel->TransferDataFromWindow());
  // The offered 8 hours are now stored as 8 * 60 = 480 minutes.
  EXPECT_EQ(FirstJob()->maxBackupMin.value, 480);
  EXPECT_TRUE(FirstJob()->runMissedAsap.value);
}

TEST_F(JobPanelsTest, VaultJobScheduleHasNoRunLimit) {
  AddJob("Vault", 1);
  // 45 is not a whole number of hours, so a round trip through an hours field would change it.
  // Coming back as 45 shows that the transfer leaves the value alone.
  FirstJob()->maxBackupMin.Set(45);
  auto* panel = Make<BackupSchedulePanel>(13);
  EXPECT_EQ(panel->runLimit, nullptr);
  EXPECT_TRUE(panel->TransferDataFromWindow());
  EXPECT_EQ(FirstJob()->maxBackupMin.value, 45);
}

// ---------------------------------------------------------------------------------
// The options panel

TEST_F(JobPanelsTest, OptionsControlsFollowTheJobTypeAndPlatform) {
  AddJob("Simple", 0);
  auto* simple = Make<BackupOptionsPanel>(14);
  // A simple job has the deletion and versions controls but no upload count or retention. The
  // vault job further down has it the other way round.
  EXPECT_NE(simple->removeDeleted, nullptr);
  EXPECT_NE(simple->versionsPanel, nullptr);
  EXPECT_EQ(simple->uploads, nullptr);
  EXPECT_EQ(simple->retention, nullptr);
  EXPECT_EQ(simple->inUseFiles, nullptr);  // the fake's service runs on platform 2
  TakeScreenshot(simple, kArea, "options-panel-simple");

  // Platform 0 without the backup privilege: built, disabled, relabelled, stored off.
  T().Script("mgr.GetPlatform", ScriptedAnswer::Return(0));
  T().Script("mgr.HasBackupPrivilege", ScriptedAnswer::Return(false));
  // Replaces the simple job in the served configuration. The dialog was already created by the
  // first panel, so the Reload below is needed.
  config_->buckets.First()->backupJobs.Clear();
  AddJob("Vault", 1);
  Dialog().Reload();
  BackupJobConfig* job = FirstJob();
  // -1 stands for no retention limit: the box is unticked and 60 days are offered. Ticking the box
  // without touching the number stores 60.
  job->archiveCleanupConfig.archiveDuration.Set(-1);
  auto* vault = Make<BackupOptionsPanel>(14);
  EXPECT_EQ(vault->removeDeleted, nullptr);
  EXPECT_EQ(vault->versionsPanel, nullptr);
  ASSERT_NE(vault->inUseFiles, nullptr);
  EXPECT_FALSE(vault->inUseFiles->IsEnabled());
  EXPECT_FALSE(vault->inUseFiles->GetValue());
  // GetLabelText returns the label without mnemonic ampersands, unlike GetLabel.
  EXPECT_EQ(vault->inUseFiles->GetLabelText(), "Backup in-use files (must run as administrator)");
  EXPECT_FALSE(vault->retention->GetValue());
  EXPECT_EQ(vault->retentionDays->GetValue(), 60);
  TakeScreenshot(vault, kArea, "options-panel-vault");
  vault->retention->SetValue(true);
  EXPECT_TRUE(vault->TransferDataFromWindow());
  EXPECT_EQ(job->archiveCleanupConfig.archiveDuration.value, 60);
  EXPECT_FALSE(job->useSnapshots.value);

  // A job naming no upload count shows the count its runs take here and stays without
  // one; a count picked in the window is written, 1 included.
  const int automatic = AutomaticUploadCount(kObjectStoreUploadStreams);
  // The count picked below is 1, so the automatic one must be at least 2 for the two cases to
  // differ.
  ASSERT_GE(automatic, 2);
  EXPECT_EQ(vault->uploads->GetValue(), automatic);
  // The panel has been stored once by now. A count left as shown must not turn into a fixed
  // setting.
  EXPECT_FALSE(job->multipleUploads.IsPresent());
  vault->uploads->SetValue(1);
  EXPECT_TRUE(vault->TransferDataFromWindow());
  EXPECT_TRUE(job->multipleUploads.IsPresent());
  EXPECT_EQ(job->multipleUploads.value, 1);
  // Loading again shows the stored 1 and not the automatic count, so a present value wins.
  EXPECT_TRUE(vault->TransferDataToWindow());
  EXPECT_EQ(vault->uploads->GetValue(), 1);
}

TEST_F(JobPanelsTest, OptionsReportingPreviousVersionsAndScripts) {
  AddJob("Simple", 0);
  BackupJobConfig* job = FirstJob();
  // Logs on with summaries off shows as no reporting, so the summaries flag decides. Storing that
  // choice then also clears the logs flag.
  job->reportSummaries.Set(false);
  job->reportLogs.Set(true);
  // 0 means no size limit. The field offers 100 all the same, and an unticked box stores 0 again.
  job->archiveConfig.maxArchiveSize.Set(0);
  job->scriptsEnabled.Set(true);
  job->preBackupScript.Set("/opt/pre.sh");
  auto* panel = Make<BackupOptionsPanel>(14);
  EXPECT_EQ(panel->reporting->GetStringSelection(), "Do not report backup job results");
  EXPECT_FALSE(panel->sizeLimit->GetValue());
  EXPECT_EQ(panel->sizeLimitMB->GetValue(), 100);
  EXPECT_FALSE(panel->versionsPanel->IsEnabled());
  // SetValue selects the radio button without an event. The event sent below is what enables the
  // versions controls.
  panel->customVersions->SetValue(true);
  wxCommandEvent choose(wxEVT_RADIOBUTTON, panel->customVersions->GetId());
  choose.SetEventObject(panel->customVersions);
  panel->customVersions->GetEventHandler()->ProcessEvent(choose);
  EXPECT_TRUE(panel->versionsPanel->IsEnabled());
  EXPECT_TRUE(panel->TransferDataFromWindow());
  EXPECT_FALSE(job->reportSummaries.value);
  EXPECT_FALSE(job->reportLogs.value);
  EXPECT_EQ(job->archiveConfig.maxArchiveSize.value, 0);
  EXPECT_TRUE(job->customArchiveConfig.value);

  // Configure: Cancel stores nothing, OK stores what was typed.
  wxTEST_DIALOG(Press(panel, BackupOptionsPanel::kIdConfigureScripts),
                ExpectModalShot<BackupScriptsDialog>(wxID_CANCEL, kArea, "backup-scripts-from-options",
                                                     [](BackupScriptsDialog& d) { d.preScript->SetValue("x"); }));
  EXPECT_EQ(job->preBackupScript.value, "/opt/pre.sh");
  wxTEST_DIALOG(Press(panel, BackupOptionsPanel::kIdConfigureScripts),
                ExpectModalShot<BackupScriptsDialog>(wxID_OK, kArea, "backup-scripts-ok", [](BackupScriptsDialog& d) {
                  // Only the second script is typed here. It reaches the job as soon as the
                  // scripts dialog closes with OK, before the panel itself is stored.
                  d.postScript->SetValue("/opt/post.sh");
                }));
  EXPECT_EQ(job->postBackupScript.value, "/opt/post.sh");

  // Unchecking the scripts disables Configure at once; the scripts stay.
  Toggle(panel->scriptsEnabled, false);
  EXPECT_FALSE(panel->configureScripts->IsEnabled());
  EXPECT_TRUE(panel->TransferDataFromWindow());
  EXPECT_FALSE(job->scriptsEnabled.value);
  EXPECT_EQ(job->preBackupScript.value, "/opt/pre.sh");

  // No reporting choice: refused with a message.
  panel->reporting->SetSelection(wxNOT_FOUND);
  std::string said;
  // Starts as true, so that the false checked below can only come from the transfer.
  bool stored = true;
  wxTEST_DIALOG(stored = panel->TransferDataFromWindow(), AnswerMessage(wxID_OK, said));
  EXPECT_FALSE(stored);
  // Only the end is compared, because the box's caption comes before the colon.
  EXPECT_THAT(said, EndsWith(": Please make a backup reporting selection."));
}

// ---------------------------------------------------------------------------------
// What to backup

ScriptedAnswer Counts(int files, int64_t bytes) {
  return ScriptedAnswer::Value([files, bytes](KXRMethodResponse& r) {
    r.AddParam("count", files);
    r.AddParam("size", static_cast<long long>(bytes));
  });
}

TEST_F(JobPanelsTest, FoldersAreCountedOneAfterTheOtherAndTotalled) {
  BackupJobConfig* job = AddJob("Docs", 0);
  for (const char* name : {"/srv/a", "/srv/b"}) {
    auto* folder = new BackupDirectoryConfig;
    folder->directoryName.Set(name);
    job->AddBackupDirectory(folder);
  }
  // AddJob served the configuration before the folders were added, so it must be served again
  // before the panel creates the dialog.
  ServeConfig();
  T().Script("bjo.Create", ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", 9); }));
  // Each enumeration is reported as finished at once, so one tick completes one folder.
  T().Script("bjo.BackupEnumerationActive", ScriptedAnswer::Return(false));
  T().Script("bjo.GetEnumerationCounts", Counts(3, int64_t(2) << 20));
  auto* panel = Make<WhatToBackupPanel>(15);
  ASSERT_EQ(panel->folders->GetItemCount(), 2);
  EXPECT_EQ(panel->folders->GetItemText(0), "/srv/a");
  EXPECT_TRUE(panel->timer.IsRunning());
  // Loading the panel starts the count of the first folder only.
  EXPECT_EQ(T().Count("bjo.StartBackupEnumeration"), 1);

  wxTimerEvent tick(panel->timer);
  // This tick reads the first folder's result and starts the second. The total stays empty while a
  // folder is still uncounted.
  panel->OnSizeTimer(tick);
  EXPECT_EQ(panel->folders->GetItemText(0, 1), "3");
  EXPECT_EQ(panel->folders->GetItemText(0, 2), "2 MB");
  EXPECT_EQ(T().Count("bjo.StartBackupEnumeration"), 2);
  EXPECT_EQ(panel->total->GetLabel(), "");
  T().Script("bjo.GetEnumerationCounts", Counts(5, int64_t(1) << 20));
  panel->OnSizeTimer(tick);
  // The sum over both folders: 3 + 5 = 8 files and 2 + 1 = 3 MB. With nothing left to count, the
  // timer stops.
  EXPECT_EQ(panel->total->GetLabel(), "Total Backup Size: 8 files (3 MB)");
  EXPECT_FALSE(panel->timer.IsRunning());
  EXPECT_GE(T().Count("bjo.CancelBackupEnumeration"), 1);
  TakeScreenshot(panel, kArea, "what-to-backup-panel");

  // Removing the selected folder needs no question and restarts the counting.
  panel->folders->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  Press(panel, WhatToBackupPanel::kIdRemoveFolder);
  ASSERT_EQ(panel->folders->GetItemCount(), 1);
  EXPECT_EQ(panel->folders->GetItemText(0), "/srv/b");
  EXPECT_EQ(FirstJob()->backupDirectories.Count(), 1);
  // The mark on the list itself shows that a removal counts as a change, although no remaining
  // folder was edited.
  EXPECT_TRUE(FirstJob()->backupDirectories.modified);
  // The old total included the removed folder, so it is cleared until the new count is complete.
  EXPECT_EQ(panel->total->GetLabel(), "");
  panel->folders->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  Press(panel, WhatToBackupPanel::kIdRemoveFolder);
  EXPECT_EQ(panel->folders->GetItemCount(), 0);
  // With no folder left there is nothing to count, so the timer must not keep running.
  EXPECT_FALSE(panel->timer.IsRunning());
}

}  // namespace
