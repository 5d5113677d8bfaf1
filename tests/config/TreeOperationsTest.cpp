// kd-test-labels: threads
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/KDConfiguration.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/RecordingEvents.h"

namespace {

// Each test starts with its own fresh root and reset counters, so it can state numbers such as 1
// or 4 outright.
class TreeOperations : public ConfigTest {
 protected:
  void SetUp() override { ResetConfigNumbersForTesting(); }
  // The sink and the debug level are process-wide. A sink installed here is a local of its test,
  // so the pointer is cleared before another test runs, and the level goes back to 3 after a test
  // that raised it.
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SetDebugLevel(3);
  }

  // Returns a disk without an owner. The tests pass it to config_ with AddBucket and do not delete
  // it themselves. The account type is an int so that a plain number such as 7 can be tried as
  // well.
  static BucketConfig* Disk(const char* name, const char* accessKey = "", int accountType = atAmazonPersonal) {
    auto* disk = new BucketConfig();
    disk->bucketName.Set(name);
    disk->accessKey.Set(accessKey);
    disk->accountType.Set(static_cast<BucketAccountType>(accountType));
    return disk;
  }

  GlobalConfig config_;
};

TEST_F(TreeOperations, AddedDisksTakeProcessWideNumbers) {
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  // The duplicate line appears at level 4 but not at level 3, as the second half of the test
  // shows.
  SetDebugLevel(4);
  BucketConfig* first = Disk("photos", "AK");
  config_.AddBucket(first);
  EXPECT_EQ(first->bucketID.value, 1);
  EXPECT_EQ(first->globalConfig, &config_);
  EXPECT_TRUE(config_.buckets.modified);
  EXPECT_TRUE(events.Lines().empty());

  config_.AddBucket(Disk("photos", "other key"));  // same name, other account: no line
  config_.AddBucket(Disk("photos", "AK"));
  // A duplicate is reported, not refused: the disk is added either way. Only a match in both name
  // and access key gives the line.
  EXPECT_EQ(config_.buckets.Count(), 3);
  ASSERT_EQ(events.Lines().size(), 1u);
  EXPECT_NE(events.Lines()[0].find("Duplicate bucket being added to configuration."), std::string::npos);
  SetDebugLevel(3);
  config_.AddBucket(Disk("photos", "AK"));
  EXPECT_EQ(events.Lines().size(), 1u);

  // A disk that already holds the next number keeps its flag; the list is marked.
  BucketConfig* numbered = Disk("docs");
  // The four disks above took 1 to 4, so 5 is the next number. The fields are written directly
  // because the flag has to be clear before AddBucket runs.
  numbered->bucketID.value = 5;
  numbered->bucketID.modified = false;
  // Cleared so that the check after AddBucket shows the list being marked even though the disk
  // itself did not change.
  config_.buckets.modified = false;
  config_.AddBucket(numbered);
  EXPECT_EQ(numbered->bucketID.value, 5);
  EXPECT_FALSE(numbered->bucketID.modified);
  EXPECT_TRUE(config_.buckets.modified);
  EXPECT_EQ(config_.FindBucket(5), numbered);
  EXPECT_EQ(config_.FindBucket(99), nullptr);
}

// The read numbers its three disks 1 to 3 and the added one gets 4: reading and adding draw on the
// same counter, so a new disk cannot clash with one just read.
TEST_F(TreeOperations, ADiskAddedAfterARenumberingReadTakesTheNextNumber) {
  ReadConfig(config_,
             "<configuration><GlobalConfig><buckets><value><BucketConfig/></value><value><BucketConfig/></value>"
             "<value><BucketConfig/></value></buckets></GlobalConfig></configuration>",
             nullptr, true);
  BucketConfig* disk = Disk("new");
  config_.AddBucket(disk);
  EXPECT_EQ(disk->bucketID.value, 4);
}

