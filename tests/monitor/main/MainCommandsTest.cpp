// kd-test-labels: gui
// The main window's commands on a display against the recording fake: one row per
// trigger (a menu event, a tool or a panel button), boxes answered, the calls recorded
// in order; the configure password checked by the service; a window destroyed inside a
// modal loop; the search results shown.
#include <gmock/gmock.h>
#include <wx/button.h>
#include <wx/msgdlg.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "monitor/main/BackupCleanupDialog.h"
#include "monitor/main/BackupPreviewDialog.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/main/MainCommands.h"
#include "monitor/settings/KDMConfiguration.h"
#include "net/http/KestrelHosts.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Handed to ExpectModalShot together with a name for each shot, such as "cleanup-from-event".
constexpr char kArea[] = "monitor-main";

// The recording application: the frame's host and the commands' host.
class FakeApp : public IMainFrameHost, public IMainCommandHost {
 public:
  // The proxy is borrowed from the fixture's RecordingService, so that service has to outlive this
  // object.
  explicit FakeApp(KDManagerProxy* manager) : manager_(manager) {}
  // IMainFrameHost
  KDManagerProxy* Manager() const override { return manager_; }
  int Role() const override { return role; }
  KDMConfiguration* Settings() override { return &settings; }
  void RequestFastPolling() override { fastPolling++; }
  // Requests are kept as short words in one list, so a test can compare both what was asked and in
  // which order. The two RequestQuit overloads record the same "quit", so a row can't tell which
  // of them was called.
  void RequestReconnect() override { asked.push_back("reconnect"); }
  void RequestQuit() override { asked.push_back("quit"); }
  void SetStatus(int) override {}
  void ResetLastLoggerTime() override {}
  void MenusChanged() override {}
  bool StatusItemShowing() const override { return false; }
  // IMainCommandHost
  void RequestQuit(bool) override { asked.push_back("quit"); }
  void ChangeServer() override { asked.push_back("change server"); }
  void SyncDebugControls() override { asked.push_back("debug log"); }
  void CheckForUpdates() override { asked.push_back("updates"); }
  bool LocalRoad() const override { return localRoad; }
  void ClearConfigurationAndRunSetup() override { asked.push_back("clear and set up"); }
  void RunSetupWizard() override { asked.push_back("setup"); }

  KDManagerProxy* manager_;
  int role = 2;
  bool localRoad = true;
  // Counted apart from asked, so a request for faster polling doesn't disturb the lists the rows
  // compare.
  int fastPolling = 0;
  std::vector<std::string> asked;
  KDMConfiguration settings;
};

// A recorded call in short: the method and its parameters but the handle.
std::string Short(const RecordedCall& call) {
  // Gives texts such as "mgr.RunBackup bucketID=3 backupJobID=8", with the parameters in the order
  // the call holds them. The expected texts in the tests are compared with this exactly, so a
  // change of format here means changing them all.
  std::string text = call.method;
  for (const auto& [name, value] : call.params) {
    // The handle is left out so that the expected texts need not know which number the service
    // gave out.
    if (name == "objectHandle") continue;
    text += " " + name + "=";
    switch (value->kind) {
      case KXRValue::kBoolean:
        text += value->boolValue ? "true" : "false";
        break;
      case KXRValue::kInt:
        text += std::to_string(value->intValue);
        break;
      case KXRValue::kInt64:
        text += std::to_string(value->int64Value);
        break;
      case KXRValue::kString:
        // The quotes keep an empty string visible, as in "path=''", and set a number sent as text
        // apart from a real number.
        text += "'" + std::string(value->text.c_str()) + "'";
        break;
      default:
        // A parameter of another kind still shows its name, so the comparison notices it even
        // though its value is not spelled out.
        text += "?";
        break;
    }
  }
  return text;
}

