// The start-up of MonitorAppCore once the manager handle is held: the configuration is
// loaded, imported or set up, the start-up waits for the service to be online, then
// starts the manager and the backups named on the command line. Failures of the last
// phase go through StartupErrorHandler.
#include <wx/defs.h>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/manager/KDManagerProxy.h"
#include "link/transport/KXRTransport.h"
#include "shell/app/MonitorAppCore.h"
#include "shell/app/StartupErrorHandler.h"

namespace {

constexpr int kRoleStandalone = 3;
constexpr int kSaveWithInteraction = 2;
constexpr int kSessionCallSeconds = 60;

// Sends a call that has a method name and no parameters. Nothing is caught here: ContinueStartup
// and ResetConfiguration both call it inside their own try blocks and decide there what a failure
// means.
void SendSessionCall(const char* method, KXRMethodResponse& response) {
  KXRMethodCall call(method);
  call.EndParams();
  KXRTransport::GetTransport()->Send(call, response, kSessionCallSeconds);
}

// Separates a failed link from settings that cannot be used. LoadConfiguration throws the former
// on to OnConnectedStartup, since running the wizard would be no answer to it.
bool IsTransportFailure(const KDException& e) { return e.code == xServiceTransport || e.code == xGatewayTransport; }

}  // namespace

// Runs in two phases with different failure rules. Until the configuration is settled, a failure
// drops the service connection; once the main window exists, an exception is only reported and
// connecting_ stays as it was.
void MonitorAppCore::OnConnectedStartup() {
  // The shared pointer is held for the whole method, because the dialogs opened below can outlast
  // the connection that supplied the manager.
  const std::shared_ptr<KDManagerProxy> manager = SharedManager();
  try {
    if (!manager->IsConfiguredStrict() && !LoadOrCreateConfiguration()) return;
    if (exiting_) return;
    // Asked again because a true result from LoadOrCreateConfiguration only says that its steps
    // went through, not that the manager now counts as configured.
    if (!manager->IsConfiguredStrict()) {
      windows_.Prompts().MessageBox(
          "Kestrel Disk Server Edition has not been properly configured and cannot run. Please try again or contact "
          "support.",
          "Configuration Error", wxOK | wxICON_ERROR);
      Shutdown(true);
      return;
    }
  } catch (const KDException& e) {
    // A true result means the exception has been dealt with as a refusal, so it is neither
    // reported nor followed by dropping the connection.
    if (ObserveWhenRefused(e)) return;
    KD_REPORT(3, kReportError, e, "Error loading the configuration");
    DropServiceConnection(false, false);
    return;
  }
  // An earlier connection may have left its main window open; that one is kept.
  if (!windows_.HasMainWindow()) windows_.CreateMainWindow();
  connection_.SetState(MonitorServiceConnection::kPoll);
  try {
    if (ContinueStartup())
      connecting_ = false;
    else if (!closingFrame_)  // a lost link ended the start-up's dialogs: not the user
      Shutdown(true);
  } catch (const KDException& e) {
    // The start-up stays unfinished; the monitor keeps running.
    KD_REPORT(3, kReportError, e, "Unexpected exception from event %d", int(kEventConnected));
  }
}