TEST_F(TreeOperations, JobsAndFoldersTakeOwnersAndNumbers) {
  BucketConfig* disk = Disk("photos");
  config_.AddBucket(disk);
  // Cleared so that the later check can only be met by AddBackupJob.
  disk->backupJobs.modified = false;
  auto* simple = new BackupJobConfig();
  auto* block = new BackupJobConfig();
  block->backupJobType.Set(bjBlock);
  disk->AddBackupJob(simple);
  disk->AddBackupJob(block);
  EXPECT_EQ(simple->bucketConfig, disk);
  EXPECT_EQ(simple->backupJobID.value, 1);
  // Jobs of different types share one run of numbers: the block job gets 2, not a 1 of its own.
  EXPECT_EQ(block->backupJobID.value, 2);
  EXPECT_TRUE(disk->backupJobs.modified);
  EXPECT_EQ(disk->CountBackupJobsOfType(bjSimple), 1);
  EXPECT_EQ(disk->CountBackupJobsOfType(bjBlock), 1);
  // A type that no job has counts as zero and is not an error.
  EXPECT_EQ(disk->CountBackupJobsOfType(7), 0);
  EXPECT_EQ(disk->FindBackupJob(2), block);

  auto* folder = new BackupDirectoryConfig();
  block->AddBackupDirectory(folder);
  EXPECT_EQ(folder->backupJobConfig, block);
  EXPECT_EQ(folder->backupDirectoryID.value, 1);
  EXPECT_TRUE(folder->backupDirectoryID.modified);
  EXPECT_TRUE(block->backupDirectories.modified);

  // Copies point at themselves.
  BackupJobConfig copy(*block, true);
  // If the copied folder kept the original's owner pointer, it would lead back to block and dangle
  // once that job is gone.
  EXPECT_EQ(copy.backupDirectories.First()->backupJobConfig, &copy);
  // The copy belongs to no disk until it is added to one, but it keeps the number of its original,
  // so the number alone does not tell the two apart.
  EXPECT_EQ(copy.bucketConfig, nullptr);
  EXPECT_EQ(copy.backupJobID.value, 2);
}

TEST_F(TreeOperations, ProviderNamesAndSecretKeys) {
  config_.amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "AK1", "SK1"));
  // Both accounts use AK1. The first in the list supplies the name and the secret, so SK-later
  // must not turn up.
  config_.amazonAccounts.Append(ConfigAmazonAccount::Create("Second", "AK1", "SK-later"));
  // The account's nickname serves as provider name only for a personal disk, while the secret is
  // looked up by access key whatever the type. That is why type 7 gives "Unknown" and still finds
  // SK1.
  const struct {
    const char* accessKey;
    int accountType;
    const char* provider;
    const char* secret;
  } cases[] = {
      {"AK1", atAmazonPersonal, "Work", "SK1"},
      {"AK2", atAmazonPersonal, "Unknown", ""},
      {"ak1", atAmazonPersonal, "Unknown", ""},  // access keys compare byte for byte
      {"AK1", atAmazonHosted, "Amazon S3", "SK1"},
      {"AK1", atCloudFiles, "Rackspace Cloud Files", "SK1"},
      {"AK1", 7, "Unknown", "SK1"},
  };
  for (const auto& c : cases) {
    BucketConfig* disk = Disk("d", c.accessKey, c.accountType);
    config_.AddBucket(disk);
    EXPECT_EQ(Str(disk->GetProviderName()), c.provider) << c.accessKey << " " << c.accountType;
    EXPECT_EQ(Str(disk->GetSecretKey()), c.secret) << c.accessKey;
    EXPECT_EQ(disk->GetAccountType(), c.accountType);
  }
  // A disk outside any tree has no root to ask for accounts or the cache folder. These calls must
  // fail with an assertion error that names the condition.
  BucketConfig loose;
  // The unary plus turns each lambda into a plain function pointer. Without it the three have
  // different closure types and the braced list has no common element type.
  for (auto call : {+[](BucketConfig& b) { b.GetProviderName(); }, +[](BucketConfig& b) { b.GetSecretKey(); },
                    +[](BucketConfig& b) { b.GetCachePath(); }}) {
    KDException e = CatchKD([&] { call(loose); });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(Str(e.errorDetails), "globalConfig != NULL");
  }
}

