// kd-test-labels: gui
// The restore windows against the real service in this process, its online disk on
// s3rver, reached through the link: the target chooser creates a folder typed into
// "New Folder" at the service; a folder of the disk is restored into a folder of the
// service's computer as it is now and as of a time before and after one of its files
// was replaced, and a replaced file's archived version on its own; a folder of a vault
// backup the service made is restored through the source dialog. Every file is compared
// byte for byte.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "backup/db/BackupData.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/restore/KDMBlockBackupRestoreDialog.h"
#include "monitor/restore/KDMNetworkDriveRestoreDialog.h"
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"
#include "monitor/restore/RestoreCommand.h"
#include "monitor/restore/RestoreSourceDialog.h"
#include "net/http/KestrelHosts.h"
#include "service/bucket/BucketManager.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/monitor/restore/RestoreTestSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/MonitorServiceLink.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A backup of a folder into a new vault: the disk's id and the vault's GUID.
struct BackedUp {
  int bucketID = 0;
  std::string guid;
};

class RestoreServiceTest : public S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    // The service checks that it is online before it restores.
    check_ = std::make_unique<OnlineCheckStandin>();
    KXRTransport::ResetTransport();
    service_ = StartServiceForMonitor({}, [this](KestrelDiskManager& manager) {
      // Old versions are archived at the test's time.
      manager.SetBucketManagerHook([this](BucketManager& disk) {
        disk.SetDiskHook([this](KestrelDiskBase& d) { d.SetArchiveClock([this] { return archiveTime_.load(); }); });
      });
    });
    proxy_ = ConnectManagerProxy(nullptr);
  }
  void TearDown() override {
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    check_.reset();
    S3rverTest::TearDown();
  }

  // Configures the service with one disk on a new bucket and waits until it runs.
  int StartDisk() {
    BucketConfig& disk = settings_.AddDisk(NewBucket());
    const int bucketID = disk.bucketID.value;
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false));
    proxy_->Startup();
    for (int i = 0; i < 200 && !RunningDisk(bucketID); ++i) {
      service_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return bucketID;
  }
  KestrelDiskBase* RunningDisk(int bucketID) {
    BucketManager* bucket = service_->GetManager()->FindBucketManager(bucketID);
    return bucket ? bucket->Disk() : nullptr;
  }
  // Stores the file as made and modified at mtime (the storage keeps its own time).
  void Put(KestrelDiskBase& disk, const std::string& path, const std::string& bytes, int64_t mtime) {
    StringSource source(bytes);
    const CStr attributes = Attributes({{"mtime", std::to_string(mtime)}, {"btime", std::to_string(mtime)}});
    disk.WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, true, false, &attributes, nullptr,
                   nullptr, 0, nullptr);
  }
  // Runs the restore command: the dialog is set up by choose, then the list is sent;
  // waits until the file appears (or about 20 s).
  void Restore(int bucketID, const std::string& waitFor, std::function<void(KDMNetworkDriveRestoreDialog&)> choose) {
    RestoreCommandContext context;
    context.manager = proxy_.get();
    wxTEST_DIALOG(RunRestoreCommand(context, bucketID),
                  AnswerDialog<KDMNetworkDriveRestoreDialog>(wxID_OK, [&](KDMNetworkDriveRestoreDialog& d) {
                    d.makeProgress = [] { return [](const std::string&) { return true; }; };
                    choose(d);
                    EXPECT_GT(d.RestoreList()->Count(), 0);
                  }));
    for (int i = 0; i < 400 && !std::filesystem::exists(waitFor); ++i) {
      service_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A disk of the format that keeps backup vaults, made by the service, with one block
  // backup job of the folder, run until its backup is listed.
  BackedUp BackUpIntoANewVault(const std::string& path) {
    BackedUp result;
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false));
    proxy_->Startup();
    // The program's s3rver is shared by its tests, and a name another disk of the account
    // stores is refused: each vault disk gets a name of its own.
    static int vaultDisks = 0;
    const std::string display = "vault-disk-" + std::to_string(getpid()) + "-" + std::to_string(++vaultDisks);
    std::unique_ptr<BucketConfig> made =
        proxy_->CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey);
    EXPECT_NE(made, nullptr);
    if (!made) return result;
    const int bucketID = proxy_->AddBucket(std::move(made));
    for (int i = 0; i < 200 && !RunningDisk(bucketID); ++i) {
      service_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(RunningDisk(bucketID), nullptr) << "the disk did not start";
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.Set("Documents");
    job->backupJobType.Set(bjBlock);
    job->reportSummaries.Set(false);
    job->reportLogs.Set(false);
    auto* directory = new BackupDirectoryConfig();
    directory->directoryName.Set(path.c_str());
    job->AddBackupDirectory(directory);
    const int jobID = proxy_->AddBackupJob(bucketID, std::move(job));
    std::vector<BackupVaultInfo> vaults = proxy_->GetBackupVaultList(bucketID);
    EXPECT_EQ(vaults.size(), 1u);
    if (vaults.size() != 1) return result;
    const std::string guid = vaults[0].backupGUID.c_str();
    proxy_->RunBackup(bucketID, jobID);
    bool backedUp = false;
    for (int i = 0; i < 120 && !backedUp; ++i) {
      service_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      try {
        BackupInfoListPtr backups = proxy_->GetBackupList(bucketID, guid.c_str());
        // Listed, and the run has ended: it keeps the vault's database closed while it
        // stores its snapshot.
        backedUp = backups && backups->Count() > 0 && proxy_->GetActiveOperationReport(bucketID)->Count() == 0;
      } catch (const KDException&) {
        // The vault's database may be busy while the backup writes it: ask again.
      }
    }
    EXPECT_TRUE(backedUp) << "no backup in the vault";
    result.bucketID = bucketID;
    result.guid = guid;
    return result;
  }

  // The restore command as the monitor runs it: the source dialog (the vault), then the
  // vault's restore dialog with the folder added to restore into target; waits until
  // waitFor appears (or about 30 s).
  // owner: the user the dialog restores for ("uid:gid"; empty: this process's user, as the
  // dialog makes it).
  void RestoreThroughTheDialogs(const BackedUp& vault, const std::string& folder, const std::string& target,
                                const std::string& waitFor, const std::string& owner = "") {
    RestoreCommandContext context;
    context.manager = proxy_.get();
    const std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
    context.configuration = active.get();
    wxTEST_DIALOG(RunRestoreCommand(context, vault.bucketID),
                  AnswerDialog<RestoreSourceDialog>(wxID_OK,
                                                    [&](RestoreSourceDialog& d) {
                                                      d.pollMilliseconds = 50;
                                                      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
                                                      d.OnOK(ok);
                                                      for (int i = 0; i < 600 && d.GetReturnCode() == 0; ++i) {
                                                        service_->Tick();
                                                        ProcessPendingEvents();
                                                        wxMilliSleep(20);
                                                      }
                                                      EXPECT_EQ(d.GetReturnCode(), wxID_OK);
                                                    }),
                  AnswerDialog<KDMBlockBackupRestoreDialog>(wxID_OK, [&](KDMBlockBackupRestoreDialog& d) {
                    d.ExpandToPath(folder, false);
                    const std::vector<wxTreeItemId> selected = d.SelectedItems();
                    ASSERT_EQ(selected.size(), 1u);
                    ASSERT_EQ(d.ItemPath(selected[0]), folder);
                    d.OnTargetChoice(d.thisFolderRadio);
                    d.restoreToText->SetValue(wxString::FromUTF8(target));
                    wxCommandEvent add(wxEVT_BUTTON, kIdRestoreAddFolder);
                    d.AddFolderToRestore(add);
                    EXPECT_EQ(d.RestoreList()->Count(), 1);
                    if (!owner.empty()) d.RestoreList()->defaultOwner = owner.c_str();
                  }));
    for (int i = 0; i < 600 && !std::filesystem::exists(waitFor); ++i) {
      service_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The restore's last steps (links, the folders' times) come after the last file.
    for (int i = 0; i < 200 && proxy_->GetActiveOperationReport(vault.bucketID)->Count() > 0; ++i) {
      service_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  TestRoot root_;
  std::atomic<int64_t> archiveTime_{0};
  std::unique_ptr<OnlineCheckStandin> check_;
  TestSettings settings_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
};

TEST_F(RestoreServiceTest, NewFolderTypedInTheChooserIsCreatedAtTheService) {
  TempDir target("restore-target");
  KDMRemoteFolderChooserDialog chooser(proxy_.get(), nullptr, wxID_ANY, "Select restore directory",
                                       "Choose a remote &directory to restore to:", wxDefaultPosition, wxSize(400, 400),
                                       wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox", "this-service");
  chooser.Show();
  chooser.TransferDataToWindow();
  for (const auto& part : std::filesystem::path(target.Path()).relative_path())
    chooser.components.push_back(part.string());
  chooser.LoadListing(chooser.BuildPath());
  EXPECT_EQ(chooser.BuildPath(), target.Path());
  ProcessPendingEvents();
  wxTEST_DIALOG(ClickAt(chooser.newFolderButton, wxPoint(10, 10)), AnswerTextEntry("restored here", true));
  EXPECT_TRUE(std::filesystem::is_directory(target.Path() + "/restored here"));
  EXPECT_EQ(chooser.BuildPath(), target.Path() + "/restored here");
}

wxTreeItemId ChildNamed(wxTreeCtrl* tree, const wxTreeItemId& parent, const char* text) {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie))
    if (tree->GetItemText(c) == text) return c;
  return wxTreeItemId();
}