// The window over the recording fake with a configuration, and the commands bound to it.
struct CommandsFixture : ::testing::Test {
  CommandsFixture() : app(&service.Proxy()) {
    // The frame comes before the commands, which are bound to it. It is a raw pointer because a
    // window is ended through Destroy() and not by a smart pointer.
    frame = new KDMFrame(app, nullptr);
    MainCommandSeams seams;
    // Addresses and paths go into the same list, so an expected empty list means that neither a
    // browser nor a file manager was asked for.
    seams.openURL = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    seams.openPath = [this](const std::string& path) {
      opened.push_back(path);
      return openResult;
    };
    // Only the status is noted and the call returns, so the test process goes on and can check
    // what happened before the exit.
    seams.exitProcess = [this](int status) { exitStatus = status; };
    // Each prompt uses up the first entry of typed, and an empty list means the user cancels. With
    // typed = {"guess"}, the first prompt answers OK with "guess" and a second one answers Cancel,
    // which ends a loop that asks again after a wrong password.
    seams.askConfigurePassword = [this](wxWindow*, std::string& password) {
      if (typed.empty()) return int(wxID_CANCEL);
      password = typed.front();
      typed.erase(typed.begin());
      return int(wxID_OK);
    };
    // The dialog is noted as kind, disk and job, for example "configure 1 0 0", and then answers
    // Cancel, so no row goes on to what follows an accepted configuration.
    seams.configureDialog = [this](KDManagerProxy&, int kind, int bucketID, int jobID) {
      asked.push_back("configure " + std::to_string(kind) + " " + std::to_string(bucketID) + " " +
                      std::to_string(jobID));
      return int(wxID_CANCEL);
    };
    commands = std::make_unique<MainCommands>(*frame, app, seams);
  }
  ~CommandsFixture() override {
    // Destroy() only queues the deletion of a top-level window, so the pending events are run
    // here, while the commands, the application and the service still exist. The pointer is null
    // when a test has already deleted the window itself.
    if (frame) frame->Destroy();
    ProcessPendingEvents();
  }

  // Puts a fresh configuration into the window and leaves the recorder empty, ready for a trigger.
  // At least one disk is needed, as the first one is read without a check. It may be called many
  // times in a test, and the ids then belong to the latest configuration.
  void Configure(const std::vector<TestDisk>& disks) {
    std::unique_ptr<GlobalConfig> config = MakeConfig(disks);
    // The test's own changes go in before the window sees the configuration, so a test has to set
    // the hook before it calls Configure.
    configure(*config);
    // The ids are read now because the configuration is moved into the frame a few lines below.
    bucketID = config->buckets.First()->bucketID.value;
    const BackupJobConfig* job = config->buckets.First()->backupJobs.First();
    // A disk without jobs leaves jobID at 0.
    jobID = job ? job->backupJobID.value : 0;
    frame->UpdateConfig(std::move(config));
    ProcessPendingEvents();
    // Calls caused by the update itself are dropped only after the pending events have run.
    // Otherwise they would appear in front of the calls of the command under test.
    service.Transport().ClearCalls();
    app.fastPolling = 0;
  }
  // The dynamic identifier of a disk's command (job 0: the disk's own item).
  int TargetId(MainCommand command, int job = -1) const {
    // Searches the menu items the frame holds now, so Configure has to come first. Only items of
    // the first configured disk count, and a job of -1 accepts the first item of the command
    // whatever its job is.
    for (const auto& [id, target] : frame->Menus().targets)
      if (target.command == command && target.bucketID == bucketID && (job < 0 || target.backupJobID == job)) return id;
    // This marks the test as failed but doesn't stop it, and the caller goes on with identifier 0.
    ADD_FAILURE() << "no menu item for command " << int(command);
    return 0;
  }
  void Menu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    // The handlers run inside this call, so when Menu returns, the command is done and its boxes
    // have been answered.
    frame->ProcessWindowEvent(event);
  }
  void Tool(int id) {
    // A fatal check leaves only this helper, so after a failure the calling test still runs its
    // remaining checks.
    ASSERT_NE(frame->Toolbar(), nullptr);
    wxCommandEvent event(wxEVT_TOOL, id);
    event.SetEventObject(frame->Toolbar());
    frame->Toolbar()->ProcessWindowEvent(event);
  }
  // The two methods filtered out are left to no row to expect. Any other call counts, including
  // one that a row didn't foresee.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const RecordedCall& c : service.Transport().Calls())
      if (c.method != "GetEvents" && c.method != "mgr.GetPlatform") calls.push_back(Short(c));
    return calls;
  }

  // The order of these members matters: app takes the service's proxy when it is constructed, and
  // asked refers into app. Destruction goes the other way, so the commands go before the
  // application and the service they work with.
  RecordingService service;
  FakeApp app;
  KDMFrame* frame = nullptr;
  std::unique_ptr<MainCommands> commands;
  std::function<void(GlobalConfig&)> configure = [](GlobalConfig&) {};
  std::vector<std::string> opened;
  bool openResult = true;  // what opening a path answers
  // An alias of the application's list, which the configure dialog's replacement also writes to,
  // so both kinds of request share one order and clearing it here clears it there.
  std::vector<std::string>& asked = app.asked;
  std::vector<std::string> typed;  // what the configure prompt is answered with, in turn
  // Stays -1 until the commands ask for the process to end.
  int exitStatus = -1;
  int bucketID = 0;
  int jobID = 0;
};