TEST_F(TreeOperations, FormatDisplayNameAndCachePath) {
  const std::string adv = "kd2-0123456789abcdef0123456789abcdef-eu/Photos";
  BucketConfig* disk = Disk(adv.c_str());
  config_.AddBucket(disk);
  EXPECT_EQ(disk->GetBucketType(), btAdv);
  // Only the part after the slash is shown to the user, while the cache path below uses the full
  // name.
  EXPECT_EQ(Str(disk->GetDisplayName()), "Photos");
  EXPECT_EQ(Str(disk->GetCachePath()), root_.Path() + "/var/cache/kestreldisk/server-cache/" + adv + "/");
  config_.cacheDirectory.Set("/srv/cache");  // a folder set without its trailing '/'
  // The separator is added only where it is missing: the default folder ends in '/' and must not
  // get a second one.
  EXPECT_EQ(Str(disk->GetCachePath()), "/srv/cache/" + adv + "/");

  // A name that would lead out of the cache folder never becomes a path.
  for (const char* bad : {"../../etc", "", "a/b", "..", "kd2-0123456789abcdef0123456789abcdef-eu/../x"}) {
    // Set accepts the bad name, and the check comes with GetCachePath, so a name that was merely
    // stored is caught as well.
    disk->bucketName.Set(bad);
    KDException e = CatchKD([&] { disk->GetCachePath(); });
    EXPECT_EQ(e.code, xInvalidBucketName) << bad;
  }
}

TEST_F(TreeOperations, FeatureBits) {
  BucketConfig* compat = Disk("plain-name");
  BucketConfig* adv = Disk("kd2-0123456789abcdef0123456789abcdef-us/a");
  config_.AddBucket(compat);
  config_.AddBucket(adv);
  EXPECT_TRUE(compat->IsFeatureDisabled(kFeatureSyncFolders));  // format 0 has no sync folders
  EXPECT_FALSE(adv->IsFeatureDisabled(kFeatureSyncFolders));
  adv->bucketDisabledFeatures.Set(kFeatureNetworkDrive | kFeatureBlockBackups);
  EXPECT_TRUE(adv->IsFeatureDisabled(kFeatureNetworkDrive | kFeatureBlockBackups));
  // A mask of several bits counts as disabled only if every bit in it is. Here the network drive
  // bit is set and the other is not, so the answer is false.
  EXPECT_FALSE(adv->IsFeatureDisabled(kFeatureNetworkDrive | kFeatureSimpleBackups));
  EXPECT_FALSE(adv->HasAccountFeature(kAccountFeatureGateway));
  // Account features sit in the root, not in the disk, so setting the bits there changes the
  // answer for a disk already in the tree.
  config_.featureBits.Set(kAccountFeatureGateway | 1);
  EXPECT_TRUE(adv->HasAccountFeature(kAccountFeatureGateway));
  // Without a root the answer is plain false, unlike GetSecretKey, which throws for such a disk.
  EXPECT_FALSE(BucketConfig().HasAccountFeature(kAccountFeatureGateway));
}

// Platform 0 uses mapDrive and platform 1 mountVolume. Both 7 and 2 end up in mountPath, so the
// text enabled for 7 is read back with 2.
TEST_F(TreeOperations, NetworkDriveValuesByPlatform) {
  ConfigNetworkDrive drive("networkDrive");
  drive.Enable(0, "K:");
  drive.Enable(1, "Kestrel");
  drive.Enable(7, "/mnt/kestrel");
  EXPECT_EQ(Str(drive.mapDrive.value), "K:");
  EXPECT_EQ(Str(drive.mountVolume.value), "Kestrel");
  EXPECT_EQ(Str(drive.GetPlatformValue(2)), "/mnt/kestrel");
  EXPECT_TRUE(drive.mountPath.modified);
  drive.Disable(1);
  EXPECT_FALSE(drive.IsEnabled(1));
  // Disabling one platform clears only its own field, so the value for this system is still there.
  EXPECT_TRUE(drive.IsEnabled(GetPlatformType()));
}