// Selects the folder "docs" below the tree's root and sets "This local folder:" to into.
void ChooseDocs(KDMNetworkDriveRestoreDialog& d, const std::string& into) {
  const wxTreeItemId docs = ChildNamed(d.tree, d.tree->GetRootItem(), "docs");
  ASSERT_TRUE(docs.IsOk());
  d.tree->UnselectAll();
  d.tree->SelectItem(docs);
  d.OnTargetChoice(d.thisFolderRadio);
  d.restoreToText->SetValue(wxString::FromUTF8(into));
}

// t's local time, rounded down to the five minutes the as-of minute box offers.
std::time_t OnTheClock(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_min -= local.tm_min % 5;
  local.tm_sec = 0;
  return std::mktime(&local);
}

// Sets the as-of date and time to t (on the clock) and selects "Backup as of:".
void ChooseAsOf(KDMNetworkDriveRestoreDialog& d, std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  d.datePicker->SetValue(wxDateTime(local.tm_mday, wxDateTime::Month(local.tm_mon), local.tm_year + 1900));
  d.hourChoice->SetStringSelection(AsOfClock::HourText(local.tm_hour, d.amPmChoice != nullptr));
  if (d.amPmChoice) d.amPmChoice->SetStringSelection(local.tm_hour < 12 ? "AM" : "PM");
  d.minuteChoice->SetStringSelection(AsOfClock::MinuteText(local.tm_min));
  EXPECT_EQ(d.GetAsOfTime(), int64_t(t));
  d.SetSourceMode(1);
}

