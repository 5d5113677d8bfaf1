/*
 * Carries out the main window's commands: BindCommands ties menu, tool, button and search-result
 * events to the handlers, and OnTarget serves the per-disk menus. Calls to the service go through
 * Manager() inside a Guard, which turns an exception into a report. The window, and this object
 * with it, can go while a modal loop runs; the shared alive_ flag, frame_ set to null and the
 * counter of destroyed windows let the code after the loop notice that. A backup search is a round
 * trip: StartSearch sends an event type to the service, OnBackupFileList receives the lists, and
 * OnSearchResult shows them.
 */
#include "monitor/main/MainCommands.h"

#include <unistd.h>
#include <wx/app.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "link/manager/KDManagerProxy.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/main/BackupCleanupDialog.h"
#include "monitor/main/BackupPreviewDialog.h"
#include "monitor/main/CommandReports.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/main/MainCommandRules.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/ui/AddModifyAmazonAccountDialog.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/OpenModals.h"

// Both values also travel to the service as plain numbers: StartSearch passes one along, and
// OnBackupFileList accepts a result only if one of the two comes back with it.
wxDEFINE_EVENT(EVT_BACKUP_CLEANUP_FILES, wxCommandEvent);
wxDEFINE_EVENT(EVT_BACKUP_PREVIEW_FILES, wxCommandEvent);

namespace {

// CanClose asks about running background operations only when the host has this role.
constexpr int kRoleStandalone = 3;
constexpr int kClearResult = wxID_CLEAR;  // 5034: the prompt's "clear configuration"
// The configuration dialog ends with this or the next value to ask for the setup wizard or for a
// quit; ShowConfigureDialog acts on them once the dialog is over.
constexpr int kSetupResult = wxID_SETUP;  // 5110
constexpr int kExitResult = wxID_EXIT;    // 5006

constexpr char kBusyCaption[] = "Backup in progress";
constexpr char kPreviewBusy[] =
    "A backup is currently in progress. Please wait until it finishes or cancel it before running Backup Preview";
constexpr char kCleanupBusy[] =
    "A backup is currently in progress. Please wait until it finishes or cancel it before running Backup Cleanup";

// Main windows destroyed so far in the process; a change across a modal loop means the
// window went while the loop ran.
std::atomic<int> destroyedMainWindows{0};

// A backup search result on its way from the service's event to the window's handler.
struct SearchRecord {
  // The record owns both lists, so they are freed with it even when the event is never handled.
  // Either may be null.
  std::unique_ptr<BackupThreadSearchData> searchData;
  std::unique_ptr<DeletedFileList> deletedFiles;
  int bucketID = 0;
  int backupJobID = 0;
};

// Carries the record through the event queue. Clone needs a copyable event and the record's
// unique_ptrs cannot be copied, so the event holds a shared_ptr: a clone refers to the same lists
// as its original.
class SearchResultEvent : public wxCommandEvent {
 public:
  SearchResultEvent(wxEventType type, int id, std::shared_ptr<SearchRecord> record)
      : wxCommandEvent(type, id), record(std::move(record)) {}
  wxEvent* Clone() const override { return new SearchResultEvent(*this); }
  std::shared_ptr<SearchRecord> record;
};

// Runs a command body; a KDException goes to the report the command's row names.
template <class Body, class Report>
void Guard(Body body, Report report) {
  // Only KDException is caught; anything else passes on to the caller. A return inside a body
  // leaves just the body, so code that follows the Guard call still runs.
  try {
    body();
  } catch (KDException& e) {
    report(e);
  }
}

}  // namespace

// Fills the openURL, openPath and exitProcess seams when they are empty, so these can be called
// without a test. The other seams may stay empty and are tested where they are used. Binding comes
// last, because it copies alive_ into the handlers.
MainCommands::MainCommands(KDMFrame& frame, IMainCommandHost& host, MainCommandSeams seams)
    : frame_(&frame), host_(host), seams_(std::move(seams)), alive_(std::make_shared<bool>(true)) {
  if (!seams_.openURL) seams_.openURL = [](const std::string& url) { return wxLaunchDefaultBrowser(url); };
  if (!seams_.openPath)
    seams_.openPath = [](const std::string& path) { return wxLaunchDefaultApplication(wxString::FromUTF8(path)); };
  if (!seams_.exitProcess) seams_.exitProcess = [](int status) { std::exit(status); };
  BindCommands();
}

// The bound handlers stay on the window after this object has gone; they share the flag and do
// nothing once it is false. The command handler captures only a bare pointer and has no such test,
// so it must be taken off the window here. A null frame_ means the window went first.
MainCommands::~MainCommands() {
  *alive_ = false;
  if (frame_) frame_->SetCommandHandler({});
}

