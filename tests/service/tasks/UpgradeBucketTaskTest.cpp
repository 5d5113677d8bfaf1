// kd-test-labels: threads
// Upgrading a 1.0 online disk to format 2.0 on s3rver behind the fault proxy: which disk
// the manager gets back, when the old disk is deleted, and a cancel or stop mid-way. The
// manager is a recorder of the calls the task makes; the online check asks the stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/simple/KestrelDiskLegacy.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/tasks/IUpgradeBucketHost.h"
#include "service/tasks/UpgradeBucketTask.h"
#include "tests/disk/support/SimpleDiskSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TestRoot.h"

namespace {

using Calls = std::vector<std::string>;

// The disk manager's part: records each call ("add <bucket>", "delete <account type>
// <bucket> <access key>", "save <flag>"); the first failAdds additions fail.
class RecordingHost : public IUpgradeBucketHost {
 public:
  // The call is recorded before the refusal is decided, so a refused addition still shows in
  // Taken(). With failAdds = 1, a refused new disk followed by the old one gives two "add"
  // entries, and only the second was accepted. The passed configuration is owned by the parameter
  // and is gone once the call returns or throws.
  int AddBucket(std::unique_ptr<BucketConfig> bucket) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("add " + std::string(bucket->bucketName.value.c_str()));
    if (failAdds > 0) {
      failAdds--;
      throw KD_EXCEPTION(xFailed, "the manager refused the disk (test)");
    }
    return int(calls_.size());
  }
  // Nothing is deleted on the server here. A test can only learn from the recorded text that the
  // task asked for the deletion, and with which account type, bucket and key.
  void DeleteBucket(int accountType, const char* bucketName, const char* accessKey) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("delete " + std::to_string(accountType) + " " + bucketName + " " + accessKey);
  }
  void SaveConfig(int allowUserInteraction) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back("save " + std::to_string(allowUserInteraction));
  }
  // Returns a copy made under the lock, so a test can compare the calls without holding up a task
  // that is still running.
  Calls Taken() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

  int failAdds = 0;  // set before the task starts

 private:
  std::mutex lock_;
  Calls calls_;  // guarded by lock_
};

// The length is announced up front and the bytes are then pulled through the callback. The source
// lives on this stack frame, so the write has to be finished with it when WriteFile returns.
void WriteTo(KestrelDiskAPI& disk, const std::string& path, const std::string& data) {
  StringSource source(data);
  disk.WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, nullptr, nullptr,
                 nullptr, 0, nullptr);
}

std::string ReadFrom(KestrelDiskAPI& disk, const std::string& path) {
  StringSink sink;
  disk.ReadFile(path.c_str(), StringSink::Write, &sink, false, true, 0);
  return sink.data;
}

// The entries belong to the list, so their names are copied out before it goes. Sorting makes the
// result comparable with a fixed vector whatever order the disk lists in.
std::vector<std::string> ListOf(KestrelDiskAPI& disk, const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DirectoryList> list = disk.GetDirectoryListing(path.c_str(), nullptr);
  for (DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) names.emplace_back(e->LeafName());
  std::sort(names.begin(), names.end());
  return names;
}

// A 1.0 disk whose listings for the conversion leave out the files of one name (as a
// listing that lags behind its writes does); its check counts them.
class ListingLeavesOutAFile : public KestrelDiskS3<KestrelDiskLegacy> {
 public:
  explicit ListingLeavesOutAFile(std::string left) : left_(std::move(left)) {}
  using KestrelDiskS3<KestrelDiskLegacy>::GetDirectoryListing;
  // Only this overload filters. The using-declaration above keeps the base's other overloads
  // callable, which this one would otherwise hide by name. The name is looked up in each folder
  // listed this way, so "b.txt" disappears from the listing of /docs, while a folder without such
  // an entry is returned unchanged.
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path) override {
    std::unique_ptr<DirectoryList> listing = KestrelDiskS3<KestrelDiskLegacy>::GetDirectoryListing(path);
    if (DirectoryEntry* entry = listing->FindEntry(left_.c_str())) listing->RemoveEntry(entry);
    return listing;
  }

 private:
  const std::string left_;
};

// Each test gets a fresh pair of buckets: a filled 1.0 disk and an empty successor. A test sets
// its faults, leftOut_, onSleep_ or host_.failAdds first, then calls StartUpgrade, and looks at
// host_ and events_ once the task has ended. The task runs on its own thread and uses the
// fixture's members through pointers and captured references, so it must be gone before they are.
class UpgradeBucketTaskTest : public StandinNetTest {
 protected:
  // The base class goes first, and the proxy is then built on the port of the shared s3rver. The
  // teardown runs the other way round, so the proxy never outlives what it forwards to.
  static void SetUpTestSuite() {
    StandinNetTest::SetUpTestSuite();
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    StandinNetTest::TearDownTestSuite();
  }