// The fields are the disk's name, its jobs, the disabled features and the mount path. A job's flag
// is true for a block backup and false for a simple one. Only this disk has a mount path, which
// the Show Network Drive row expects to find in its message.
const std::vector<TestDisk> kOneBlockJob = {{"Docs", {{"nightly", true}}, 0, "/mnt/docs"}};
const std::vector<TestDisk> kOneSimpleJob = {{"Docs", {{"files", false}}, 0, ""}};
const std::vector<TestDisk> kTwoJobs = {{"Docs", {{"nightly", true}, {"weekly", true}}, 0, ""}};
const std::vector<TestDisk> kNoJob = {{"Docs", {}, 0, ""}};

// Built on the first call and kept until the process ends, because the scripted reply is given a
// pointer to it.
OperationReport* RunningOperations() {
  static OperationReport* report = [] {
    auto* r = new OperationReport;
    const int types[] = {17, 18, 1, 20, 28, 14, 19};
    // The ids count up from 100 in the order of the types, so type 17 gets 100 and type 19, the
    // last, gets 106.
    for (int i = 0; i < 7; i++) r->AddEntry(types[i], 100 + i, "/x", 0, 0, 0);
    return r;
  }();
  return report;
}

// All rows run one after another in the same window, so what a row leaves behind has to be reset
// before the next. A failed expectation doesn't stop the loop, and the trace names the row it
// belongs to.
TEST_F(CommandsFixture, EveryTriggerSendsItsCallsInOrder) {
  struct Row {
    const char* name;
    std::vector<TestDisk> disks;
    std::function<void(CommandsFixture&)> trigger;
    std::vector<int> answers;  // message boxes, in order
    std::vector<std::string> calls;
    std::vector<std::string> boxes = {};   // "caption: text" of the boxes answered
    std::vector<std::string> opened = {};  // what went to the browser or the file manager
    std::vector<std::string> asked = {};   // what the application was asked
    std::function<void(ScriptedTransport&)> script = {};
  };
  // These helpers only store what to trigger. The work happens later, when the loop passes in the
  // fixture with the row's configuration in place.
  auto menu = [](int id) { return [id](CommandsFixture& f) { f.Menu(id); }; };
  auto tool = [](int id) { return [id](CommandsFixture& f) { f.Tool(id); }; };
  // job: -1 any item of the command, 0 the disk's own, 1 the configured job's.
  auto target = [](MainCommand c, int job = -1) {
    // The configured job's id is known only once the row has been set up, so a job of 1 is
    // exchanged for it here, at the time of the trigger, and not when the table is built.
    return [c, job](CommandsFixture& f) { f.Menu(f.TargetId(c, job == 1 ? f.jobID : job)); };
  };
  // The search call carries the event's number as notifyParam, and the same constant comes back to
  // OnBackupFileList with the results, which tells a preview from a cleanup.
  const std::string preview = std::to_string(int(EVT_BACKUP_PREVIEW_FILES));
  const std::string cleanup = std::to_string(int(EVT_BACKUP_CLEANUP_FILES));
  // Fields are given by position, so a row that needs a script writes empty braces for the ones
  // before it. In the "Disable Backups" row the service's state is not scripted and enable=false
  // is expected. The "Enable Backups" row scripts the state as false and expects enable=true: the
  // same tool turns the state round.
  const std::vector<Row> rows = {
      {"toolbar Start, one job anywhere",
       kOneBlockJob,
       tool(main_ids::kToolStartStop),
       {},
       {"mgr.RunBackup bucketID=$b backupJobID=$j"}},
      {"toolbar Start, no job: the configure dialog on the vault panel",
       kNoJob,
       tool(main_ids::kToolStartStop),
       {},
       {},
       {},
       {},
       {"configure 19 0 0"}},
      {"Disable Backups",
       kOneBlockJob,
       tool(main_ids::kToolEnableDisable),
       {},
       {"mgr.IsAllBackupsEnabled", "mgr.EnableAllBackups enable=false", "mgr.SaveConfig allowUserInteraction=2"}},
      {"Enable Backups",
       kOneBlockJob,
       tool(main_ids::kToolEnableDisable),
       {},
       {"mgr.IsAllBackupsEnabled", "mgr.EnableAllBackups enable=true", "mgr.SaveConfig allowUserInteraction=2"},
       {},
       {},
       {},
       [](ScriptedTransport& t) { t.ScriptOnce("mgr.IsAllBackupsEnabled", ScriptedAnswer::Return(false)); }},
      {"Disable Backups without a job",
       kNoJob,
       tool(main_ids::kToolEnableDisable),
       {},
       {},
       {},
       {},
       {"configure 11 0 0"}},
      {"Cancel All, Yes",
       kOneBlockJob,
       target(MainCommand::kCancelAll),
       {wxID_YES},
       {"mgr.CancelQueuedOperations bucketID=$b", "mgr.CancelActiveOperation bucketID=$b operationID=-1"},
       {"Cancel background operations confirmation: This will cancel all background upload, move, delete, and "
        "rename operations.\nAny data that has not been uploaded will be deleted from the cache.\nAre you sure you "
        "want to continue?"}},
      {"Cancel All, No", kOneBlockJob, target(MainCommand::kCancelAll), {wxID_NO}, {}},
      {"Backup Vault Cleanup, Cancel", kOneBlockJob, target(MainCommand::kVaultCleanup), {wxID_CANCEL}, {}},
      {"Backup Vault Cleanup, OK",
       kOneBlockJob,
       target(MainCommand::kVaultCleanup),
       {wxID_OK},
       {"mgr.StartBackupGarbageCollection bucketID=$b"}},
      {"Backup Vault Optimization, OK",
       kOneBlockJob,
       target(MainCommand::kVaultOptimization),
       {wxID_OK},
       {"mgr.StartBackupOptimization bucketID=$b"}},
      {"Remove Cached Files, Yes",
       kOneBlockJob,
       target(MainCommand::kRemoveCachedFiles),
       {wxID_YES},
       {"mgr.ExpireClearCache bucketID=$b cacheType=2 clear=true"}},
      {"Remove Cached Files, No", kOneBlockJob, target(MainCommand::kRemoveCachedFiles), {wxID_NO}, {}},
      {"Expire Cached Data",
       kOneBlockJob,
       target(MainCommand::kExpireCache),
       {},
       {"mgr.ExpireClearCache bucketID=$b cacheType=0 clear=false"}},
      {"Remove Cached Directories",
       kOneBlockJob,
       target(MainCommand::kRemoveCachedDirectories),
       {},
       {"mgr.ExpireClearCache bucketID=$b cacheType=1 clear=true"}},
      {"Start Backup Now, one job",
       kOneBlockJob,
       target(MainCommand::kStartBackup, 1),
       {},
       {"mgr.RunBackup bucketID=$b backupJobID=$j"}},
      {"All Backup Jobs",
       kTwoJobs,
       target(MainCommand::kStartBackup, 0),
       {},
       {"mgr.RunBackup bucketID=$b backupJobID=0"}},
      {"Cancel Active Backup: the backups, searches, restores and jobs running",
       kOneBlockJob,
       target(MainCommand::kCancelBackup, 0),
       {},
       {"mgr.GetActiveOperationReport bucketID=$b", "mgr.CancelActiveOperation bucketID=$b operationID=100",
        "mgr.CancelActiveOperation bucketID=$b operationID=101",
        "mgr.CancelActiveOperation bucketID=$b operationID=103",
        "mgr.CancelActiveOperation bucketID=$b operationID=104"},
       {},
       {},
       {},
       [](ScriptedTransport& t) {
         // Of the seven operations, the row expects 100, 101, 103 and 104 to be cancelled, which
         // are types 17, 18, 20 and 28. Ids 102, 105 and 106, of types 1, 14 and 19, have to be
         // left running.
         t.Script("mgr.GetActiveOperationReport", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                    r.AddParam("return", static_cast<const KXRDirectlySerializable*>(RunningOperations()));
                  }));
       }},
      {"Backup Preview while a backup runs",
       kOneBlockJob,
       target(MainCommand::kBackupPreview, 1),
       {wxID_OK},
       {"mgr.StartBackupSearch bucketID=$b backupJobID=$j notifyParam=" + preview},
       {"Backup in progress: A backup is currently in progress. Please wait until it finishes or cancel it before "
        "running Backup Preview"},
       {},
       {},
       [](ScriptedTransport& t) { t.ScriptOnce("mgr.StartBackupSearch", ScriptedAnswer::Return(false)); }},
      {"Backup Preview",
       kOneBlockJob,
       target(MainCommand::kBackupPreview, 1),
       {},
       {"mgr.StartBackupSearch bucketID=$b backupJobID=$j notifyParam=" + preview},
       {},
       {},
       {},
       [](ScriptedTransport& t) { t.ScriptOnce("mgr.StartBackupSearch", ScriptedAnswer::Return(true)); }},
      {"Simple Backup Cleanup",
       kOneSimpleJob,
       target(MainCommand::kSimpleCleanup, 1),
       {},
       {"mgr.StartBackupSearch bucketID=$b backupJobID=$j notifyParam=" + cleanup},
       {},
       {},
       {},
       [](ScriptedTransport& t) { t.ScriptOnce("mgr.StartBackupSearch", ScriptedAnswer::Return(true)); }},
      {"Check Online Disk Consistency, Yes",
       kOneBlockJob,
       menu(main_ids::kConsistencyCheck),
       {wxID_YES},
       {"mgr.RunConsistencyCheck bucketID=$b"},
       {"Check Online Disk Consistency: This will check every online disk for damaged or missing objects. The check "
        "reads every object of each disk and may take a long time; other work on the disks waits until it is "
        "done.\nDo you want to start it now?"}},
      {"Check Online Disk Consistency, No", kOneBlockJob, menu(main_ids::kConsistencyCheck), {wxID_NO}, {}},
      {"Reconnect Network Drive",
       kOneBlockJob,
       target(MainCommand::kReconnectNetworkDrive),
       {},
       {"mgr.RemapDrive bucketID=$b"}},
      {"Show Network Drive: a drive not mounted here is told, not opened",
       kOneBlockJob,
       target(MainCommand::kShowNetworkDrive),
       {wxID_OK},
       {},
       {"Show Network Drive: The network drive /mnt/docs is not mounted on this computer. Choose \"Reconnect "
        "Network Drive\" in the disk's menu to mount it again."}},
      {"Open Local Web Interface",
       kOneBlockJob,
       target(MainCommand::kOpenWebInterface),
       {},
       {"mgr.GetWebAccessURLByBucketID bucketID=$b"},
       {},
       {"http://127.0.0.1:2667/"},
       {},
       [](ScriptedTransport& t) {
         t.ScriptOnce("mgr.GetWebAccessURLByBucketID", ScriptedAnswer::Return("http://127.0.0.1:2667/"));
       }},
      {"Open Local Web Interface refuses other schemes",
       kOneBlockJob,
       target(MainCommand::kOpenWebInterface),
       {},
       {"mgr.GetWebAccessURLByBucketID bucketID=$b"},
       {},
       {},
       {},
       [](ScriptedTransport& t) {
         // The service is still asked, so the call is expected, but nothing may reach the opener.
         t.ScriptOnce("mgr.GetWebAccessURLByBucketID", ScriptedAnswer::Return("file:///etc/shadow"));
       }},
      {"Restore Files, one disk: the listings",
       kOneBlockJob,
       tool(main_ids::kToolRestore),
       {},
       {"mgr.GetBackupVaultList bucketID=$b", "mgr.GetDirectoryListing bucketID=$b path=''"},
       {},
       {},
       {},
       [](ScriptedTransport& t) {
         // Both listings are well formed but empty, so the row depends on nothing but the two
         // calls and their order.
         t.ScriptOnce("mgr.GetBackupVaultList", ScriptedAnswer::Return("<backupVaultList></backupVaultList>"));
         t.ScriptOnce("mgr.GetDirectoryListing", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                        r.AddParamXML("return", "<value><array><data></data></array></value>");
                      }));
       }},
      {"Configure Automatic Backup...",
       kNoJob,
       target(MainCommand::kConfigureBackups),
       {},
       {},
       {},
       {},
       {"configure 19 $b 0"}},
      {"Configure tool", kOneBlockJob, tool(main_ids::kToolConfigure), {}, {}, {}, {}, {"configure 1 0 0"}},
      {"Change Server", kOneBlockJob, tool(main_ids::kToolChangeServer), {}, {}, {}, {}, {"change server"}},
      {"View Debug Log", kOneBlockJob, menu(main_ids::kViewDebugLog), {}, {}, {}, {}, {"debug log"}},
      {"Quit (Ctrl+Q, first menu)", kOneBlockJob, menu(wxID_EXIT), {}, {}, {}, {}, {"quit"}},
      {"Online Manual",
       kOneBlockJob,
       menu(main_ids::kOnlineManual),
       {},
       {},
       {},
       {"https://127.0.0.1:1/help/redirect.aspx?urlindex=servermanual"}},
      {"Account Activity Report",
       kOneBlockJob,
       menu(main_ids::kAccountActivity),
       {},
       {},
       {},
       {"https://127.0.0.1:1/help/redirect.aspx?urlindex=3"}},
  };
  // The hosts are shared by the whole process, so they are kept here and put back after the loop.
  // Otherwise later tests would see the changed host. The two help rows expect the changed host in
  // their addresses.
  const KestrelHostSettings saved = KestrelHosts::Get();
  KestrelHostSettings hosts = saved;
  hosts.webServicesHost = "127.0.0.1:1";
  KestrelHosts::Set(hosts);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Done before the configuration is set, so that neither the update nor the row's command meets
    // an answer scripted for an earlier row.
    service.Transport().ClearScripts();
    Configure(row.disks);
    // Scripted after Configure, so that an answer meant to be given once can't be used up by a
    // call the window makes while it takes in the configuration.
    if (row.script) row.script(service.Transport());
    opened.clear();
    asked.clear();
    std::vector<std::string> boxes;
    // The hook keeps only pointers to its expectations, so these are declared outside its block
    // and outlive it. Each is held by a unique_ptr, so its address stays the same when the vector
    // grows.
    std::vector<std::unique_ptr<AnswerMessage>> answers;
    {
      // While the hook exists it answers modal dialogs in place of the user, taking the
      // expectations in order. A dialog beyond the last expectation fails the test instead of
      // waiting for a click.
      wxTestingModalHook hook(__FILE__, __LINE__, row.name);
      for (int answer : row.answers) {
        answers.push_back(std::make_unique<AnswerMessage>(answer, boxes));
        hook.AddExpectation(*answers.back());
      }
      try {
        row.trigger(*this);
      } catch (const KDException& e) {
        // An exception that leaves a command is reported as a failure of this row, and the rows
        // after it still run.
        ADD_FAILURE() << "the command let " << e.codeString.c_str() << " out: " << e.errorDetails.c_str();
      }
      // Reports the opposite case, where fewer boxes appeared than the row has answers.
      hook.CheckUnmetExpectations();
    }
    // "$b" and "$j" stand for the disk's and the job's ids.
    auto ids = [&](std::vector<std::string> texts) {
      // With disk 3 and job 8, "bucketID=$b backupJobID=$j" becomes "bucketID=3 backupJobID=8".
      // The search starts again from the beginning after each replacement and ends because the
      // digits put in never contain a "$".
      for (std::string& c : texts)
        for (const auto& [from, to] : {std::pair<std::string, int>{"$b", bucketID}, {"$j", jobID}})
          for (size_t at; (at = c.find(from)) != std::string::npos;) c.replace(at, from.size(), std::to_string(to));
      return texts;
    };
    // The whole list is compared, so an extra call, a missing one or a changed order fails the
    // row.
    EXPECT_THAT(Calls(), ElementsAreArray(ids(row.calls)));
    // The texts are compared only where a row gives them. Elsewhere just the number of boxes is
    // checked, through the hook. The two lists below are always compared, so leaving them empty
    // means nothing was opened or asked.
    if (!row.boxes.empty()) {
      EXPECT_THAT(boxes, ElementsAreArray(row.boxes));
    }
    EXPECT_THAT(opened, ElementsAreArray(row.opened));
    EXPECT_THAT(asked, ElementsAreArray(ids(row.asked)));
  }
  KestrelHosts::Set(saved);
}