// Fetches the proxy from the window on each call. After a dialog, call it again: if the window
// went meanwhile, this throws xManagerNotAvailable, and the surrounding Guard gets an exception
// instead of the code using a dead window.
KDManagerProxy& MainCommands::Manager() {
  if (!frame_) KD_THROW(xManagerNotAvailable, "The main window is gone.");
  return frame_->GetManager();
}

// ---- modal dialogs and closing

int MainCommands::RunModal(wxDialog* dialog, const std::function<int()>& run) {
  // Once closing has begun no further dialog starts, and callers see the same result as for a
  // cancelled one.
  if (exiting_) return wxID_CANCEL;
  // This object may go with the window inside the loop: only copies are used after it
  // until it is known to live.
  const std::shared_ptr<bool> alive = alive_;
  KDMConfiguration* settings = host_.Settings();
  const std::function<void(int)> exitProcess = seams_.exitProcess;
  // The count is compared instead of frame_, since frame_ belongs to an object that may itself be
  // gone when the loop returns.
  const int destroyedBefore = destroyedMainWindows.load();
  currentModalDialog_ = dialog;
  const int result = run();
  // Handles what was queued during the loop before the checks below, so a window destroyed by one
  // of those events is counted as well.
  if (wxTheApp) wxTheApp->ProcessPendingEvents();
  if (destroyedMainWindows.load() != destroyedBefore) {
    // The window went while the loop ran; nothing is left to return to. The settings
    // (the window's last geometry among them) are written before the process ends.
    if (settings) settings->Save(kMonitorSettingsFileName);
    // The default seam ends the process here. With a seam that returns, the caller gets a cancel.
    exitProcess(1);
    return wxID_CANCEL;
  }
  // The object went but no main window did: the result is a local and can be returned, while
  // members must not be touched any more.
  if (!*alive) return result;
  currentModalDialog_ = nullptr;
  // CanClose agreed to close while this loop was running. The quit is requested again now that the
  // dialog's loop has ended.
  if (exiting_) host_.RequestQuit(true);
  return result;
}

int MainCommands::ShowModalDialog(wxDialog& dialog) {
  return RunModal(&dialog, [&dialog] { return dialog.ShowModal(); });
}

int MainCommands::ShowMessage(const std::string& text, const std::string& caption, long style) {
  // Tested before the box is built, although RunModal tests it too. A question asked during
  // closing thus counts as declined, since callers go on only for wxID_OK or wxID_YES.
  if (exiting_) return wxID_CANCEL;
  wxMessageDialog box(frame_, wxString::FromUTF8(text), wxString::FromUTF8(caption), style);
  return ShowModalDialog(box);
}

void MainCommands::EndModalOnExit() {
  // Every open dialog, the innermost first: ending an outer one while a dialog it opened
  // still runs would end the inner loop in its place and leave the outer loop running
  // with its dialog hidden, a monitor nobody can quit.
  if (currentModalDialog_) open_modals::EndAll();
  currentModalDialog_ = nullptr;
}

// Tells whether the window may close and, if so, starts the closing. The question appears only
// without force, in the standalone role and with background operations active; any answer but OK
// leaves everything as it was.
bool MainCommands::CanClose(bool force) {
  // A repeated request, such as the one RunModal makes after its loop, is granted without asking
  // again.
  if (exiting_) return true;
  if (frame_ && frame_->Status().BackgroundActive() && !force && host_.Role() == kRoleStandalone) {
    const int answer = ShowMessage(
        "There are some background operations still in progress. Are you sure you want to exit Kestrel Disk Server "
        "Edition?\n\nNote: If you exit now, the operations will be restarted the next time you run Kestrel Disk "
        "Server Edition.",
        "Warning! Background operations in progress", wxOK | wxCANCEL);
    if (answer != wxID_OK) return false;
  }
  // Set before the dialogs are ended: code that resumes after one of them then finds the flag and
  // cannot open the next dialog.
  exiting_ = true;
  EndModalOnExit();
  return true;
}

// ---- binding