  // The online check answers "OK" unless a test changes it, and faults left by the previous test
  // are cleared, because the proxy is shared by the whole suite.
  void SetUp() override {
    StandinNetTest::SetUp();
    server_->SetCheckAnswer("OK");
    UseOnlineCheckHost(server_->BaseURL());
    SetApplicationEventsSink(&events_);
    proxy_->Clear();

    // A 1.0 disk with two files, and the bucket of its format-2.0 successor.
    static int serial = 0;
    // The counter keeps the names of different tests apart on the shared server. The first test
    // gets "01", so its old bucket is "0123456789abcdef001-olddisk"; the part after the dash is
    // what the task later shows as the disk's name.
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%02x", ++serial);
    oldName_ = std::string("0123456789abcdef0") + suffix + "-olddisk";
    newName_ = std::string("kd2-0123456789abcdef0123456789abcd") + suffix + "-us";
    // The buckets and files are prepared directly on s3rver. The endpoint moves to the proxy only
    // at the end of SetUp, after the writing disk has been stopped, so the proxy sees none of this
    // traffic.
    PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
    NewS3Request("")->CreateAndSetBucket(oldName_.c_str(), nullptr);
    NewS3Request("")->CreateAndSetBucket(newName_.c_str(), nullptr);
    settings_ = std::make_unique<TestSettings>();
    oldConfig_ = &settings_->AddDisk(oldName_);
    newConfig_ = &settings_->AddDisk(newName_);
    BucketManagerStandIn writer(SimpleDiskFactory(SimpleFormat::kLegacy, Backend::kS3));
    KestrelDiskBase& old = writer.Start(*oldConfig_);
    WriteTo(old, "/a.txt", "first file");
    old.CreateDirectory("/docs", 0);
    WriteTo(old, "/docs/b.txt", "second file");
    writer.Stop();
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
  }
  // The task goes first: its hooks capture this fixture, and it holds pointers to host_ and
  // online_. Then the events sink is detached while events_ still exists, and the endpoint returns
  // to s3rver for whatever the base class does.
  void TearDown() override {
    task_.reset();
    SetApplicationEventsSink(nullptr);
    PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
    StandinNetTest::TearDown();
  }

  // Starts the upgrade on a copy of the settings, as the disk manager does.
  void StartUpgrade(bool deleteOld) {
    auto copy = std::make_unique<GlobalConfig>(settings_->Root(), false);
    // Both pointers lead into the copy, so they are looked up before its ownership moves to the
    // task. The move hands over only the unique_ptr; the configuration stays where it is on the
    // heap and the pointers remain valid.
    BucketConfig* oldCopy = copy->FindBucket(oldConfig_->bucketID.value);
    BucketConfig* newCopy = copy->FindBucket(newConfig_->bucketID.value);
    task_ = std::make_unique<UpgradeBucketTask>();
    // The hooks have to be in place before Start. This one picks the source disk: the plain 1.0
    // disk, or the one with the gap in its listings when leftOut_ names a file.
    task_->makeSource = [this]() -> KestrelDiskLegacy* {
      if (!leftOut_.empty()) return WithoutPauses(new ListingLeavesOutAFile(leftOut_));
      return WithoutPauses(new KestrelDiskLegacyS3());
    };
    task_->makeDestination = [] {
      KestrelDiskAdvS3* disk = WithoutPauses(new KestrelDiskAdvS3());
      disk->Directories().SetNotifyDelay(0);  // the flush after the conversion notifies at once
      return disk;
    };
    // Waits are recorded instead of slept, so a retrying conversion costs no time. The hook runs
    // after the lock is released, so it may block without holding up a reader of sleeps_.
    task_->converterSleeper = [this](int ms) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        sleeps_.push_back(ms);
      }
      if (onSleep_) onSleep_();
    };
    task_->onlineCheck = &online_;
    task_->Start(&host_, std::move(copy), oldCopy, newCopy, deleteOld);
  }

  // Looks for a part of the message, as some messages go on with details such as a file path.
  bool Reported(const std::string& text) {
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }
  // Code, details and message must all match in one and the same report, so another error with the
  // same general message does not count as the notice about the kept disk.
  bool KeptOldDiskReported() {
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.code == xUpgradeErrorsOccurred && r.details == "Old online disk not deleted" &&
          r.message == "One or more errors occurred during the upgrade process")
        return true;
    return false;
  }
  std::string Added(const std::string& name) { return "add " + name; }
  // Spelled exactly as RecordingHost::DeleteBucket records it, with account type 0 in front.
  std::string DeletedOld() { return "delete 0 " + oldName_ + " " + S3rverPeer::kAccessKey; }

  // One proxy pointer serves the fixtures derived from this class too. Their suites run one after
  // another, and each builds its own proxy at its start and drops it at its end.
  static inline std::unique_ptr<FaultProxy> proxy_;
  TestRoot root_;
  std::string oldName_;
  std::string newName_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* oldConfig_ = nullptr;
  BucketConfig* newConfig_ = nullptr;
  RecordingHost host_;
  KestrelOnlineCheck online_;
  RecordingEvents events_;
  std::mutex lock_;
  std::vector<int> sleeps_;  // guarded by lock_
  // Runs on the converter's side at each wait. Set it before StartUpgrade, since nothing guards
  // it.
  std::function<void()> onSleep_;
  std::string leftOut_;  // a file name the conversion's listings leave out
  std::unique_ptr<UpgradeBucketTask> task_;
};

