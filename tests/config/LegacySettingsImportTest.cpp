/*
 * Checks the takeover of old settings, a text file of Key=value lines and an XML backup
 * configuration, into a GlobalConfig. The fixture writes both files into the user's preferences
 * folder below the test root, runs the import on its config_ member, and the tests then inspect
 * the resulting disks, accounts and jobs. Some tests call the text reader directly, without any
 * file. The last two go through the user's settings loader and the folder of the program.
 */
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/BucketNames.h"
#include "config/KDConfiguration.h"
#include "config/LegacySettingsImport.h"
#include "config/SettingsFile.h"
#include "foundation/crypto/KestrelStringEncryption.h"
#include "foundation/port/KestrelKeychain.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

// Also spelled out in the settings texts below. Expected bucket names are computed from this
// constant, so the two must stay the same.
constexpr char kAccessKey[] = "AKIDLEGACY";

std::vector<std::string> Texts(const KestrelStringArray& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.Count(); i++) out.push_back(Str(*a[i]));
  return out;
}

// Legacy files in the user's preferences folder under the test root.
class LegacyImport : public ConfigTest {
 protected:
  std::string Write(const char* name, const std::string& text) {
    const std::string path = Str(GetUserPreferencesFolder()) + name;
    // Opening a file for writing does not create missing folders, so the tree has to exist first.
    CreateFolderTree(GetUserPreferencesFolder().c_str());
    // The temporary stream closes at the end of the statement, so the file is complete before an
    // import reads it. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  LegacySettings Read(const std::string& text) {
    LegacySettings r;
    ReadLegacySettingsText(r, CStr(text.c_str()));
    return r;
  }
  // Imports "legacy.txt" and "backup.xml" (when given) into root_config_.
  bool Import(const std::string& settings, const std::string& backupXML = "", const char* password = "pw") {
    Write("legacy.txt", settings);
    // Without XML nothing is written, but a file from an earlier call in the same test stays where
    // it is and would be read again.
    if (!backupXML.empty()) Write("backup.xml", backupXML);
    return ImportLegacySettings("legacy.txt", "backup.xml", "new-settings.xml", config_, password);
  }
  // The pointers belong to config_ and are good only until its list is cleared.
  std::vector<BucketConfig*> Buckets() {
    std::vector<BucketConfig*> out;
    for (BucketConfig* b : config_.buckets) out.push_back(b);
    return out;
  }

  // The base class sets up the test root before this member is built, so the folders a new
  // configuration names lie below it.
  GlobalConfig config_;
};

TEST_F(LegacyImport, ValuesEndAtTheLineAndKeysCountOnlyAtALinesStart) {
  // The lines end in \r\n, which must not end up in the values. The last line has neither a value
  // nor a line end, so reading must also stop cleanly at the end of the text.
  const LegacySettings r = Read(
      "LoginUsername=alice\r\n"
      "LoginPassword=pa ss Bucket=evil\r\n"  // a value holding another key's text
      "XAccessKeyID=wrong\r\n"
      "AccessKeyID=AKIDLEGACY\r\n"
      "Bucket=---kd-bucket\r\n"
      "CacheDirectory=/var/kd\r\n"
      "ListenPort=70000\r\n"
      "AsyncOperations=0\r\n"
      "UseSSL=2\r\n"
      "Encrypt=1\r\n"
      "MaxCacheSize=12abc\r\n"
      "RetryCount=");
  EXPECT_EQ(Str(r.loginUsername), "alice");
  EXPECT_EQ(Str(r.loginPassword), "pa ss Bucket=evil");
  EXPECT_EQ(Str(r.accessKeyID), "AKIDLEGACY");
  // The leading "---" marks a complete bucket name: it is cut off and the rest is used without
  // adding a digest.
  EXPECT_EQ(Str(r.bucket), "kd-bucket");
  // A slash is added when the line has none.
  EXPECT_EQ(Str(r.cacheDirectory), "/var/kd/");
  // The port is kept in 16 bits, so 70000 becomes 70000 - 65536 = 4464.
  EXPECT_EQ(r.listenPort, uint16_t(70000));
  EXPECT_FALSE(r.asyncOperations);
  EXPECT_FALSE(r.useSSL);                     // only 1 is true
  EXPECT_FALSE(r.encrypt);                    // no EncryptionKey
  EXPECT_EQ(r.maxCacheSize, 12);              // strtol
  EXPECT_EQ(r.retryCount, 0);                 // no digits
  EXPECT_EQ(Str(r.mapDrive), "KestrelDisk");  // not found: the default
  EXPECT_TRUE(r.plusFallback);

  // Without the marker, the bucket name is the legacy form built from the access key;
  // the default "default" too.
  EXPECT_EQ(Str(Read("AccessKeyID=AKIDLEGACY\nBucket=photos\n").bucket),
            Str(MakeBucketName("photos", kAccessKey, btLegacy, false)));
  EXPECT_EQ(Str(Read("AccessKeyID=AKIDLEGACY\n").bucket), Str(MakeBucketName("default", kAccessKey, btLegacy, false)));
  EXPECT_EQ(Str(LegacySettings().cacheDirectory), Str(GetLocalCachesFolder()) + "cache/");
}