TEST_F(CommandsFixture, ShowNetworkDriveOpensOnlyASafeFolderOnTheLocalRoad) {
  // A folder that really exists, so in the second case nothing but localRoad can keep it from
  // being opened.
  TempDir mounted("kdrive");
  struct Case {
    std::string mountPath;
    bool localRoad;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      // the mount path as one argument
      {mounted.Path(), true, {mounted.Path()}},
      {mounted.Path(), false, {}},  // the mount is on the service's computer
      {"/mnt/../etc", true, {}},
      {"-rf", true, {}},
      {"docs", true, {}},  // not a path
  };
  for (const Case& c : cases) {
    // The mount path is part of the configuration, so each case sets up the window again before
    // the command is looked up, as the disk's id may differ.
    Configure({{"Docs", {{"nightly", true}}, 0, c.mountPath.c_str()}});
    app.localRoad = c.localRoad;
    opened.clear();
    Menu(TargetId(MainCommand::kShowNetworkDrive));
    EXPECT_THAT(opened, ElementsAreArray(c.opened)) << c.mountPath << " " << c.localRoad;
  }
}

// The command once said nothing when no file manager showed the folder.
TEST_F(CommandsFixture, ShowNetworkDriveTellsWhenNoFileManagerOpensTheFolder) {
  TempDir mounted("kdrive");
  Configure({{"Docs", {{"nightly", true}}, 0, mounted.Path().c_str()}});
  app.localRoad = true;
  openResult = false;
  wxTEST_DIALOG(Menu(TargetId(MainCommand::kShowNetworkDrive)),
                ExpectMessage(wxID_OK, "Show Network Drive",
                              "No file manager opened the network drive " + mounted.Path() +
                                  ". Open that folder in a file manager of your choice."));
  // The path is noted before the opener gives its answer, so this shows that the folder was tried
  // once and the box came from the refusal.
  EXPECT_THAT(opened, ElementsAre(mounted.Path()));
}