TEST_F(UpgradeBucketTaskTest, ACleanUpgradeHandsOverTheNewDiskDeletesTheOldOneAndSaves) {
  StartUpgrade(true);
  task_->Join();
  // The whole list is compared, so the order counts: the new disk is handed over before the old
  // one is deleted, and the configuration is saved last.
  EXPECT_EQ(host_.Taken(), (Calls{Added(newName_), DeletedOld(), "save 2"}));
  EXPECT_FALSE(KeptOldDiskReported());
  // An empty list means that the converter never had to wait. It is read without the lock because
  // Join has already ended the task's thread.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(task_->DisplayName(), "olddisk");

  // The recorder shows only which calls were made, so the new bucket is opened as a 2.0 disk of
  // its own to prove that names and contents arrived, including the file in the subfolder.
  BucketManagerStandIn reader(DiskFactory(Backend::kFormat20S3, false));
  KestrelDiskBase& disk = reader.Start(*newConfig_);
  EXPECT_EQ(ListOf(disk, ""), (std::vector<std::string>{"a.txt", "docs"}));
  EXPECT_EQ(ReadFrom(disk, "/a.txt"), "first file");
  EXPECT_EQ(ReadFrom(disk, "/docs/b.txt"), "second file");
}

// Anything short of a complete conversion of every counted file, without errors and with
// both checks passed, keeps the old disk in its account.
class UpgradeKeepsOldDiskTest;
// The arrangement runs after SetUp and before StartUpgrade, so its faults meet only the upgrade
// and not the writing of the old disk.
struct KeepCase {
  const char* name;
  std::function<void(UpgradeKeepsOldDiskTest&)> arrange;  // faults before the start
  bool addsNewDisk;                                       // else the old one comes back
  const char* message;                                    // reported besides
};
// googletest finds this by its name and prints the case's name in failures, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.name; }

class UpgradeKeepsOldDiskTest : public UpgradeBucketTaskTest, public ::testing::WithParamInterface<KeepCase> {
 public:
  // Public for the cases' arrangements.
  FaultProxy& Proxy() { return *proxy_; }
  const std::string& OldName() const { return oldName_; }
  const std::string& NewName() const { return newName_; }
  TestSettings& Settings() { return *settings_; }
  RecordingHost& Host() { return host_; }
  void LeaveOut(const std::string& name) { leftOut_ = name; }
};

// Deletion is requested in each case, so a missing "delete" entry is the task's own decision. When
// the new disk is refused, its attempt is still recorded, which makes three entries: add new, add
// old, save.
TEST_P(UpgradeKeepsOldDiskTest, TheOldDiskIsNotDeleted) {
  GetParam().arrange(*this);
  StartUpgrade(true);
  task_->Join();
  if (GetParam().addsNewDisk) {
    EXPECT_EQ(host_.Taken(), (Calls{Added(newName_), "save 2"}));
    EXPECT_TRUE(KeptOldDiskReported());
  } else {
    EXPECT_EQ(host_.Taken(), (Calls{Added(newName_), Added(oldName_), "save 2"}));
  }
  EXPECT_TRUE(Reported(GetParam().message));
  // The recorder deletes nothing, so asking the server shows that the task did not remove the
  // bucket itself either.
  EXPECT_TRUE(NewS3Request("")->BucketExists(oldName_.c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Upgrade, UpgradeKeepsOldDiskTest,
    ::testing::Values(KeepCase{"NewDiskCheckFails",
                               [](UpgradeKeepsOldDiskTest& t) {
                                 // The check's database cannot be made in the new disk's cache folder.
                                 const std::string folder = t.Settings().CacheFolder() + "/" + t.NewName();
                                 ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
                                 // A directory takes the name of the database file, so it cannot
                                 // be opened as a file, whatever rights the test runs with.
                                 ASSERT_EQ(mkdir((folder + "/consistency.db").c_str(), 0700), 0);
                               },
                               true, "The consistency check on the new online disk failed"},
                      KeepCase{"OldDiskCheckFails",
                               [](UpgradeKeepsOldDiskTest& t) {
                                 // Only the check lists this deep; the tree is two levels.
                                 t.Proxy().Add(R"([{"match": "GET /)" + t.OldName() +
                                               R"(?prefix=5.", "fault": "status", "code": 403, "times": -1}])");
                               },
                               true, "Consistency check on old online disk failed"},
                      KeepCase{"AnImportFails",
                               [](UpgradeKeepsOldDiskTest& t) {
                                 // The online check still answers "OK" here, so the refused upload
                                 // counts as a failed import. The same fault with the answer "NOT
                                 // OK" makes the conversion wait instead, as
                                 // UpgradeInterruptedTest uses it.
                                 t.Proxy().Add(R"([{"match": "PUT /)" + t.NewName() +
                                               R"(/FILES/", "fault": "status", "code": 403, "times": -1}])");
                               },
                               true, "Failed to import file: /a.txt"},
                      KeepCase{"FewerFilesConvertedThanCounted",
                               // Converted without an error and checked clean, but one file short.
                               [](UpgradeKeepsOldDiskTest& t) { t.LeaveOut("b.txt"); }, true,
                               "One or more errors occurred during the upgrade process"},
                      KeepCase{"TheNewDiskCannotBeAdded", [](UpgradeKeepsOldDiskTest& t) { t.Host().failAdds = 1; },
                               false, "An error occurred while adding tje converted online disk to the configuration"}),
    [](const ::testing::TestParamInfo<KeepCase>& info) { return info.param.name; });