void MainCommands::BindCommands() {
  KDMFrame& f = *frame_;
  const std::shared_ptr<bool> alive = alive_;
  // Binds a command event so that its handler runs only while this object lives. The flag is
  // captured by value, as a shared_ptr, and so remains readable after the destructor.
  auto on = [&f, alive](const wxEventTypeTag<wxCommandEvent>& type, int id,
                        std::function<void(wxCommandEvent&)> handler) {
    f.Bind(
        type,
        [alive, handler](wxCommandEvent& event) {
          if (*alive) handler(event);
        },
        id);
  };
  auto menu = [&](int id, std::function<void()> handler) {
    on(wxEVT_MENU, id, [handler](wxCommandEvent&) { handler(); });
  };
  f.Bind(wxEVT_DESTROY, [this, alive, window = &f](wxWindowDestroyEvent& event) {
    // Skipping lets other handlers of the destruction run too.
    event.Skip();
    // Destroy events are command events and travel up to parent windows, so those of child windows
    // arrive here as well and must not count as the end of the main window.
    if (event.GetEventObject() != window) return;
    // Counted even when this object is already gone, because a RunModal still on the stack depends
    // on the number.
    destroyedMainWindows++;
    if (*alive) frame_ = nullptr;
  });
  // Captures this without the alive test, which is why the destructor resets the handler.
  f.SetCommandHandler([this](const MenuTarget& target) { OnTarget(target); });

  menu(main_ids::kConfigure, [this] { ShowConfigureDialog(1, 0, 0); });
  menu(main_ids::kBackupHistory, [this] {
    if (frame_) frame_->FailureSeen();
    Guard(
        [&] {
          // Used when the host has no settings. It is static so that the reference given to the
          // viewer stays valid after this handler returns.
          static KDMConfiguration unkept;
          KDMConfiguration* settings = host_.Settings();
          OpenLogViewer(frame_, Manager(), settings ? *settings : unkept);
        },
        [](KDException& e) { ReportStandard(e, "Error viewing logs", __FILE__, __LINE__); });
  });
  menu(main_ids::kOnlineManual, [this] { OpenURL(HelpPageURL("servermanual").c_str()); });
  menu(main_ids::kAccountActivity, [this] { OpenURL(HelpPageURL("3").c_str()); });
  menu(main_ids::kConsistencyCheck, [this] { OnConsistencyCheck(); });
  menu(main_ids::kViewDebugLog, [this] { host_.SyncDebugControls(); });
  menu(main_ids::kCheckForUpdates, [this] { host_.CheckForUpdates(); });
  menu(main_ids::kAbout, [this] { OnAbout(); });
  menu(wxID_EXIT, [this] { host_.RequestQuit(false); });
  menu(main_ids::kToolStartStop, [this] { OnStartStop(); });
  menu(main_ids::kToolEnableDisable, [this] { OnEnableDisable(); });
  menu(main_ids::kToolRestore, [this] { OnRestoreTool(); });
  menu(main_ids::kToolChangeServer, [this] { host_.ChangeServer(); });
  menu(main_ids::kToolConfigure, [this] {
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
    ShowConfigureDialog(1, 0, 0);
    // The object may be gone after the dialog, so this line uses nothing but the global
    // application pointer.
    if (wxTheApp) wxTheApp->ProcessPendingEvents();
  });
  // Bound directly, because the helper above takes only event types that carry a wxCommandEvent.
  f.Bind(
      wxEVT_HYPERLINK,
      [this, alive](wxHyperlinkEvent&) {
        if (*alive) OnOfflineLink();
      },
      main_ids::kOfflineLink);
  on(wxEVT_BUTTON, main_ids::kCancelOperation, [this](wxCommandEvent& event) { OnCancelOperation(event); });
  // The id matches the one OnBackupFileList gives its events; the flag tells the shared handler
  // whether the result is for a cleanup or a preview.
  on(EVT_BACKUP_CLEANUP_FILES, main_ids::kFrame, [this](wxCommandEvent& event) { OnSearchResult(event, true); });
  on(EVT_BACKUP_PREVIEW_FILES, main_ids::kFrame, [this](wxCommandEvent& event) { OnSearchResult(event, false); });
}

void MainCommands::OpenURL(const std::string& url) {
  // A failure is only logged; the user sees no message.
  if (!seams_.openURL(url)) KD_LOG(2, "Unable to open %s\n", url.c_str());
}

// ---- static commands

void MainCommands::OnStartStop() {
  // One tool for both directions: a running backup means stop. Otherwise the number of jobs
  // decides: none opens the configuration, exactly one starts at once, and two or more bring up a
  // menu to choose from.
  Guard(
      [&] {
        if (!frame_) return;
        if (frame_->Operations().BackupRunning()) {
          // StopAllBackups has its own Guard and requests fast polling itself, hence the early
          // return.
          StopAllBackups();
          return;
        }
        GlobalConfig* config = frame_->Configuration();
        if (!config) return;
        const BackupJobCount jobs = CountBackupJobs(*config);
        if (jobs.count == 0) {
          ShowConfigureDialog(19, 0, 0);
        } else if (jobs.count == 1) {
          // With a count of 1, the last job counted is the only one, so its ids can be used
          // directly.
          Manager().RunBackup(jobs.bucketID, jobs.backupJobID);
        } else {
          PopupAtMouse(frame_->StartBackupPopup());
        }
        host_.RequestFastPolling();
      },
      [](KDException& e) { ReportStandard(e, "Error starting backup", __FILE__, __LINE__); });
}