TEST_F(CommandsFixture, TheServiceChecksTheConfigurePassword) {
  // The hook runs inside Configure, so it has to be in place before that call.
  configure = [](GlobalConfig& config) {
    config.securityFlags.value = kSecurityConfigurePassword;
    config.loginAccount.password.value = "********";  // what a guest is handed
  };
  Configure(kOneBlockJob);
  // A wrong password: the box, the prompt again, cancelled: nothing opens.
  typed = {"guess"};
  service.Transport().ScriptOnce("mgr.CheckConfigurePassword", ScriptedAnswer::Return(false));
  wxTEST_DIALOG(Menu(main_ids::kConfigure), wxExpectModal<wxMessageDialog>(wxID_OK).Describe(
                                                "Sorry, that password is incorrect.  Please try again."));
  // One check for two prompts: the cancelled one sends nothing to the service.
  EXPECT_THAT(Calls(), ElementsAre("mgr.CheckConfigurePassword password='guess'"));
  EXPECT_THAT(asked, IsEmpty());
  // The right one, as the service says.
  service.Transport().ClearCalls();
  // The failed attempt left nothing unlocked, so the command prompts again and uses up this entry.
  typed = {"open sesame"};
  service.Transport().ScriptOnce("mgr.CheckConfigurePassword", ScriptedAnswer::Return(true));
  Menu(main_ids::kConfigure);
  EXPECT_THAT(Calls(), ElementsAre("mgr.CheckConfigurePassword password='open sesame'"));
  EXPECT_THAT(asked, ElementsAre("configure 1 0 0"));
}