// Switching a disk's drive on for this system touches mountPath alone; the same text
// again leaves its flag as it was, and an empty value is the same as Disable.
TEST_F(TreeOperations, DriveOnThisSystemWritesMountPathOnly) {
  ConfigNetworkDrive drive("networkDrive");
  drive.Enable(2, "/mnt/kestrel");
  EXPECT_EQ(Str(drive.mountPath.value), "/mnt/kestrel");
  EXPECT_TRUE(drive.mountPath.modified);
  EXPECT_FALSE(drive.mapDrive.modified);
  EXPECT_FALSE(drive.mountVolume.modified);
  // Cleared so that the next call can show that setting an equal text does not mark the field.
  drive.mountPath.modified = false;
  drive.Enable(2, "/mnt/kestrel");
  EXPECT_FALSE(drive.mountPath.modified);
  drive.Enable(2, "");
  EXPECT_FALSE(drive.IsEnabled(2));
  EXPECT_TRUE(drive.mountPath.modified);
}

TEST_F(TreeOperations, TakeSelectionFromMovesFoldersAndSharesAndRenumbers) {
  const auto folder = [](const char* path) {
    auto* f = new BackupDirectoryConfig();
    f->directoryName.Set(path);
    return f;
  };
  const auto share = [](const char* path) {
    auto* s = new NetworkShareConfig();
    s->uncPath.Set(path);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<const char*> jobFolders, jobShares, sourceFolders, sourceShares;
  } cases[] = {
      {"replaces the job's own", {"/old"}, {"//old/share"}, {"/home/a", "/srv/b"}, {"//nas/x", "//nas/y"}},
      {"into an empty job", {}, {}, {"/home/a"}, {"//nas/x"}},
      {"an empty source empties the job", {"/old", "/older"}, {"//old/share"}, {}, {}},
  };
  for (const Case& c : cases) {
    BackupJobConfig job, source;
    for (const char* p : c.jobFolders) job.AddBackupDirectory(folder(p));
    for (const char* p : c.jobShares) job.networkShares.Append(share(p));
    for (const char* p : c.sourceFolders) source.AddBackupDirectory(folder(p));
    for (const char* p : c.sourceShares) source.networkShares.Append(share(p));
    // Filling the job has marked its lists, so the flags are cleared and what is seen later comes
    // from TakeSelectionFrom.
    job.backupDirectories.modified = false;
    job.networkShares.modified = false;
    const int before = NextBackupDirectoryNumber();  // takes a number: the next folder gets the one after

    // Worked through for the first row: "/old" took 1 and the source folders 2 and 3, so before is
    // 4 and the moved folders end up with 5 and 6. They do not keep the numbers they had in the
    // source.
    job.TakeSelectionFrom(source);
    EXPECT_EQ(source.backupDirectories.Count(), 0) << c.name;
    EXPECT_EQ(source.networkShares.Count(), 0) << c.name;
    std::vector<std::string> folders, shares;
    int expectedID = before;
    for (BackupDirectoryConfig* f : job.backupDirectories) {
      folders.push_back(Str(f->directoryName.value));
      EXPECT_EQ(f->backupJobConfig, &job) << c.name;
      EXPECT_EQ(f->backupDirectoryID.value, ++expectedID) << c.name;
    }
    for (NetworkShareConfig* s : job.networkShares) shares.push_back(Str(s->uncPath.value));
    EXPECT_EQ(folders, std::vector<std::string>(c.sourceFolders.begin(), c.sourceFolders.end())) << c.name;
    EXPECT_EQ(shares, std::vector<std::string>(c.sourceShares.begin(), c.sourceShares.end())) << c.name;
    // A list counts as changed if either side held something, so taking an empty source still
    // marks a list that had entries. Nothing replaced by nothing would leave the flag clear.
    const bool changed = !c.jobFolders.empty() || !c.sourceFolders.empty();
    EXPECT_EQ(job.backupDirectories.modified, changed) << c.name;
    EXPECT_EQ(job.networkShares.modified, !c.jobShares.empty() || !c.sourceShares.empty()) << c.name;
  }
}