void MainCommands::OnEnableDisable() {
  Guard(
      [&] {
        GlobalConfig* config = frame_ ? frame_->Configuration() : nullptr;
        if (!config) return;
        // Without jobs there is nothing to switch, so the configuration is opened instead, and the
        // password is left to ShowConfigureDialog.
        if (CountBackupJobs(*config).count == 0) {
          ShowConfigureDialog(11, 0, 0);
          return;
        }
        // The change is saved: the configure password comes first where the service asks it.
        if (!PassConfigurePassword()) return;
        KDManagerProxy& manager = Manager();
        // Read after the password prompt, so the switch reverses the state as it is now and not as
        // it was when the tool was clicked.
        const bool enabled = manager.IsAllBackupsEnabled();
        manager.EnableAllBackups(!enabled);
        manager.SaveConfigAllowing(2);
        // Queued instead of called, so the toolbar is rebuilt after this handler has returned and
        // not in the middle of its own tool's event. The window may have gone by now, hence the
        // test.
        if (frame_) wxQueueEvent(frame_, new wxCommandEvent(EVT_REBUILD_TOOLBAR, main_ids::kFrame));
        host_.RequestFastPolling();
      },
      [](KDException& e) { ReportStandard(e, "Error disabling backups", __FILE__, __LINE__); });
}

void MainCommands::OnRestoreTool() {
  GlobalConfig* config = frame_ ? frame_->Configuration() : nullptr;
  if (!config) return;
  // A single disk needs no choice, and First() cannot be null with a count of 1. Several disks
  // bring up a menu; with none, only the polling request remains.
  if (config->buckets.Count() == 1) {
    Guard([&] { OnRestore(config->buckets.First()->bucketID.value); },
          [](KDException& e) { ReportLogOnly(e, "Error", 2, __FILE__, __LINE__); });
  } else if (config->buckets.Count() > 1) {
    PopupAtMouse(frame_->StartRestorePopup());
  }
  host_.RequestFastPolling();
}

void MainCommands::OnConsistencyCheck() {
  GlobalConfig* config = frame_ ? frame_->Configuration() : nullptr;
  if (!config || !config->buckets.First()) return;
  // The check reads every object of every disk and holds up their other work meanwhile:
  // it starts only when the user says so.
  if (ShowMessage("This will check every online disk for damaged or missing objects. The check reads every object "
                  "of each disk and may take a long time; other work on the disks waits until it is done.\nDo you "
                  "want to start it now?",
                  "Check Online Disk Consistency", wxYES_NO | wxCENTRE | wxICON_QUESTION) != wxID_YES)
    return;
  for (const BucketConfig* bucket = config->buckets.First(); bucket; bucket = config->buckets.Next(bucket)) {
    // Each disk has its own Guard: if the check cannot be started on one, that is logged and the
    // loop goes on to the next.
    Guard([&] { Manager().RunConsistencyCheck(bucket->bucketID.value); },
          [](KDException& e) { ReportLogOnly(e, "Error", 2, __FILE__, __LINE__); });
  }
  host_.RequestFastPolling();
}