TEST_F(LegacyImport, ProtectedFilesAndValues) {
  const std::string plain = "LoginUsername=bob\nSecretKey=PROTECTED:\nEncryptionKey=PROTECTED:\n";
  // Only SecretKey gets a keychain item. EncryptionKey has the same PROTECTED: text but no item,
  // which is the difference checked at the end of the loop.
  KeychainSetPassword("SecretKey", "from keychain", saAllow);
  // A text after PROTECT-CONFIG: is encrypted with the fixed settings key alone, one after
  // PROTECT-STARTUP: with that key followed by the user's password. Only the second form can
  // therefore fail on a wrong password.
  const struct {
    std::string text;
    const char* password;
    int code;
  } cases[] = {
      {plain, "pw", 0},
      {"PROTECT-CONFIG:" + Str(EncryptString(plain.c_str(), Str(settingsProtectionKeySetting.Get()).c_str())), "pw", 0},
      {"PROTECT-STARTUP:" + Str(EncryptString(plain.c_str(), (Str(settingsProtectionKeySetting.Get()) + "pw").c_str())),
       "pw", 0},
      {"PROTECT-STARTUP:" + Str(EncryptString(plain.c_str(), (Str(settingsProtectionKeySetting.Get()) + "pw").c_str())),
       "wrong", xSettingsPasswordInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    LegacySettings r;
    // The reader takes the password from this field, so it must be filled in before the call.
    r.loginPassword = c.password;
    if (c.code) {
      EXPECT_EQ(CatchKD([&] { ReadLegacySettingsText(r, CStr(c.text.c_str())); }).code, c.code);
      continue;
    }
    ReadLegacySettingsText(r, CStr(c.text.c_str()));
    EXPECT_EQ(Str(r.loginUsername), "bob");
    EXPECT_EQ(Str(r.secretKey), "from keychain");
    EXPECT_EQ(Str(r.encryptionKey), "");  // no keychain item: empty, no error
  }
}

TEST_F(LegacyImport, ArchiveFlagBits) {
  // Bits 1 and 2 stand for updated files, 4 and 8 for deleted ones, and the two pairs are folded
  // into one archive flag. For 10 = 2 + 8 both pairs give 2, so the flag is 2 with both switches
  // on. For 4 only the deleted pair is set and gives 1.
  const struct {
    int flag;
    int archiveFlag;
    bool updated;
    bool deleted;
  } cases[] = {
      {0, 0, false, false}, {1, 1, true, false}, {2, 2, true, false}, {4, 1, false, true},
      {5, 1, true, true},   {8, 2, false, true}, {10, 2, true, true}, {15, 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // An import adds its disk to the list, so the disk of the previous case has to go first.
    config_.buckets.Clear();
    ASSERT_TRUE(Import("AccessKeyID=AKIDLEGACY\nArchiveFlag=" + std::to_string(c.flag) + "\n"));
    ASSERT_EQ(Buckets().size(), 1u);
    const BucketConfig& b = *Buckets()[0];
    EXPECT_EQ(b.archiveFlag.value, c.archiveFlag);
    EXPECT_EQ(b.archiveConfig.archiveUpdated.value, c.updated);
    EXPECT_EQ(b.archiveConfig.archiveDeleted.value, c.deleted);
  }
}

TEST_F(LegacyImport, SettingsBecomeOneDiskAccountProxyAndLogin) {
  // The proxy text is split at '@', and its front part at the first colon only, so the password
  // keeps its own colon: "user" and "pa:ss".
  ASSERT_TRUE(Import(
      "LoginUsername=alice\nAccessKeyID=AKIDLEGACY\nSecretKey=s3cret\nBucket=photos\n"
      "ProxyServer=user:pa:ss@proxy.example:8080\nEncryptionKey=k1\nEncrypt=1\n"
      "DecryptionKeys=a,,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x\n"
      "MapDrive=/mnt/kd\nUploadResume=1\nArchiveDuration=7\nMaxArchiveSize=9\nPasswordPrompt=1\nListenPort=2700\n"));
  EXPECT_TRUE(config_.proxyServer.enabled.value);
  EXPECT_EQ(Str(config_.proxyServer.proxyServer.value), "proxy.example:8080");
  EXPECT_EQ(Str(config_.proxyServer.userName.value), "user");
  EXPECT_EQ(Str(config_.proxyServer.password.value), "pa:ss");
  EXPECT_EQ(Str(config_.loginAccount.userName.value), "alice");
  EXPECT_EQ(Str(config_.loginAccount.password.value), "pw");  // the password given to the import
  EXPECT_EQ(config_.listenPort.value, 2700);
  EXPECT_EQ(config_.passwordPrompt.value, 1);
  // A leaf taken over from the old file is not marked as changed, whereas the account list further
  // down is.
  EXPECT_FALSE(config_.listenPort.modified);  // stored directly

  ASSERT_EQ(config_.amazonAccounts.Count(), 1);
  const ConfigAmazonAccount* account = config_.amazonAccounts.First();
  EXPECT_EQ(Str(account->nickname.value), "My Amazon S3 Account");
  EXPECT_EQ(Str(account->accessKey.value), kAccessKey);
  EXPECT_EQ(Str(account->secretKey.value), "s3cret");
  EXPECT_TRUE(config_.amazonAccounts.modified);

  ASSERT_EQ(Buckets().size(), 1u);
  const BucketConfig& b = *Buckets()[0];
  EXPECT_EQ(Str(b.bucketName.value), Str(MakeBucketName("photos", kAccessKey, btLegacy, false)));
  EXPECT_EQ(b.accountType.value, atAmazonPersonal);
  EXPECT_EQ(Str(b.accessKey.value), kAccessKey);
  EXPECT_EQ(Str(b.encryptionKey.value), "k1");
  // At most 20 parts, empty ones dropped; the last keeps the rest with its commas.
  const std::vector<std::string> keys = Texts(b.decryptionKeys.value);
  ASSERT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys[0], "a");
  EXPECT_EQ(keys[1], "b");
  // The empty part between the first two commas does not count. The letters a to s fill 19 places,
  // and the 20th takes everything from t on.
  EXPECT_EQ(keys[19], "t,u,v,w,x");
  EXPECT_TRUE(b.uploadResume.value);
  EXPECT_FALSE(b.deltaUpdates.value);
  EXPECT_EQ(b.archiveCleanupConfig.archiveDuration.value, 7);
  EXPECT_EQ(b.archiveConfig.maxArchiveSize.value, 9);
  EXPECT_EQ(Str(b.networkDrive.GetPlatformValue(GetPlatformType())), "/mnt/kd");
  // No backup file was written, so the disk comes without a job.
  EXPECT_EQ(b.backupJobs.Count(), 0);

  // No proxy; an encryption key without Encrypt is not taken over.
  config_.buckets.Clear();
  ASSERT_TRUE(Import("EncryptionKey=k1\n"));
  // config_ still had the proxy enabled from the first import, so the second one must have
  // switched it off.
  EXPECT_FALSE(config_.proxyServer.enabled.value);
  EXPECT_EQ(Str(Buckets()[0]->encryptionKey.value), "");
}

TEST_F(LegacyImport, BackupConfigurationBecomesAJobOnTheNamedDisk) {
  // Two folder elements that differ in the case of their name, of which only "BackupJob" counts.
  // The line breaks inside excludeFiles matter: they give it a text of its own, which excludeDirs
  // lacks.
  const std::string folders =
      "<BackupJob><directoryName>c:\\Docs</directoryName><basePath>/Docs/</basePath>"
      "<includeSubdirs>1</includeSubdirs><fileList><f>a.txt</f><f>b.txt</f></fileList>"
      "<excludeFiles>\n<e>*.tmp</e>\n</excludeFiles><excludeDirs><e>skipped</e></excludeDirs></BackupJob>"
      "<backupjob><directoryName>/ignored</directoryName></backupjob>";
  const std::string schedule =
      "<backupInterval>6</backupInterval><dayOfWeek>3</dayOfWeek><hourOfDay>4</hourOfDay><minOfHour>5</minOfHour>"
      "<speedLimit>64</speedLimit><useSnapshots>0</useSnapshots><autoCleanup>1</autoCleanup><maxBackupMin>30</"
      "maxBackupMin>";
  const std::string settings = "AccessKeyID=AKIDLEGACY\nBucket=photos\nMapDrive=/mnt/kd\n";

  // The job's disk is the legacy disk.
  ASSERT_TRUE(Import(settings, "<BackupConfiguration><defaultBucket>photos</defaultBucket>" + folders + schedule +
                                   "</BackupConfiguration>"));
  ASSERT_EQ(Buckets().size(), 1u);
  ASSERT_EQ(Buckets()[0]->backupJobs.Count(), 1);
  const BackupJobConfig& job = *Buckets()[0]->backupJobs.First();
  EXPECT_EQ(Str(job.jobName.value), "My Backup");
  // The interval number 6 of the old file must arrive as biWeekly.
  EXPECT_EQ(job.schedule.interval.value, biWeekly);
  EXPECT_EQ(job.schedule.dayOfWeek.value, 3);
  EXPECT_EQ(job.schedule.hourOfDay.value, 4);
  EXPECT_EQ(job.schedule.minOfHour.value, 5);
  EXPECT_FALSE(job.useSnapshots.value);
  EXPECT_TRUE(job.autoCleanup.value);
  EXPECT_EQ(job.maxBackupMin.value, 30);
  // The speed limit stands in the backup file but applies to the whole configuration, not to the
  // job.
  EXPECT_TRUE(config_.uploadLimit.enableLimit.value);
  EXPECT_EQ(config_.uploadLimit.rateLimit.value, 64);
  ASSERT_EQ(job.backupDirectories.Count(), 1);  // "backupjob" is not a folder
  const BackupDirectoryConfig& folder = *job.backupDirectories.First();
  // The drive letter is turned into a capital; the rest of the path keeps its spelling.
  EXPECT_EQ(Str(folder.directoryName.value), "C:\\Docs");
  EXPECT_EQ(Str(folder.basePath.value), "/Docs/");
  EXPECT_TRUE(folder.includeSubdirs.value);
  EXPECT_EQ(folder.includeType.value, itAllFiles);
  EXPECT_EQ(Texts(folder.fileList.value), (std::vector<std::string>{"a.txt", "b.txt"}));
  // Entries are taken whatever their element is called, but only because the list element has text
  // of its own. The next check shows the other case, where the entry "skipped" is left out.
  EXPECT_EQ(Texts(folder.excludeFilesWildcard.value), std::vector<std::string>{"*.tmp"});
  EXPECT_TRUE(folder.excludeDirectoriesWildcard.value.Count() == 0);  // no text of its own

  // Another disk named: the legacy disk without jobs and a copy holding the job,
  // without network drive. A marked name is the bucket name itself.
  for (const char* named : {"holiday", "---kd-holiday"}) {
    SCOPED_TRACE(named);
    // Starts each name from an empty list, since the two disks are told apart by their position.
    config_.buckets.Clear();
    ASSERT_TRUE(Import(settings, std::string("<BackupConfiguration><defaultBucket>") + named + "</defaultBucket>" +
                                     folders + "</BackupConfiguration>"));
    const std::vector<BucketConfig*> disks = Buckets();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(Str(disks[0]->bucketName.value), Str(MakeBucketName("photos", kAccessKey, btLegacy, false)));
    EXPECT_EQ(disks[0]->backupJobs.Count(), 0);
    // The drive stays with the legacy disk. If the copy kept it as well, two disks would claim
    // /mnt/kd.
    EXPECT_TRUE(disks[0]->networkDrive.IsEnabled(GetPlatformType()));
    EXPECT_EQ(Str(disks[1]->bucketName.value), named[0] == '-'
                                                   ? std::string("kd-holiday")
                                                   : Str(MakeBucketName("holiday", kAccessKey, btLegacy, false)));
    EXPECT_EQ(disks[1]->backupJobs.Count(), 1);
    EXPECT_FALSE(disks[1]->networkDrive.IsEnabled(GetPlatformType()));
    // The copy needs an ID of its own, or the two disks could not be told apart by it.
    EXPECT_NE(disks[0]->bucketID.value, disks[1]->bucketID.value);
  }
}

TEST_F(LegacyImport, NoJobWithoutFoldersOrWithoutABackupConfiguration) {
  const std::string settings = "AccessKeyID=AKIDLEGACY\nBucket=photos\n";
  // Three ways to end up without a job: a schedule but no folder, a folder below the wrong root
  // element, and a text that does not parse. None of them may make the import itself fail.
  const std::string noJob[] = {
      "<BackupConfiguration><defaultBucket>photos</defaultBucket><backupInterval>3</backupInterval>"
      "<speedLimit>10</speedLimit></BackupConfiguration>",
      "<OtherRoot><BackupJob><directoryName>/x</directoryName></BackupJob></OtherRoot>",
      "<BackupConfiguration><BackupJob>",  // does not parse
  };
  for (const std::string& xml : noJob) {
    SCOPED_TRACE(xml);
    config_.buckets.Clear();
    ASSERT_TRUE(Import(settings, xml));
    ASSERT_EQ(Buckets().size(), 1u);
    EXPECT_EQ(Buckets()[0]->backupJobs.Count(), 0);
    // The first text does name a speed limit, yet without a folder it is not applied either.
    EXPECT_FALSE(config_.uploadLimit.enableLimit.value);
  }
}

TEST_F(LegacyImport, WithoutALegacyFileNothingChanges) {
  GlobalConfig untouched;
  // A false result tells the caller that there was no legacy file, which is not an error and does
  // not throw.
  EXPECT_FALSE(ImportLegacySettings("absent.txt", "absent.xml", "new.xml", config_, "pw"));
  EXPECT_EQ(config_.buckets.Count(), 0);
  EXPECT_EQ(config_.amazonAccounts.Count(), 0);
  EXPECT_FALSE(config_.proxyServer.enabled.value);
}

// The user's settings loader takes over a legacy file of the fixed name.
TEST_F(LegacyImport, LoadingTheUsersSettingsImportsLegacyOnes) {
  // With neither a settings file nor a legacy file there is nothing to load. This has to run
  // before the file is written, to show that the later result comes from it.
  EXPECT_EQ(LoadUserGlobalConfig("pw", false, "kestreldiskserver-settings.xml"), nullptr);
  Write(kLegacySettingsFileName, "LoginUsername=carol\nAccessKeyID=AKIDLEGACY\n");
  auto loaded = LoadUserGlobalConfig("pw", false, "kestreldiskserver-settings.xml");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Str(loaded->loginAccount.userName.value), "carol");
  EXPECT_EQ(loaded->buckets.Count(), 1);
}