// The volume must be the path or a folder above it: a disk mounted at /mnt/Photos is
// not the disk of /mnt/Photos Old/a.
TEST_F(TreeOperations, AVolumePathMatchesWholeFoldersOnly) {
  const int here = GetPlatformType();
  BucketConfig* photos = Disk("photos");
  BucketConfig* unmounted = Disk("unmounted");
  BucketConfig* old = Disk("old");
  BucketConfig* slash = Disk("slash");
  // The mount paths are set for the platform the test runs on, since the lookup gets no platform
  // and works with this system's value.
  photos->networkDrive.Enable(here, "/mnt/Photos");
  old->networkDrive.Enable(here, "/mnt/Photos Old");
  slash->networkDrive.Enable(here, "/media/");
  // The disk without a mount path goes in first: if its empty path counted as a prefix, it would
  // match before the others and the misses would turn into hits.
  for (BucketConfig* d : {unmounted, photos, old, slash}) config_.AddBucket(d);
  // "/mnt/PhotosX" begins with a mount path but does not go on with '/', and
  // "/Volumes//mnt/Photos" has one only further in, so neither matches. A mount path with its own
  // trailing slash, "/media/", still matches what lies below it.
  const struct {
    const char* path;
    BucketConfig* disk;
  } cases[] = {
      {"/mnt/Photos", photos},           {"/mnt/Photos/2019/a.jpg", photos},
      {"/mnt/Photos Old/a", old},        {"/mnt/PhotosX", nullptr},
      {"/mnt/Photo", nullptr},           {"/media/x", slash},
      {"/Volumes//mnt/Photos", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    BucketConfig* found = nullptr;
    EXPECT_EQ(config_.FindBucketByVolumePath(c.path, &found), c.disk != nullptr) << c.path;
    EXPECT_EQ(found, c.disk) << c.path;
  }
  // The result pointer may be left out when only the yes or no matters, and a null path is a miss
  // rather than an error.
  EXPECT_TRUE(config_.FindBucketByVolumePath("/mnt/Photos/x"));
  EXPECT_FALSE(config_.FindBucketByVolumePath(nullptr));
}

TEST_F(TreeOperations, NumbersStayUniqueAcrossThreadsAndTrees) {
  constexpr int kThreads = 4;
  constexpr int kDisks = 50;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own inner list.
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<GuardedThread> threads;
  std::vector<std::unique_ptr<GlobalConfig>> trees;
  // Each thread has a tree to itself, which leaves the number counter as what the threads share.
  for (int t = 0; t < kThreads; t++) trees.push_back(std::make_unique<GlobalConfig>());
  for (int t = 0; t < kThreads; t++) {
    // The index is captured by value, because the loop changes t while earlier threads may still
    // be running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDisks; i++) {
        auto* disk = new BucketConfig();
        trees[size_t(t)]->AddBucket(disk);
        ids[size_t(t)].push_back(disk->bucketID.value);
      }
    });
  }
  // The lists may be read only after all threads have ended.
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 200 different numbers with 1 as the lowest and 200 as the highest leave no room for a gap, so
  // no number was given twice or lost.
  EXPECT_EQ(all.size(), size_t(kThreads * kDisks));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kDisks);
}

}  // namespace