// Tries the sources in order: the service's own settings file, the user's earlier settings, then
// defaults completed by the wizard. False means that the start-up must not go on; where the user
// cancelled, Shutdown has already been called here.
bool MonitorAppCore::LoadOrCreateConfiguration() {
  KDManagerProxy& manager = *SharedManager();
  bool cancelled = false;
  const char* path = options_.settingsPath.IsEmpty() ? nullptr : options_.settingsPath.c_str();
  // Passing firstAttempt as true makes an unusable file return false without running the wizard,
  // which leaves room for the import offer below.
  if (LoadConfiguration(false, true, path, cancelled)) return true;
  if (closingFrame_ || !sessionReady_) return false;  // a lost link ended the question, not the user
  if (cancelled || exiting_) {
    Shutdown(true);
    return false;
  }
  // Standalone never gets the import offer and goes straight on to the defaults.
  if (role_ != kRoleStandalone && (SettingsFileExists(kServiceSettingsFileName, kSettingsLocationUser) ||
                                   SettingsFileExists("doesnotexist.doesnotexist", kSettingsLocationUser))) {
    const int answer = windows_.Prompts().MessageBox(
        "Kestrel Disk Server Edition found a previous configuration associated with your user account. You can save "
        "time and ensure Kestrel Disk Server Edition runs as expected by importing your old settings.\n\nWould you "
        "like to convert your previous configuration for use by the new Kestrel Disk Server Edition service and all "
        "users on this computer?",
        "Configure Kestrel Disk Server Edition", wxYES_NO | wxICON_EXCLAMATION);
    if (answer == wxID_YES) {
      // The result is not looked at: whether the import or the wizard inside it succeeded is
      // decided by IsConfiguredStrict below. Only a cancellation or a lost link ends the method
      // here.
      LoadConfiguration(true, false, nullptr, cancelled);
      if (closingFrame_ || !sessionReady_) return false;
      if (cancelled || exiting_) {
        Shutdown(true);
        return false;
      }
    }
  }
  if (manager.IsConfiguredStrict()) return true;
  // The defaults are in place before the wizard opens, so it has a configuration to work on. They
  // are saved only after it succeeds.
  manager.SetConfig(GetDefaultConfiguration());
  // A cancelled setup deleted the configuration and ends the monitor: nothing may be
  // saved after that.
  if (!RunSetupWizard()) return false;
  manager.SaveConfigAllowing(kSaveWithInteraction);
  return true;
}

// Loops only for passwords; every other outcome returns or throws. On a false result, cancelled
// tells the two cases apart: true when the user gave up or the file could not be read, false when
// a first attempt found nothing usable and the caller may try another source.
bool MonitorAppCore::LoadConfiguration(bool importEarlierSettings, bool firstAttempt, const char* path,
                                       bool& cancelled) {
  KDManagerProxy& manager = *SharedManager();
  IMonitorPrompts& prompts = windows_.Prompts();
  cancelled = false;
  CStr password;
  bool firstQuestion = true;
  for (;;) {
    try {
      if (importEarlierSettings) {
        std::unique_ptr<GlobalConfig> config = LoadUserGlobalConfig(password.c_str(), false, kServiceSettingsFileName);
        // Both kinds of "nothing there" are turned into exceptions, so that they take the same
        // path through the handler below as a file that fails to load.
        if (!config) KD_THROW(xInvalidSettingsData, "No earlier settings could be loaded");
        manager.SetConfig(std::move(config));
      } else if (!manager.LoadConfig(password.c_str(), false, path ? path : "")) {
        KD_THROW(xInvalidSettingsData, "The service has no settings file to load");
      }
      return true;
    } catch (const KDException& e) {
      KD_REPORT(4, kReportWarning, e, "Failed to load configuration file");
      if (e.code == xCorruptedSettingsData) {
        const int answer = prompts.MessageBox(
            "Kestrel Disk Server Edition is unable to parse your configuration file and it may be corrupt. Please "
            "contact support. You may also re-run the initial setup wizard that will create a new settings file and "
            "resolve the issue, but you will have to recreate your backup jobs. None of your data has been "
            "affected.\n\nDo you wish to re-run the initial setup wizard?",
            "Corrupted Settings File", wxYES_NO | wxICON_ERROR);
        // Answering yes falls through to the end of the handler: a first attempt returns false and
        // lets the caller reach the wizard, a later one runs it here.
        if (answer != wxID_YES) {
          cancelled = true;
          return false;
        }
      } else if (e.code == xSettingsDataPermissions) {
        CStr message(
            "Kestrel Disk Server Edition is unable to read your existing settings file.  Please check permissions on "
            "the file and try running again\n\nFilename:\n");
        message.Append(e.errorDetails);
        prompts.MessageBox(message.c_str(), "Unable to read settings file", wxOK | wxICON_ERROR);
        cancelled = true;
        return false;
      } else if (e.code == xSettingsPasswordInvalid) {
        // The first try always uses an empty password, so its refusal is no mistake by the user
        // and gets no message. For example, an empty try is refused silently, then a wrong entry
        // is refused with "Password incorrect" before the next prompt.
        if (firstQuestion)
          firstQuestion = false;
        else
          prompts.MessageBox(
              "Sorry, that password is incorrect.  Please try again.\n\nNote: If your password was recently changed, "
              "you will need to enter in your old one first.  Then, you will be prompted for your new password.",
              "Password incorrect", wxOK | wxICON_ERROR);
        CStr entered;
        const int answer = ShowModalDialog([&] { return prompts.PromptPassword(entered); });
        if (answer == wxID_OK) {
          password = entered;
          continue;
        }
        // wxID_CLEAR gives up on the protected settings and carries on as if they were unusable.
        // Any other answer except OK, including a dialog ended from outside, counts as cancelled.
        if (answer != wxID_CLEAR) {
          cancelled = true;
          return false;
        }
        password.Clear();
      }
      if (IsTransportFailure(e)) throw;
      if (firstAttempt) return false;
      if (RunSetupWizard()) return true;
      cancelled = true;
      return false;
    }
  }
}