// Sets the local time zone so that it is about noon now, for as long as it lives: the
// as-of times below lie hours ahead of now (the storage stamps files with its own clock),
// and the date picker offers no day after today.
class NoonTimeZone {
 public:
  NoonTimeZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    had_ = std::getenv("TZ") != nullptr;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // A POSIX zone "<KDT>-N" is N hours east of UTC.
    const std::string zone = "<KDT>" + std::to_string(utc.tm_hour - 12);
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~NoonTimeZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(RestoreServiceTest, AFolderIsRestoredAsItIsAnArchivedVersionAndAsOfATime) {
  const NoonTimeZone noon;
  const int bucketID = StartDisk();
  KestrelDiskBase* disk = RunningDisk(bucketID);
  ASSERT_NE(disk, nullptr) << "the disk did not start";
  // a.bin and b.txt are stored now; a time is recorded an hour on; a.bin is replaced an
  // hour after that (by the archive clock), and the old one goes to the archive.
  const std::time_t now = std::time(nullptr);
  const std::time_t recorded = OnTheClock(now + 3600), replaced = recorded + 3600;
  const std::time_t later = OnTheClock(replaced + 3600);
  const std::string first = TestBytes(70000, 1), second = TestBytes(50000, 2);
  disk->CreateDirectory("/docs", 0);
  disk->CreateDirectory("/docs/deep", 0);
  archiveTime_ = now;
  Put(*disk, "/docs/a.bin", first, now);
  Put(*disk, "/docs/deep/b.txt", "the second file", now);
  archiveTime_ = replaced;
  Put(*disk, "/docs/a.bin", second, replaced);
  TempDir target("restore-target");
  const std::string current = target.Path() + "/now", asOf = target.Path() + "/asof",
                    asOfLater = target.Path() + "/asof-later", version = target.Path() + "/version";
  for (const std::string& d : {current, asOf, asOfLater, version}) std::filesystem::create_directories(d);

  Restore(bucketID, current + "/docs/deep/b.txt", [&](KDMNetworkDriveRestoreDialog& d) {
    ChooseDocs(d, current);
    wxCommandEvent add(wxEVT_BUTTON, kIdRestoreAddFolder);
    d.AddFolderToRestore(add);
  });
  EXPECT_TRUE(ReadAll(current + "/docs/a.bin") == second) << "the current a.bin differs";
  EXPECT_EQ(ReadAll(current + "/docs/deep/b.txt"), "the second file");

  // The archived version itself, chosen in the archive's tree.
  Restore(bucketID, version + "/a.bin", [&](KDMNetworkDriveRestoreDialog& d) {
    d.SetSourceMode(2);
    ChooseDocs(d, version);
    ASSERT_EQ(d.fileList->GetItemCount(), 1);
    EXPECT_EQ(d.fileList->GetItemText(0), "a.bin");
    EXPECT_FALSE(d.fileList->GetItemText(0, 3).empty());
    d.fileList->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    wxCommandEvent add(wxEVT_BUTTON, kIdRestoreAddFile);
    d.AddFilesToRestore(add);
  });
  EXPECT_TRUE(ReadAll(version + "/a.bin") == first) << "the archived a.bin differs";

  // As of the recorded time, before the replacement: the old a.bin; as of a time after
  // it: the new one. b.txt stood at both.
  const struct {
    std::time_t t;
    std::string into;
    const std::string* bytes;
  } times[] = {{recorded, asOf, &first}, {later, asOfLater, &second}};
  for (const auto& c : times) {
    Restore(bucketID, c.into + "/docs/deep/b.txt", [&](KDMNetworkDriveRestoreDialog& d) {
      ChooseAsOf(d, c.t);
      ChooseDocs(d, c.into);
      wxCommandEvent add(wxEVT_BUTTON, kIdRestoreAddFolder);
      d.AddFolderToRestore(add);
    });
    EXPECT_TRUE(ReadAll(c.into + "/docs/a.bin") == *c.bytes) << "a.bin as of " << c.t << " differs";
    EXPECT_EQ(ReadAll(c.into + "/docs/deep/b.txt"), "the second file") << "as of " << c.t;
  }
}

TEST_F(RestoreServiceTest, AFolderOfAVaultBackupIsRestoredThroughTheSourceDialog) {
  TempDir folder("kdfiles");
  const std::string bytes = TestBytes(90000, 3);
  std::filesystem::create_directories(folder.File("sub"));
  std::ofstream(folder.File("notes.txt")) << "a file to back up";
  std::ofstream(folder.File("sub/data.bin"), std::ios::binary) << bytes;
  const BackedUp vault = BackUpIntoANewVault(folder.Path());
  ASSERT_FALSE(HasFatalFailure());

  TempDir target("restore-target");
  const std::string restored = target.Path() + "/" + std::filesystem::path(folder.Path()).filename().string();
  RestoreThroughTheDialogs(vault, folder.Path(), target.Path(), restored + "/sub/data.bin");
  EXPECT_EQ(ReadAll(restored + "/notes.txt"), "a file to back up");
  EXPECT_TRUE(ReadAll(restored + "/sub/data.bin") == bytes) << "data.bin differs";
}

// The monitor's restore once turned a hard-linked pair into two files where the engine's
// own restore kept one file with two names: the dialog restores for the user who runs it,
// an administrator who is not root, and the pair's stored owner (root) was not theirs.
TEST_F(RestoreServiceTest, AVaultRestoreThroughTheDialogsKeepsHardLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "the restore writes for another user: needs root";
  constexpr unsigned kUser = 65534;  // an administrator who is not root, as far as the files go
  TempDir folder("kdlinks");
  std::filesystem::create_directories(folder.File("sub"));
  std::ofstream(folder.File("first.txt")) << "one file, two names";
  std::filesystem::create_hard_link(folder.File("first.txt"), folder.File("sub/second.txt"));
  std::ofstream(folder.File("alone.txt")) << "one name";
  const BackedUp vault = BackUpIntoANewVault(folder.Path());
  ASSERT_FALSE(HasFatalFailure());

  TempDir target("restore-links");
  ASSERT_EQ(chown(target.Path().c_str(), kUser, kUser), 0);
  const std::string restored = target.Path() + "/" + std::filesystem::path(folder.Path()).filename().string();
  RestoreThroughTheDialogs(vault, folder.Path(), target.Path(), restored + "/sub/second.txt",
                           std::to_string(kUser) + ":" + std::to_string(kUser));
  struct stat first {
  }, second{}, alone{};
  ASSERT_EQ(stat((restored + "/first.txt").c_str(), &first), 0);
  ASSERT_EQ(stat((restored + "/sub/second.txt").c_str(), &second), 0);
  ASSERT_EQ(stat((restored + "/alone.txt").c_str(), &alone), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "the two names are two files";
  EXPECT_EQ(first.st_nlink, 2u);
  EXPECT_EQ(alone.st_nlink, 1u);
  EXPECT_EQ(ReadAll(restored + "/sub/second.txt"), "one file, two names");
}

}  // namespace