// The conversion waits for the network (its imports fail and the check says offline)
// when the upgrade is cancelled (true) or stopped (false): the old disk comes back and is
// saved.
class UpgradeInterruptedTest : public UpgradeBucketTaskTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpgradeInterruptedTest, MidConversionTheOldDiskComesBackAndIsSaved) {
  server_->SetCheckAnswer("NOT OK");
  proxy_->Add(R"([{"match": "PUT /)" + newName_ + R"(/FILES/", "fault": "status", "code": 403, "times": -1}])");
  // Both are shared and captured by value, because the task may still call the hook after a failed
  // assertion has left this function. The once_flag is needed since the converter waits repeatedly
  // and a second set_value would throw.
  auto waiting = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  onSleep_ = [waiting, once] {
    std::call_once(*once, [&] { waiting->set_value(); });
    // The recorded waits return at once, so without this short pause the converter would retry in
    // a tight loop until it is interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  StartUpgrade(true);
  // From here on the conversion is known to be waiting, so the report and the interruption below
  // meet it midway and not before its start.
  ASSERT_EQ(waiting->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  OperationReport report;
  task_->FillOperationReport(report);
  ASSERT_GE(report.Count(), 1u);
  const OperationReportEntry* entry = report.First();
  EXPECT_EQ(entry->opType, OperationType::UpgradeBucket);
  EXPECT_EQ(entry->operationID, task_->GetOperationID());
  EXPECT_STREQ(entry->path, "olddisk");
  // The two files are /a.txt and /docs/b.txt; the folder is not counted. Progress stays at 0
  // because no import has succeeded.
  EXPECT_EQ(entry->maxProgress, 2) << "the old check's files";
  EXPECT_EQ(entry->totalProgress, 0);

  // Cancel only asks for the end, so Join has to follow. After Stop the results are read straight
  // away, which relies on it returning only when the task has finished.
  if (GetParam()) {
    task_->Cancel();
    task_->Join();
  } else {
    task_->Stop();
  }
  // Although deletion was requested, there is neither a "delete" entry nor an addition of the new
  // disk.
  EXPECT_EQ(host_.Taken(), (Calls{Added(oldName_), "save 2"}));
  EXPECT_FALSE(task_->IsRunning());
  EXPECT_TRUE(NewS3Request("")->BucketExists(oldName_.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Upgrade, UpgradeInterruptedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Cancelled" : "Stopped");
                         });

TEST_F(UpgradeBucketTaskTest, DisksOfOtherFormatsAreRefusedAtTheStart) {
  auto copy = std::make_unique<GlobalConfig>(settings_->Root(), false);
  BucketConfig* oldCopy = copy->FindBucket(oldConfig_->bucketID.value);
  BucketConfig* newCopy = copy->FindBucket(newConfig_->bucketID.value);
  UpgradeBucketTask task;
  // The two disks are passed in swapped order, so the 2.0 disk stands where a 1.0 disk is
  // required. Start must throw before the thread runs and before the host is called.
  const KDException e = CatchKD([&] { task.Start(&host_, std::move(copy), newCopy, oldCopy, false); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_NE(std::string(e.errorDetails.c_str()).find("== btLegacy"), std::string::npos);
  EXPECT_FALSE(task.IsRunning());
  EXPECT_TRUE(host_.Taken().empty());
}

}  // namespace