// Starts from the manager's empty configuration and changes it for the standalone role only: a
// cache directory relative to the working directory, and a log duration of 0, set only where it
// differs.
std::unique_ptr<GlobalConfig> MonitorAppCore::GetDefaultConfiguration() {
  std::unique_ptr<GlobalConfig> config = SharedManager()->GetEmptyConfiguration();
  if (role_ == kRoleStandalone) {
    config->cacheDirectory.Set("./cache/");
    if (config->logDuration.value != 0) config->logDuration.Set(0);
  }
  return config;
}

// Returns true only when the wizard ended with OK. A failure is reported and gives false without
// deleting the configuration or shutting down.
bool MonitorAppCore::RunSetupWizard() {
  KDManagerProxy& manager = *SharedManager();
  windows_.ShowMainWindow();
  // Cleared again on each way out, the exception path included; otherwise the monitor would go on
  // believing that the wizard is open.
  wizardRunning_ = true;
  try {
    manager.BackupConfig();
    int restoreBucketID = 0;
    const int result = ShowModalDialog([&] { return windows_.Prompts().RunFirstTimeSetup(manager, restoreBucketID); });
    if (result != wxID_OK) {
      wizardRunning_ = false;
      // A wizard closed because the monitor is ending (it removed the disk it made), or
      // the link was lost or taken over, was not cancelled by the user: the configuration
      // stays.
      if (exiting_ || closingFrame_ || !sessionReady_) return false;
      // Only a real cancellation gets here. The manager is shut down before its configuration is
      // deleted, and the monitor's own shutdown comes last.
      manager.Shutdown();
      manager.DeleteConfig();
      Shutdown(true);
      return false;
    }
    // 0 means that the user did not choose to restore; another value is handed to the main window
    // for later.
    if (restoreBucketID != 0) {
      KD_ASSERT_TEXT(windows_.MainWindow() != nullptr, "mainFrame");
      windows_.MainWindow()->SetPendingRestore(restoreBucketID);
    }
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Error during setup wizard");
    wizardRunning_ = false;
    return false;
  }
  wizardRunning_ = false;
  // Marks the start-up as still to be done. OnConnectedStartup goes on to ContinueStartup, which
  // clears the flag; after a start-over the flag stays set.
  startupPending_ = true;
  return true;
}