// "Disable Backups" saves the configuration, which the service refuses to a session that
// has not passed the configure password: the prompt comes before anything is changed.
TEST_F(CommandsFixture, DisableBackupsAsksTheConfigurePasswordBeforeItChangesAnything) {
  configure = [](GlobalConfig& config) {
    config.securityFlags.value = kSecurityConfigurePassword;
    config.loginAccount.password.value = "********";
  };
  Configure(kOneBlockJob);
  typed = {};  // cancelled
  Menu(main_ids::kToolEnableDisable);
  // Not even the current state is asked for when the prompt is cancelled.
  EXPECT_THAT(Calls(), IsEmpty());
  typed = {"open sesame"};
  service.Transport().ScriptOnce("mgr.CheckConfigurePassword", ScriptedAnswer::Return(true));
  Menu(main_ids::kToolEnableDisable);
  // The password is checked first, and only then come the same three calls as in the table's
  // "Disable Backups" row.
  EXPECT_THAT(Calls(), ElementsAre("mgr.CheckConfigurePassword password='open sesame'", "mgr.IsAllBackupsEnabled",
                                   "mgr.EnableAllBackups enable=false", "mgr.SaveConfig allowUserInteraction=2"));
}

TEST_F(CommandsFixture, AWindowDestroyedInAModalLoopSavesTheSettingsBeforeTheProcessEnds) {
  TestRoot root;
  Configure(kOneBlockJob);
  frame->SetSize(640, 480);
  frame->Move(40, 30);
  const wxSize last = frame->GetSize();  // the window keeps a minimum width of its own
  // The box has no parent: as a child of the frame it would be deleted along with it while its own
  // modal loop is running.
  wxMessageDialog box(nullptr, "A question", "Question", wxOK);
  KDMFrame* doomed = frame;
  // Cleared so that the fixture's destructor doesn't destroy the window a second time. The copy is
  // what the answer below deletes.
  frame = nullptr;
  // The window is gone at once, as when the application tears it down meanwhile.
  wxTEST_DIALOG(commands->ShowModalDialog(box),
                AnswerMessage(wxID_OK, [doomed](const wxMessageDialog&) { delete doomed; }));
  // The status was -1 before, so this proves that the exit was asked for. Since that call returns
  // here, the stored settings can be read afterwards.
  EXPECT_EQ(exitStatus, 1);
  // A new object loaded from the file, not the application's settings in memory, so the values can
  // only have come from a save.
  KDMConfiguration stored;
  stored.Load(kMonitorSettingsFileName);
  EXPECT_EQ(std::string(stored.GetValue("monitor.size").c_str()),
            std::to_string(last.GetWidth()) + "," + std::to_string(last.GetHeight()));
  // The height is kept as asked, while the width may have been raised, which is why the comparison
  // above uses the measured size.
  EXPECT_EQ(last.GetHeight(), 480);
}