void MainCommands::OnOfflineLink() {
  // Declared outside the Guard so that a window built before an exception can still be destroyed
  // afterwards.
  KDMDebugDialog* window = nullptr;
  Guard(
      [&] {
        window = new KDMDebugDialog(frame_, wxID_ANY, "Offline Mode", wxDefaultPosition, wxDefaultSize,
                                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
        window->destroyOnClose = true;
        window->textCtrl->SetValue(
            "Kestrel Disk Server Edition is in offline mode due to failure to connect to the Internet.\nCheck your "
            "Internet connection and ensure that Kestrel Disk Server Edition is not being blocked by a firewall or "
            "proxy.\nWhen your Internet connection is restored, Kestrel Disk Server Edition will reconnect "
            "automatically within 60 seconds.\n\n");
        // May be null when no failure is recorded; the window then shows the general text alone.
        std::unique_ptr<KDException> last = Manager().CopyLastOnlineException();
        if (last)
          window->textCtrl->AppendText(
              wxString::FromUTF8(FormatExceptionReport(0, last.get(), "Failed to connect to the Internet").c_str()));
        window->Show();
        // The window is modeless and remains open after this method, so the pointer is cleared to
        // keep the clean-up below from destroying it.
        window = nullptr;
      },
      [](KDException& e) { ReportLogOnly(e, "Error", 2, __FILE__, __LINE__); });
  if (window) window->Destroy();
}

void MainCommands::OnCancelOperation(wxCommandEvent& event) {
  auto* button = dynamic_cast<wxWindow*>(event.GetEventObject());
  if (!button) return;
  int bucketID = 0, operationID = 0;
  // The button's name carries the target as two numbers: "12 345" means disk 12, operation 345. A
  // name with fewer than two numbers is ignored.
  if (std::sscanf(button->GetName().utf8_string().c_str(), "%d %d", &bucketID, &operationID) != 2) return;
  if (operationID == 0) return;
  Guard(
      [&] {
        Manager().CancelActiveOperation(bucketID, operationID);
        host_.RequestFastPolling();
      },
      [](KDException& e) {
        // The window going away during the command is no error worth a log line.
        if (e.code != xManagerNotAvailable) ReportLogOnly(e, "Error", 2, __FILE__, __LINE__);
      });
}

void MainCommands::OnAbout() {
  wxDialog dialog(frame_, wxID_ANY, "About Kestrel Disk Server Edition", wxDefaultPosition,
                  wxWindow::FromDIP(wxSize(300, 320), frame_), wxDEFAULT_DIALOG_STYLE, "dialogBox");
  ShowAboutBox(&dialog);
  ShowModalDialog(dialog);
}

void MainCommands::PopupAtMouse(wxMenu* menu) {
  // Without a position, PopupMenu opens the menu at the mouse pointer.
  if (menu && frame_) frame_->PopupMenu(menu);
}

// ---- commands of the per-disk menus, pop-ups and pending panels

void MainCommands::OnTarget(const MenuTarget& t) {
  const int b = t.bucketID;
  const int j = t.backupJobID;
  // This and the next helper build the report for a Guard. They keep only the pointer to the
  // sentence, so pass string literals. The reported line is the one in the helper, the same for
  // every command that uses it; the sentence tells the commands apart.
  auto standard = [](const char* sentence) {
    return [sentence](KDException& e) { ReportStandard(e, sentence, __FILE__, __LINE__); };
  };
  auto logOnly = [](const char* sentence, int level) {
    return [sentence, level](KDException& e) { ReportLogOnly(e, sentence, level, __FILE__, __LINE__); };
  };
  // There is no default: a command without a case does nothing.
  switch (t.command) {
    case MainCommand::kStartBackup:
      Guard(
          [&] {
            Manager().RunBackup(b, j);
            host_.RequestFastPolling();
          },
          standard("Unable to start backup"));
      break;
    case MainCommand::kBackupPreview:
      StartSearch(t, false);
      break;
    case MainCommand::kSimpleCleanup:
      StartSearch(t, true);
      break;
    case MainCommand::kCancelBackup:
      Guard(
          [&] {
            // A job id of 0 names no single job and stops the backups of every disk, not just
            // those of this one. Failures there are reported by StopAllBackups itself, with its
            // own sentence.
            if (j != 0)
              Manager().CancelBackupRestore(b, j);
            else
              StopAllBackups();
            host_.RequestFastPolling();
          },
          standard("Unable to cancel backup"));
      break;
    case MainCommand::kConfigureBackups:
      ShowConfigureDialog(19, b, 0);
      break;
    case MainCommand::kRestore:
      Guard([&] { OnRestore(b); }, logOnly("Error", 2));
      break;
    case MainCommand::kVaultCleanup:
      Guard(
          [&] {
            // The clean-up is scheduled only after OK. Manager() is called after the box has
            // closed, so a window lost meanwhile gives an exception.
            if (ShowMessage(
                    "Kestrel Disk Server Edition automatically checks for expired data and removes it from your "
                    "backup vault once a week.\n\nWould you like to schedule an immediate cleanup?",
                    "Backup Vault Cleanup", wxOK | wxCANCEL | wxICON_QUESTION) == wxID_OK)
              Manager().StartBackupGarbageCollection(b);
          },
          standard("Error running backup cleanup"));
      break;
    case MainCommand::kVaultOptimization:
      Guard(
          [&] {
            if (ShowMessage(
                    "Kestrel Disk Server Edition will cleanup and optimize your backup vault to make it more "
                    "efficient. This can reduce the time it takes to run a backup job.\n\nPlease note that large "
                    "backup vaults can take a long time to optimize, and your entire backup database may need to "
                    "be reuploaded.\n\nAre you sure?",
                    "Backup Vault Optimization", wxOK | wxCANCEL | wxICON_QUESTION) == wxID_OK)
              Manager().StartBackupOptimization(b);
          },
          standard("Error running backup cleanup"));
      break;
    case MainCommand::kOpenWebInterface:
      Guard(
          [&] {
            // The address comes from the service and is checked before it reaches the browser; an
            // empty or refused one throws, and the command ends with a log entry.
            const CStr url = WebInterfaceURL(Manager().GetWebAccessURLByBucketID(b).c_str(), b);
            OpenURL(url.c_str());
          },
          logOnly("Unable to get web access URL.", 3));
      break;
    case MainCommand::kShowNetworkDrive:
      Guard([&] { ShowNetworkDrive(b); }, standard("Error opening network drive"));
      break;
    case MainCommand::kReconnectNetworkDrive:
      Guard([&] { Manager().RemapDrive(b); },
            [](KDException& e) { ReportDialogAlways(e, "Error remapping network drive", __FILE__, __LINE__); });
      break;
    case MainCommand::kExpireCache:
      // This command and the next act at once; of the three that call ExpireClearCache, only the
      // removal of cached files asks first.
      Guard([&] { Manager().ExpireClearCache(b, 0, false); }, logOnly("Error", 2));
      break;
    case MainCommand::kRemoveCachedDirectories:
      Guard([&] { Manager().ExpireClearCache(b, 1, true); }, logOnly("Error", 2));
      break;
    case MainCommand::kRemoveCachedFiles:
      Guard(
          [&] {
            if (ShowMessage(
                    "This will remove all locally cached copies of your Kestrel Disk Server Edition files. Your "
                    "files will still be available from the remote storage.\nAre you sure you want to continue?",
                    "Remove cached files confirmation", wxYES_NO | wxCENTRE) == wxID_YES)
              Manager().ExpireClearCache(b, 2, true);
          },
          logOnly("Error", 2));
      break;
    case MainCommand::kCancelAll:
      Guard(
          [&] {
            if (ShowMessage(
                    "This will cancel all background upload, move, delete, and rename operations.\nAny data that "
                    "has not been uploaded will be deleted from the cache.\nAre you sure you want to continue?",
                    "Cancel background operations confirmation", wxYES_NO | wxCENTRE) != wxID_YES)
              return;
            KDManagerProxy& manager = Manager();
            // Queued operations go first: in the other order, one of them could start after the
            // active ones had been cancelled.
            manager.CancelQueuedOperations(b);
            manager.CancelActiveOperation(b, -1);
            host_.RequestFastPolling();
          },
          standard("Error cancelling"));
      break;
  }
}

void MainCommands::StartSearch(const MenuTarget& t, bool cleanup) {
  Guard(
      [&] {
        // The event type is sent along as a number and comes back in OnBackupFileList, where it
        // selects the handler for the result.
        const int notify = cleanup ? EVT_BACKUP_CLEANUP_FILES : EVT_BACKUP_PREVIEW_FILES;
        // True means only that the search was accepted; its result arrives later. False is
        // answered with the message that a backup is in progress.
        if (Manager().StartBackupSearch(t.bucketID, t.backupJobID, notify))
          host_.RequestFastPolling();
        else
          ShowMessage(cleanup ? kCleanupBusy : kPreviewBusy, kBusyCaption, wxOK | wxICON_INFORMATION | wxCENTRE);
      },
      [cleanup](KDException& e) {
        ReportStandard(e, cleanup ? "Error running backup cleanup" : "Error starting backup preview", __FILE__,
                       __LINE__);
      });
}

// Throws on an unknown disk or a refused folder value; the Guard in OnTarget reports it. Cases the
// user can remedy, an absent folder or no file manager, get a message here instead.
void MainCommands::ShowNetworkDrive(int bucketID) {
  GlobalConfig* config = frame_ ? frame_->Configuration() : nullptr;
  const BucketConfig* bucket = config ? config->FindBucket(bucketID) : nullptr;
  KD_ASSERT_TEXT(bucket != nullptr, "bucketConfig != NULL");
  // The platform is the one the manager reports, and it selects both the stored value and the way
  // it is read: on platform 1 the value "Data" becomes "/Volumes/Data".
  const int platform = Manager().GetPlatform();
  const CStr folder = NetworkDriveFolder(bucket->networkDrive.GetPlatformValue(platform).c_str(), platform);
  // The mount is on the service's computer: only a service on this one has it here.
  if (!host_.LocalRoad()) KD_THROW(xNotSupported, "The network drive is on the service's computer: %s", folder.c_str());
  // Whatever stops the folder from showing is told: nothing else would show.
  if (access(folder.c_str(), F_OK) != 0) {
    ShowMessage(CStr::Format("The network drive %s is not mounted on this computer. Choose \"Reconnect Network "
                             "Drive\" in the disk's menu to mount it again.",
                             folder.c_str())
                    .c_str(),
                "Show Network Drive", wxOK | wxICON_INFORMATION | wxCENTRE);
    return;
  }
  if (!seams_.openPath(folder.c_str())) {
    KD_LOG(2, "Unable to open %s\n", folder.c_str());
    ShowMessage(CStr::Format("No file manager opened the network drive %s. Open that folder in a file manager of "
                             "your choice.",
                             folder.c_str())
                    .c_str(),
                "Show Network Drive", wxOK | wxICON_INFORMATION | wxCENTRE);
  }
}

void MainCommands::StopAllBackups() {
  Guard(
      [&] {
        GlobalConfig* config = frame_ ? frame_->Configuration() : nullptr;
        if (!config) return;
        for (const BucketConfig* bucket = config->buckets.First(); bucket; bucket = config->buckets.Next(bucket)) {
          const int b = bucket->bucketID.value;
          // May be null; the disk is then passed over.
          std::unique_ptr<OperationReport> report = Manager().GetActiveOperationReport(b);
          // Operations of other types keep running. One Guard spans the whole loop, so an
          // exception at one disk ends the loop and is reported once.
          for (const OperationReportEntry* e = report ? report->First() : nullptr; e; e = report->Next(e))
            if (StopsWithAllBackups(e->opType)) Manager().CancelActiveOperation(b, e->operationID);
        }
        host_.RequestFastPolling();
      },
      [](KDException& e) { ReportStandard(e, "Error stopping backups", __FILE__, __LINE__); });
}

// Returns true when the caller may go on: no password is demanded, none is set, or the right one
// was typed. An exception from the service passes through to the caller's Guard.
bool MainCommands::PassConfigurePassword() {
  const GlobalConfig* config = frame_ ? frame_->Configuration() : nullptr;
  if (!config) return false;
  if (!(config->securityFlags.value & kSecurityConfigurePassword) || config->loginAccount.password.value.IsEmpty())
    return true;
  // The service compares the password and remembers that this session passed.
  for (;;) {
    std::string typed;
    int result;
    // The seam replaces the prompt and returns the same result codes, with the text in typed.
    if (seams_.askConfigurePassword) {
      result = seams_.askConfigurePassword(frame_, typed);
    } else {
      PasswordPromptDialog prompt(frame_, wxID_ANY, "Password required to configure", wxDefaultPosition,
                                  wxWindow::FromDIP(wxSize(430, 250), frame_), wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                  true);
      result = ShowModalDialog(prompt);
      typed = prompt.GetPassword().c_str();
    }
    if (result == kClearResult) {
      host_.ClearConfigurationAndRunSetup();
      // The command that asked is dropped, because the configuration it was meant for is being
      // cleared.
      return false;
    }
    // Also ends the loop during closing: RunModal then returns wxID_CANCEL without showing the
    // prompt, so a wrong password cannot keep it going.
    if (result != wxID_OK) return false;
    if (Manager().CheckConfigurePassword(typed.c_str())) return true;
    ShowMessage("Sorry, that password is incorrect.  Please try again.", "Incorrect password",
                wxOK | wxICON_ERROR | wxCENTRE);
  }
}

void MainCommands::ShowConfigureDialog(int panelKind, int bucketID, int backupJobID) {
  // Only one configuration dialog at a time; a second request is silently ignored, as is one made
  // before a configuration is there.
  if (configureOpen_ || !frame_ || !frame_->Configuration()) return;
  Guard(
      [&] {
        if (!PassConfigurePassword()) return;
        configureOpen_ = true;
        const std::shared_ptr<bool> alive = alive_;
        int result = wxID_CANCEL;
        try {
          result = seams_.configureDialog ? seams_.configureDialog(Manager(), panelKind, bucketID, backupJobID)
                                          : RunConfigureDialog(panelKind, bucketID);
        } catch (...) {
          // Without this, an exception would leave the flag set and no later request could open
          // the dialog. It is thrown on so that the Guard reports it.
          if (*alive) configureOpen_ = false;
          throw;
        }
        // The object went during the dialog, so neither the flag nor the host may be used.
        if (!*alive) return;
        configureOpen_ = false;
        // Follows the clearing of the flag, so the dialog no longer counts as open when the wizard
        // or the quit begins.
        if (result == kSetupResult) host_.RunSetupWizard();
        if (result == kExitResult) host_.RequestQuit(true);
      },
      [](KDException& e) { ReportStandard(e, "Error while opening configuration dialog", __FILE__, __LINE__); });
}

int MainCommands::RunConfigureDialog(int panelKind, int bucketID) {
  KDMConfigureDialog dialog(frame_, wxID_ANY, "Kestrel Disk Server Edition Configuration", wxDefaultPosition,
                            wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialogBox");
  ConfigureDialogHost host;
  host.settings = host_.Settings();
  host.resetConfiguration = [this] { return host_.ResetConfiguration(); };
  host.accountDialog = [](wxWindow* parent, KDManagerProxy& manager, ConfigAmazonAccount* account,
                          std::unique_ptr<ConfigAmazonAccount>& added) {
    // Runs its loop directly and not through RunModal, which would set currentModalDialog_ to null
    // at its end while the configuration dialog is still open.
    AddModifyAmazonAccountDialog accountDialog(parent, account, &manager);
    const int result = accountDialog.ShowModal();
    // A null account means that a new one is being added, and only then is the result handed to
    // the caller, whose unique_ptr takes it over. Editing an existing account leaves added
    // untouched.
    if (result == wxID_OK && !account) added.reset(accountDialog.GetAccount());
    return result;
  };
  host.requestFastPolling = [this] { host_.RequestFastPolling(); };
  dialog.Create(Manager(), std::move(host));
  dialog.SelectItem(panelKind, bucketID, 0);
  // OK has applied the working copy already; a failure to apply kept the dialog open.
  const std::shared_ptr<bool> alive = alive_;
  // Points to a local object, and only for as long as its loop runs; ConfigurationChanged uses it
  // to reach the open dialog.
  configureDialog_ = &dialog;
  const int result = ShowModalDialog(dialog);
  if (*alive) configureDialog_ = nullptr;
  return result;
}

void MainCommands::ConfigurationChanged(const GlobalConfig* configuration) {
  // With no configuration dialog open there is nothing to bring up to date.
  if (configureDialog_) configureDialog_->Reload(configuration);
}

void MainCommands::OnRestore(int bucketID) {
  // Both callers wrap this in a Guard that only logs, so exceptions may leave freely.
  KDManagerProxy& manager = Manager();
  if (seams_.restoreDialogs) {
    seams_.restoreDialogs(manager, bucketID);  // lists the vaults and the root itself
    return;
  }
  const std::vector<BackupVaultInfo> vaults = manager.GetBackupVaultList(bucketID);
  const std::unique_ptr<DirectoryList> root = manager.GetDirectoryListing(bucketID, "");
}

// ---- backup search results

void MainCommands::OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                    int backupJobID, int notifyParam) {
  // Takes ownership of both raw pointers before any test, so the early return below frees them
  // too.
  auto record = std::make_shared<SearchRecord>();
  record->searchData.reset(searchData);
  record->deletedFiles.reset(deletedFiles);
  record->bucketID = bucketID;
  record->backupJobID = backupJobID;
  // The result is dropped when the window has gone or when the number is not one of the two event
  // types StartSearch sends.
  if (!frame_ || (notifyParam != EVT_BACKUP_CLEANUP_FILES && notifyParam != EVT_BACKUP_PREVIEW_FILES)) return;
  // Queueing hands the event to the window's event loop, which runs the dialogs later, after this
  // call has returned. The queue owns the event.
  wxQueueEvent(frame_, new SearchResultEvent(notifyParam, main_ids::kFrame, std::move(record)));
}

void MainCommands::OnSearchResult(wxCommandEvent& event, bool cleanup) {
  auto* result = dynamic_cast<SearchResultEvent*>(&event);
  if (!result || !result->record) return;
  // Moved out of the event, so that the lists live exactly as long as this handler and its
  // dialogs.
  std::shared_ptr<SearchRecord> record = std::move(result->record);
  static KDMConfiguration unkept;
  Guard(
      [&] {
        if (cleanup) {
          // A cleanup needs only the deleted files; the search data is released before the dialog
          // opens.
          record->searchData.reset();
          if (!record->deletedFiles || record->deletedFiles->Count() == 0) {
            ShowMessage("No files found for cleanup", "Cleanup Complete", wxOK | wxICON_INFORMATION | wxCENTRE);
            return;
          }
          int answer;
          {
            // The inner block destroys the dialog before the list it was filled from is moved to
            // the manager.
            KDMBackupCleanupDialog dialog(frame_);
            dialog.CreateControls(*record->deletedFiles);
            answer = ShowModalDialog(dialog);
          }
          // The list as the dialog left it goes to the service, which takes ownership of it. False
          // means that a backup is in progress, and the user is told so.
          if (answer == wxID_OK && !Manager().StartBackupCleanup(std::move(record->deletedFiles)))
            ShowMessage(kCleanupBusy, kBusyCaption, wxOK | wxICON_INFORMATION | wxCENTRE);
          return;
        }
        // A preview belongs to a stored job; an id of 0 throws, which ends up in the log only.
        KD_ASSERT_TEXT(record->backupJobID != 0, "backupJobId != ADHOC_BACKUPID");
        const bool deleted = record->deletedFiles && record->deletedFiles->Count() > 0;
        const bool found = record->searchData && record->searchData->Count() > 0;
        // Either list alone is enough for a preview: a run that would only record deletions is
        // shown too.
        if (!deleted && !found) {
          ShowMessage("Nothing to back up: no new, changed or deleted files were found in the selected folders.",
                      "Backup Preview Complete", wxOK | wxICON_INFORMATION | wxCENTRE);
          return;
        }
        int answer;
        {
          KDMConfiguration* settings = host_.Settings();
          KDMBackupPreviewDialog dialog(frame_, settings ? *settings : unkept);
          dialog.CreateControls(record->searchData.get(), record->deletedFiles.get());
          answer = ShowModalDialog(dialog);
        }
        // OK in the preview starts the real backup of the same disk and job.
        if (answer == wxID_OK) Manager().RunBackup(record->bucketID, record->backupJobID);
      },
      [](KDException& e) {
        // Raised when the window went while a dialog was open; there is nobody left to tell, so it
        // is passed over.
        if (e.code != xManagerNotAvailable) ReportLogOnly(e, "Error", 2, __FILE__, __LINE__);
      });
}