// True does not always mean started: it is also returned when the service is not online yet, when
// a retry is due (both with startupPending_ set) and when the monitor only observes. False makes
// OnConnectedStartup shut the monitor down, unless a lost link closed the dialogs.
bool MonitorAppCore::ContinueStartup() {
  startupPending_ = false;
  KDManagerProxy& manager = *SharedManager();
  try {
    std::unique_ptr<KDException> offline;
    if (!manager.IsOnline(true, &offline)) {
      startupPending_ = true;
      return true;
    }
    manager.Startup();
    std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
    KD_ASSERT_TEXT(config != nullptr, "newGlobalConfig != NULL");
    if (IMonitorMainWindow* window = windows_.MainWindow()) {
      // The window gets a copy of its own, as this one is released a few lines below.
      window->UpdateConfig(std::make_unique<GlobalConfig>(*config, true));
      events_->OnClearException(startupReportKey_);  // the start-up's earlier failures
      ConfigureCrashReporter(*config);
    }
    KestrelGrowl::GetInstance().enabled = config->sendGrowlNotifications.value;
    // Only ever raises the level: a configuration without debug mode leaves the current one alone.
    if (config->enableDebugMode.value) SetDebugLevel(LEVEL_VERBOSE);
    config.reset();
    KXRMethodResponse response;
    SendSessionCall("GetLastConfigFileName", response);
    CStr path;
    if (response.HasParam("return")) response.GetStringParam("return", path);
    KD_LOG(3, "Configuration Path: %s\n", path);
  } catch (const KDException& e) {
    if (ObserveWhenRefused(e)) return true;  // the main window watches
    KDException reported(e);
    // Every failed try is reported under the same key, which lets a later success clear them with
    // one OnClearException call.
    reported.exceptionActivityID = startupReportKey_;
    KD_REPORT(4, kReportWarning, reported, "Failed to startup");
    windows_.ShowMainWindow();
    StartupErrorHandler handler(windows_.Prompts(), manager, recoveredErrors_);
    switch (handler.Handle(e)) {
      case StartupErrorHandler::kStartOver:
        // Both steps must succeed; if either fails, the result is false, as for a handler answer
        // that is neither start over nor retry.
        return ResetConfiguration() && RunSetupWizard();
      case StartupErrorHandler::kRetry:
        recoveredErrors_++;
        startupPending_ = true;
        return true;
      default:
        return false;
    }
  }
  if (recoveredErrors_ > 0)
    events_->OnException(
        0, KDException(),
        "Kestrel Disk Server Edition has recovered from one or more errors and completed startup successfully.");
  // Stands outside the try block, so an exception from a backup goes to the caller and not to
  // StartupErrorHandler.
  StartNamedBackups();
  // Minutes become seconds, 5 giving 300; the value is widened first so that the product cannot
  // overflow an int.
  if (IMonitorMainWindow* window = windows_.MainWindow()) window->SetExitDelay(int64_t(options_.exitDelayMinutes) * 60);
  return true;
}

// A name on the command line matches a job's name or its GUID exactly. Disabled jobs are skipped
// even when all backups are asked for, and a name shared by enabled jobs in two buckets starts
// both.
void MonitorAppCore::StartNamedBackups() {
  if (!options_.startAllBackups && options_.startBackupNames.empty()) return;
  KDManagerProxy& manager = *SharedManager();
  const std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
  for (const BucketConfig* bucket : config->buckets) {
    for (const BackupJobConfig* job : bucket->backupJobs) {
      if (!job->enabled.value) continue;
      bool named = options_.startAllBackups;
      for (const CStr& name : options_.startBackupNames)
        named = named || name.View() == job->jobName.value.View() || name.View() == job->backupJobGUID.value.View();
      if (named) manager.RunBackup(bucket->bucketID.value, job->backupJobID.value);
    }
  }
}

// With a ready session the defaults replace the configuration through the manager. Without one the
// service is asked directly to clear it, and the session state is reset afterwards. A failure is
// shown to the user and returns false, which keeps the wizard from opening.
bool MonitorAppCore::ResetConfiguration() {
  const std::shared_ptr<KDManagerProxy> manager = SharedManager();
  if (sessionReady_ && manager) {
    try {
      manager->SetConfig(GetDefaultConfiguration());
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "Error resetting configuration");
      windows_.Prompts().ShowException(2, e, "Error resetting configuration");
      return false;
    }
    return true;
  }
  try {
    KXRMethodResponse response;
    SendSessionCall("ClearConfig", response);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Error clearing configuration");
    windows_.Prompts().ShowException(2, e, "Error clearing configuration");
    return false;
  }
  sessionReady_ = false;
  takenOver_ = 0;
  return true;
}