// A legacy file beside the program (a portable installation) leaves an empty settings
// file there, so the portable location is found from then on.
TEST_F(LegacyImport, APortableInstallationGetsItsSettingsFileBesideTheProgram) {
  const std::string app = Str(GetApplicationFolder());  // under the test root
  // The folder does not exist yet below the test root, and the stream on the next line would not
  // create it.
  ASSERT_TRUE(CreateFolderTree(app.c_str()));
  std::ofstream(app + "legacy.txt") << "LoginUsername=dave\n";
  ASSERT_TRUE(ImportLegacySettings("legacy.txt", "absent.xml", "new-settings.xml", config_, ""));
  EXPECT_EQ(Str(config_.loginAccount.userName.value), "dave");
  struct stat st;
  ASSERT_EQ(stat((app + "new-settings.xml").c_str(), &st), 0);
  // The new file holds nothing: the imported values are in config_, and the file only marks the
  // place.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(Str(GetSettingsFilePath("new-settings.xml")), app + "new-settings.xml");

  // A file already there is left as it is.
  std::ofstream(app + "new-settings.xml") << "kept";
  ASSERT_TRUE(ImportLegacySettings("legacy.txt", "absent.xml", "new-settings.xml", config_, ""));
  ASSERT_EQ(stat((app + "new-settings.xml").c_str(), &st), 0);
  // The 4 bytes of "kept" are still there, so a second import does not truncate an existing
  // settings file.
  EXPECT_EQ(st.st_size, 4);
}

}  // namespace
