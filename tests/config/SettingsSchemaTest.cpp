/*
 * Checks the settings tree against the XML it writes and reads: which keys an element gets, in
 * what order, with which defaults, and what reading changes on the way. The tests either write an
 * object and flatten the resulting element to one line of text, or read a small document into an
 * object and look at its values, modified flags and owner pointers. Because whole elements are
 * compared as one string, a key that is added, dropped or moved shows up as a mismatch. Disk, job
 * and folder numbers come from counters that outlive a single tree, so the fixture resets them
 * before each test and the expected numbers rely on that.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/KDConfiguration.h"
#include "foundation/port/KestrelPortSystem.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/support/ScopedLocalTime.h"

namespace {

// The children of an element as "name=text" for leaves and "name{...}" for elements with
// children, joined by '|'.
std::string Flatten(const KXMLElement* e) {
  std::string out;
  for (const KXMLElement* c = e->children.First(); c; c = KXMLElement::Children::Next(c)) {
    if (!out.empty()) out += '|';
    // Names and texts are copied by their stored length, so nothing here relies on a terminating
    // zero.
    out.append(c->name.text, size_t(c->name.length));
    // Children win over text, so an element holding both shows only its children. An empty list
    // has no children and prints like an empty string, as in "buckets=".
    if (c->children.Count())
      out += "{" + Flatten(c) + "}";
    else
      out += "=" + std::string(c->text.text, size_t(c->text.length));
  }
  return out;
}

// Goes through the real writer and parser, so the string shows what a later read would see. The
// "<missing>" text turns a wrong path or an unwritten element into a readable mismatch instead of
// a null dereference. The element comes from doc, which therefore has to stay in scope until
// Flatten has built its copy.
std::string FlattenWritten(const ConfigItem& item, const char* path) {
  auto doc = ParseConfig(WriteConfig(item));
  const KXMLElement* e = doc->FindFrom(doc->Root(), path);
  return e ? Flatten(e) : "<missing>";
}

// The length must match exactly and uppercase digits fail, so "AB" is refused even with length 2.
bool IsLowerHex(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The counters are reset before each test because numbers used up by an earlier one would
// otherwise shift the ids expected here.
class SettingsSchema : public ConfigTest {
 protected:
  void SetUp() override { ResetConfigNumbersForTesting(); }
};

// Children of archiveConfig with their defaults. Disks and jobs both write this group, so both
// expectations splice in the same text.
const char kArchive[] =
    "archiveUpdated=1|archiveDeleted=1|maxArchiveSize=5000|maxArchiveCount=10|enableExcludeTypes=0|"
    "enableExcludeFolders=0|archiveExcludeTypes=|archiveExcludeFolders=";
// Used for uploadLimit as well as downloadLimit, which start out with equal values.
const char kRateLimit[] = "enableLimit=0|rateLimit=200|limitTimeRange=0|startTime=0|endTime=0";

// Values that differ per object or machine (the GUID, the cache folder under the test root, the
// computer name) are spliced into the expected text from their live sources; the rest is fixed.
TEST_F(SettingsSchema, ADefaultRootWritesEveryKeyInOrderWithItsDefault) {
  GlobalConfig config;
  const std::string guid = Str(config.configGUID.value);
  const std::string expected =
      "configGUID=" + guid +
      "|proxyServer{enabled=0|proxyServer=|userName=|password=|proxyType=0}|listenPort=2667|cacheDirectory=" +
      root_.Path() + "/var/cache/kestreldisk/server-cache/|logDuration=30|largeWindows=0|useSSL=1|" +
      "loginAccount{userName=|password=|domain=}|enableUpdateCheck=1|sendGrowlNotifications=1|" +
      "enableUpdateInstall=0|enableSync=1|passwordPrompt=0|securityFlags=0|computerName=" + Str(GetComputerName()) +
      "|useFileSystemDriver=1|useFileSystemNetworkRedirector=1|uploadLimit{" + kRateLimit + "}|downloadLimit{" +
      kRateLimit + "}|amazonAccounts=|buckets=|loginTicket=|enableDebugMode=0|useServiceNet=0|" +
      "PublishConfig{publishActive=0|bucketID=0|timeToLive=7}|subAccountFlag=0|featureBits=0|syncRescanInterval=300|" +
      "enableWebVolume=0|webVolumeLogCapacity=200";
  EXPECT_EQ(FlattenWritten(config, "GlobalConfig"), expected);
  // Counts the top-level keys of the string above: a nested group such as proxyServer or
  // PublishConfig counts as one.
  EXPECT_EQ(config.ChildCount(), 30);
  // The generated GUID and encryption key leave a fresh root unmodified, unlike a new job, whose
  // GUID carries the flag.
  EXPECT_FALSE(config.IsModified());
  EXPECT_TRUE(IsLowerHex(guid, 32)) << guid;
  EXPECT_TRUE(IsLowerHex(Str(config.configEncryptionKey.value), 32));
  // configEncryptionKey is no child of the root's element.
  EXPECT_EQ(config.FindChild("configEncryptionKey"), nullptr);

  // A second root in the same process must get its own GUID and key, which rules out values that
  // are made once and shared.
  GlobalConfig other;
  EXPECT_NE(Str(other.configGUID.value), guid);
  EXPECT_NE(Str(other.configEncryptionKey.value), Str(config.configEncryptionKey.value));
}

TEST_F(SettingsSchema, DisksJobsAndFoldersWriteEveryKeyInOrderWithItsDefault) {
  BucketConfig bucket;
  EXPECT_EQ(FlattenWritten(bucket, "BucketConfig"),
            std::string("bucketName=|plusServer=gateway.kestreldisk.com|bucketID=0|accountType=3|accessKey=|"
                        "secretKey=|cacheCheckInterval=120|maxCacheSize=1000|retryCount=6|asyncOperations=1|"
                        "uploadDsstore=0|encryptionKey=|decryptionKeys=|useFastCopy=1|uploadResume=1|"
                        "deltaUpdates=1|plusFallback=0|archiveFlag=3|archiveConfig{") +
                kArchive +
                "}|archiveCleanupConfig{minArchiveCount=0|archiveDuration=95}|"
                "networkDrive{mapDrive=|mountVolume=|mountPath=}|localhostDriveMapping=0|"
                "archivePath=/~VersionArchive|bucketAccess=3|blockBackupGUID=|backupJobs=|syncConfig=|"
                "linuxAllowOthers=0|lastBackupValidationResult=0|bucketDisabledFeatures=0");
  // The object has this field, yet the text above has no such key: it is not part of what a disk
  // writes.
  EXPECT_EQ(Str(bucket.backendBucketID.value), "0");

  BackupJobConfig job;
  // A new schedule picks its own hour and minute, so they are taken from the job under test.
  // ANewScheduleFollowsTheLocalZone checks which values may come up.
  const std::string schedule =
      "schedule{interval=5|dayOfWeek=0|hourOfDay=" + std::to_string(job.schedule.hourOfDay.value) +
      "|minOfHour=" + std::to_string(job.schedule.minOfHour.value) + "}";
  // multipleUploads is missing from this text on purpose: a new job has no written count, and
  // AJobsUploadCountIsKeptOnlyWhereItWasWritten covers when the key appears.
  EXPECT_EQ(FlattenWritten(job, "BackupJobConfig"),
            "jobName=My Backup|enabled=1|backupJobID=0|backupJobGUID=" + Str(job.backupJobGUID.value) + "|" + schedule +
                "|maxBackupMin=0|runMissedAsap=0|wakeFromSleep=1|autoCleanup=0|useSnapshots=1|" +
                "ignoreTZChanges=0|customArchiveConfig=0|archiveConfig{" + kArchive +
                "}|archiveCleanupConfig{minArchiveCount=0|archiveDuration=95}|backupDirectories=|" +
                "reportSummaries=1|reportLogs=1|networkShares=|backupJobType=0|scriptsEnabled=0|" +
                "preBackupScript=|postBackupScript=|failureBackupScript=");
  // A new job's GUID is marked modified.
  EXPECT_TRUE(IsLowerHex(Str(job.backupJobGUID.value), 16));
  EXPECT_TRUE(job.backupJobGUID.modified);
  EXPECT_NE(Str(BackupJobConfig().backupJobGUID.value), Str(job.backupJobGUID.value));

  EXPECT_EQ(FlattenWritten(BackupDirectoryConfig(), "BackupDirectoryConfig"),
            "directoryName=|backupDirectoryID=0|includeSubdirs=1|alwaysBackup=0|basePath=|fileList=|"
            "includeType=2|excludeDirectories=|excludeFiles=|excludeDirectoriesWildcard=|"
            "excludeFilesWildcard=|syncDirection=0");
  EXPECT_EQ(FlattenWritten(ConfigAmazonAccount(), "amazonAccount"), "accessKey=|secretKey=|nickname=");
  EXPECT_EQ(FlattenWritten(NetworkShareConfig(), "NetworkShareConfig"), "uncPath=|username=|password=");
}

// A job's upload count is written only once it was read from the settings or set (to any
// value, the default 1 included): absent, the run chooses one (from the CPUs and the
// storage); written, it stays what it says through reading, writing and copying.
TEST_F(SettingsSchema, AJobsUploadCountIsKeptOnlyWhereItWasWritten) {
  struct Case {
    const char* name;
    const char* element;  // the job's element in the settings read ("": none)
    int set;              // then set to this (0: not set)
    // Presence is tracked apart from the value: "absent" and "written as the default" both hold 1
    // and differ only here.
    bool present;
    int value;
  };
  const Case cases[] = {
      {"absent", "", 0, false, 1},
      {"absent, set to the default", "", 1, true, 1},
      {"absent, set", "", 3, true, 3},
      {"written as the default", "<multipleUploads>1</multipleUploads>", 0, true, 1},
      {"written", "<multipleUploads>6</multipleUploads>", 0, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupJobConfig job;
    // With an empty element the job is still read, so the absent rows prove that reading a job
    // without the key does not make it present.
    ReadConfig(job, std::string("<configuration><BackupJobConfig>") + c.element + "</BackupJobConfig></configuration>");
    // Zero can mean "not set" only because no row wants to set 0.
    if (c.set) job.multipleUploads.Set(c.set);
    BackupJobConfig copy(job, false);
    BackupJobConfig reread;
    ReadConfig(reread, WriteConfig(job));
    // The copy and the reread job are both made after Set, so all three have to agree on presence
    // and value.
    for (const BackupJobConfig* j : {&job, &copy, &reread}) {
      EXPECT_EQ(j->multipleUploads.IsPresent(), c.present);
      EXPECT_EQ(j->multipleUploads.value, c.value);
    }
    // An absent count must leave out the whole key. Writing it with the value 1 would make the
    // next read treat it as chosen.
    EXPECT_EQ(FlattenWritten(job, "BackupJobConfig").find("multipleUploads=") != std::string::npos, c.present);
  }
}

// The disk takes its default server from the setting while it is being constructed, so the scoped
// setting has to be in place before BucketConfig() runs.
TEST_F(SettingsSchema, TheGatewayHostIsASetting) {
  ScopedKestrelSetting host(storageGatewayHostSetting, "127.0.0.1:8443");
  EXPECT_EQ(Str(BucketConfig().plusServer.value), "127.0.0.1:8443");
}

TEST_F(SettingsSchema, ANewScheduleFollowsTheLocalZone) {
  const struct {
    // Etc zone names use the reversed POSIX sign: "Etc/GMT+5" lies five hours behind UTC and
    // "Etc/GMT-1" one hour ahead.
    const char* zone;
    std::set<int> hours;
  } cases[] = {
      {"Etc/GMT+8", {1, 2}},                                                  // UTC-8
      {"Etc/GMT+5", {22, 23}}, {"Etc/GMT+4", {0, 1}}, {"Etc/GMT-1", {0, 1}},  // UTC+1
      {"UTC", {0, 1}},
  };
  for (const auto& c : cases) {
    ScopedLocalTime zone(c.zone, "en_US");
    std::set<int> hours;
    // One schedule shows only one hour, so forty are made per zone. The collected set must then
    // equal the expected pair: both hours have to turn up, and no other.
    for (int i = 0; i < 40; i++) {
      ConfigBackupSchedule schedule("schedule");
      hours.insert(schedule.hourOfDay.value);
      // Together with the next check this allows 0, 5, 10 and so on up to 55.
      EXPECT_EQ(schedule.minOfHour.value % 5, 0);
      EXPECT_LT(schedule.minOfHour.value, 60);
      // The flags follow the value: a minute or hour that comes out as 0 equals the default and
      // stays unmodified. In UTC, hour 1 is marked and hour 0 is not.
      EXPECT_EQ(schedule.minOfHour.modified, schedule.minOfHour.value != 0);
      EXPECT_EQ(schedule.hourOfDay.modified, schedule.hourOfDay.value != 0);
    }
    EXPECT_EQ(hours, c.hours) << c.zone;
  }
}

// Both arguments are runs of <value> items, one per list entry, so several disks or accounts fit
// in one string. Left empty, they give an empty list.
std::string DiskFile(const std::string& disk, const std::string& accounts = "") {
  return "<configuration><GlobalConfig><amazonAccounts>" + accounts + "</amazonAccounts><buckets>" + disk +
         "</buckets></GlobalConfig></configuration>";
}

// All three disks are stored with account type 3. The first has a key pair without a stored
// account, the second has no keys, and the third uses AK2, which is already stored with a
// different secret.
TEST_F(SettingsSchema, UndecidedAccountTypesAndSecretKeysAreFixedUpOnReading) {
  GlobalConfig config;
  ReadConfig(config, DiskFile("<value><BucketConfig><accountType>3</accountType><accessKey>AK1</accessKey>"
                              "<secretKey>SK1</secretKey></BucketConfig></value>"
                              "<value><BucketConfig><accountType>3</accountType></BucketConfig></value>"
                              "<value><BucketConfig><accountType>3</accountType><accessKey>AK2</accessKey>"
                              "<secretKey>SK2-disk</secretKey></BucketConfig></value>",
                              "<value><amazonAccount><accessKey>AK2</accessKey><secretKey>SK2</secretKey>"
                              "<nickname>Work</nickname></amazonAccount></value>"));
  ASSERT_EQ(config.buckets.Count(), 3);
  BucketConfig* withKey = config.buckets.First();
  BucketConfig* withoutKey = config.buckets.Next(withKey);
  BucketConfig* stored = config.buckets.Next(withoutKey);
  // The access key decides the type: a disk that has one becomes personal, a disk without one
  // becomes hosted. Either change marks the field modified.
  EXPECT_EQ(withKey->accountType.value, atAmazonPersonal);
  EXPECT_TRUE(withKey->accountType.modified);
  EXPECT_EQ(withoutKey->accountType.value, atAmazonHosted);
  EXPECT_TRUE(withoutKey->accountType.modified);
  // The keys moved from the disks into the stored accounts.
  for (const BucketConfig* b : config.buckets) {
    EXPECT_EQ(Str(b->secretKey.value), "");
    EXPECT_EQ(b->globalConfig, &config);
  }
  EXPECT_TRUE(withKey->secretKey.modified);
  // AK2 was stored already and AK1 was added. The third disk adds no account, although its own
  // secret differed from the stored one.
  ASSERT_EQ(config.amazonAccounts.Count(), 2);
  // The new account goes to the end of the list, behind the one that was read.
  const ConfigAmazonAccount* added = config.amazonAccounts.Last();
  EXPECT_EQ(Str(added->nickname.value), "My Amazon S3 Account");
  EXPECT_EQ(Str(added->accessKey.value), "AK1");
  EXPECT_EQ(Str(added->secretKey.value), "SK1");
  // This account was not in the text that was read, so its fields and the list count as changed.
  EXPECT_TRUE(added->nickname.modified && added->accessKey.modified && added->secretKey.modified);
  EXPECT_TRUE(config.amazonAccounts.modified);
  EXPECT_EQ(Str(stored->GetSecretKey()), "SK2");  // the stored account's key wins
  EXPECT_EQ(Str(withKey->GetSecretKey()), "SK1");
}

TEST_F(SettingsSchema, ReadingFillsAnEmptyComputerNameAndNeverTheBackendBucketID) {
  GlobalConfig config;
  ReadConfig(config,
             "<configuration><GlobalConfig><computerName/><buckets><value><BucketConfig>"
             "<backendBucketID>77</backendBucketID></BucketConfig></value></buckets>"
             "</GlobalConfig></configuration>");
  EXPECT_EQ(Str(config.computerName.value), Str(GetComputerName()));
  // Filling in the name does not count as a change, in contrast to the account types fixed up on
  // reading.
  EXPECT_FALSE(config.computerName.modified);
  BucketConfig* bucket = config.buckets.First();
  // The 77 in the text is ignored and the default stays.
  EXPECT_EQ(Str(bucket->backendBucketID.value), "0");
  bucket->backendBucketID.Set("77");
  // Even a value put in with Set stays out of the written text, so this number lives only in
  // memory.
  EXPECT_EQ(WriteConfig(config).find("backendBucketID"), std::string::npos);
  // Copies carry it.
  EXPECT_EQ(Str(BucketConfig(*bucket, false).backendBucketID.value), "77");
}

// Reading turns backslashes into '/', collapses repeated slashes and makes the path begin and end
// with one. "Photos\2019\" gains a leading slash, "//a//b" becomes "/a/b/", and an empty or absent
// path becomes "/".
TEST_F(SettingsSchema, BasePathsAreNormalisedOnReading) {
  const struct {
    const char* element;
    const char* basePath;
  } cases[] = {
      {"<basePath>Photos\\2019\\</basePath>", "/Photos/2019/"},
      {"<basePath>//a//b</basePath>", "/a/b/"},
      {"<basePath>/</basePath>", "/"},
      {"<basePath/>", "/"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    BackupDirectoryConfig folder;
    ReadConfig(folder, std::string("<configuration><BackupDirectoryConfig>") + c.element +
                           "</BackupDirectoryConfig></configuration>");
    EXPECT_EQ(Str(folder.basePath.value), c.basePath) << c.element;
    // The stored text may differ from the value now held, yet the folder is not marked modified
    // for it.
    EXPECT_FALSE(folder.basePath.modified);
  }
}

// A disk with jobs numbered 7 and 9, each with a folder numbered 3, and one sync folder.
const char kNumberedDisk[] =
    "<value><BucketConfig><bucketID>5</bucketID><backupJobs>"
    "<value><BackupJobConfig><backupJobID>7</backupJobID><backupDirectories><value><BackupDirectoryConfig>"
    "<backupDirectoryID>3</backupDirectoryID></BackupDirectoryConfig></value></backupDirectories>"
    "</BackupJobConfig></value>"
    "<value><BackupJobConfig><backupJobID>9</backupJobID><backupDirectories><value><BackupDirectoryConfig>"
    "<backupDirectoryID>3</backupDirectoryID></BackupDirectoryConfig></value></backupDirectories>"
    "</BackupJobConfig></value>"
    "</backupJobs><syncConfig><value><BackupDirectoryConfig><backupDirectoryID>4</backupDirectoryID>"
    "</BackupDirectoryConfig></value></syncConfig></BucketConfig></value>";

TEST_F(SettingsSchema, RenumberingReplacesStoredNumbersButJobFoldersAreAlwaysRenumbered) {
  GlobalConfig kept;
  // The last argument decides about renumbering. With false, the disk keeps 5 and the jobs keep 7
  // and 9.
  ReadConfig(kept, DiskFile(kNumberedDisk), nullptr, false);
  BucketConfig* disk = kept.buckets.First();
  EXPECT_EQ(disk->bucketID.value, 5);
  std::vector<int> jobs, folders;
  for (const BackupJobConfig* job : disk->backupJobs) {
    jobs.push_back(job->backupJobID.value);
    EXPECT_EQ(job->bucketConfig, disk);
    for (const BackupDirectoryConfig* f : job->backupDirectories) {
      folders.push_back(f->backupDirectoryID.value);
      EXPECT_EQ(f->backupJobConfig, job);
      EXPECT_TRUE(f->backupDirectoryID.modified);
    }
  }
  EXPECT_EQ(jobs, (std::vector<int>{7, 9}));
  // Both folders were stored as 3 and get new numbers even in a read that keeps the others. The
  // count runs on across jobs: the folder of job 7 gets 1 and that of job 9 gets 2.
  EXPECT_EQ(folders, (std::vector<int>{1, 2}));
  // Sync folders get neither number nor owner.
  EXPECT_EQ(disk->syncConfig.First()->backupDirectoryID.value, 4);
  EXPECT_EQ(disk->syncConfig.First()->backupJobConfig, nullptr);

  GlobalConfig renumbered;
  ReadConfig(renumbered, DiskFile(kNumberedDisk), nullptr, true);
  disk = renumbered.buckets.First();
  EXPECT_EQ(disk->bucketID.value, 1);
  jobs.clear();
  for (const BackupJobConfig* job : disk->backupJobs) jobs.push_back(job->backupJobID.value);
  EXPECT_EQ(jobs, (std::vector<int>{1, 2}));
  // This 3 is a new number that happens to equal the stored one. The first read used up 1 and 2,
  // and nothing resets the folder counter between the two reads.
  EXPECT_EQ(disk->backupJobs.First()->backupDirectories.First()->backupDirectoryID.value, 3);
}

// Each number is read at its place and written again, and its text must come back unchanged. That
// includes negative numbers and 2147483647, the largest 32-bit signed value.
TEST_F(SettingsSchema, EveryEnumerationValueRoundTrips) {
  const struct {
    const char* path;  // below GlobalConfig
    // The accountType row has no 3, because reading replaces that value with a personal or hosted
    // type.
    std::vector<int> values;
  } cases[] = {
      {"proxyServer\\proxyType", {0, 1, 2, 3, 4, 5, 6, -3}},
      {"buckets\\value\\BucketConfig\\accountType", {0, 1, 2, 4, -1}},
      {"buckets\\value\\BucketConfig\\backupJobs\\value\\BackupJobConfig\\schedule\\interval",
       {0, 1, 2, 3, 4, 5, 6, 9, -2}},
      {"buckets\\value\\BucketConfig\\backupJobs\\value\\BackupJobConfig\\backupJobType", {0, 1, 2, 100}},
      {"buckets\\value\\BucketConfig\\backupJobs\\value\\BackupJobConfig\\backupDirectories\\value\\"
       "BackupDirectoryConfig\\includeType",
       {0, 1, 2, 3, 4, 5, 2147483647}},
      {"buckets\\value\\BucketConfig\\syncConfig\\value\\BackupDirectoryConfig\\syncDirection", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    for (int v : c.values) {
      // Build the nesting of the path, with the value at its end.
      std::string open, close;
      std::string path = c.path;
      size_t start = 0;
      for (;;) {
        const size_t end = path.find('\\', start);
        const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        open += "<" + name + ">";
        // Opening tags grow at the end and closing tags at the front, so the path "a\b" gives
        // "<a><b>" and "</b></a>".
        close = "</" + name + ">" + close;
        // The last name has no backslash after it. Leaving only after its tags were added puts the
        // value into the innermost element.
        if (end == std::string::npos) break;
        start = end + 1;
      }
      GlobalConfig config;
      ReadConfig(config, "<configuration><GlobalConfig>" + open + std::to_string(v) + close +
                             "</GlobalConfig></configuration>");
      auto doc = ParseConfig(WriteConfig(config));
      // The path used for building also finds the value again, as each list in the document holds
      // a single entry.
      EXPECT_EQ(TextAt(*doc, ("GlobalConfig\\" + path).c_str()), std::to_string(v)) << c.path;
    }
  }
}

}  // namespace