TEST_F(CommandsFixture, SearchResultsOpenTheirDialogsAndActOnOk) {
  Configure(kOneSimpleJob);
  // Cleanup with deleted files: the dialog, OK, the list goes back to the service.
  auto deleted = std::make_unique<DeletedFileList>(bucketID, jobID);
  deleted->Add("docs/old.txt", false);
  // The pointers are given away with the call and not deleted here. The dialog appears only when
  // the pending events run, so the answer has to be in place around that step and not around this
  // one.
  commands->OnBackupFileList(new BackupThreadSearchData, deleted.release(), bucketID, jobID, EVT_BACKUP_CLEANUP_FILES);
  wxTEST_DIALOG(ProcessPendingEvents(), ExpectModalShot<KDMBackupCleanupDialog>(wxID_OK, kArea, "cleanup-from-event"));
  // Only the start of the list's text is fixed, so the test doesn't depend on how the rest is
  // written out.
  EXPECT_THAT(Calls(), ElementsAre(::testing::StartsWith("mgr.StartBackupCleanup list='<deletedFileList")));
  // An empty cleanup list: the box, nothing sent.
  service.Transport().ClearCalls();
  // A cleanup works from the deleted files, and the search data may be null.
  commands->OnBackupFileList(nullptr, new DeletedFileList(bucketID, jobID), bucketID, jobID, EVT_BACKUP_CLEANUP_FILES);
  wxTEST_DIALOG(ProcessPendingEvents(), wxExpectModal<wxMessageDialog>(wxID_OK).Describe("No files found for cleanup"));
  // A preview that found nothing to do says so, not that the folders hold no files.
  commands->OnBackupFileList(new BackupThreadSearchData, new DeletedFileList(bucketID, jobID), bucketID, jobID,
                             EVT_BACKUP_PREVIEW_FILES);
  wxTEST_DIALOG(ProcessPendingEvents(),
                ExpectMessage(wxID_OK, "Backup Preview Complete",
                              "Nothing to back up: no new, changed or deleted files were found in the selected "
                              "folders."));
  // Covers both boxes above, as the calls were last cleared before the empty cleanup list was
  // sent.
  EXPECT_TRUE(Calls().empty());
  // A preview: the dialog, "Start Backup" runs the job.
  auto found = std::make_unique<BackupThreadSearchData>();
  found->AddFoundFile("/home/u", "", "new.txt", 5, 0, 0, 2);
  // Here the deleted files are null: a preview has to manage with the found files alone.
  commands->OnBackupFileList(found.release(), nullptr, bucketID, jobID, EVT_BACKUP_PREVIEW_FILES);
  wxTEST_DIALOG(ProcessPendingEvents(), ExpectModalShot<KDMBackupPreviewDialog>(wxID_OK, kArea, "preview-from-event"));
  // Accepting the dialog starts exactly the job whose ids came with the results.
  EXPECT_THAT(Calls(), ElementsAre("mgr.RunBackup bucketID=" + std::to_string(bucketID) +
                                   " backupJobID=" + std::to_string(jobID)));
}

}  // namespace
