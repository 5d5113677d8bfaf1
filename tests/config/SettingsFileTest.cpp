#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/KDConfiguration.h"
#include "config/SettingsFile.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/crypto/KestrelStringEncryption.h"
#include "foundation/port/KestrelKeychain.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/xml/KXMLDocument.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

constexpr char kName[] = "kestreldiskserver-settings.xml";

// A tree with something in every kind of item: secrets in leaves and in a list of
// texts, a disk with a job and a folder, a stored account, modified flags.
std::unique_ptr<GlobalConfig> SampleConfig(int disks = 1) {
  auto root = std::make_unique<GlobalConfig>();
  root->loginAccount.userName.Set("alice@example.com");
  root->loginAccount.password.Set("correct horse");
  root->proxyServer.SetProxyURL("socks5://bob:pr0xy@proxy.example:1080");
  root->listenPort.Set(2700);
  root->amazonAccounts.Append(ConfigAmazonAccount::Create("Mine", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG"));
  for (int i = 0; i < disks; i++) {
    auto* bucket = new BucketConfig();
    bucket->bucketName.Set(CStr::Format("kd2-0123456789abcdef0123456789abcdef-us/Disk %d", i));
    bucket->accessKey.Set("AKIDEXAMPLE");
    bucket->accountType.Set(atAmazonPersonal);  // as reading resolves it
    bucket->encryptionKey.Set("disk key");
    KestrelStringArray old;
    old.Add("older key");
    old.Add("oldest key");
    bucket->decryptionKeys.Set(old);
    auto* job = new BackupJobConfig();
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.Set("/home/alice/Documents");
    folder->basePath.Set("/Documents/");  // as reading writes it
    job->AddBackupDirectory(folder);
    bucket->AddBackupJob(job);
    root->AddBucket(bucket);
  }
  return root;
}

// The tree with every value in plain, its flags and its key: equal trees give equal texts.
std::string Plain(const GlobalConfig& root) {
  return WriteConfig(root, nullptr) + "|key=" + Str(root.configEncryptionKey.value);
}

std::string MachinePath(const char* name = kName) { return Str(GetMachineSettingsFilePath(name)); }

int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

class SettingsFile : public RecordingLogTest {
 protected:
  void SetUp() override {
    RecordingLogTest::SetUp();
    ResetConfigNumbersForTesting();
  }
  void TearDown() override {
    KeychainSetLocked(false);
    SetLegacySettingsImport(nullptr);
    RecordingLogTest::TearDown();
  }

  // Reads a saved file into a new root, the numbers starting afresh as they did when
  // the saved tree was built.
  std::unique_ptr<GlobalConfig> Load(const char* password = nullptr, bool force = false) {
    ResetConfigNumbersForTesting();
    return LoadGlobalConfig(password, force, kName);
  }

  TestRoot root_;
};

TEST_F(SettingsFile, SaveThenLoadGivesAnEqualTreeFromAnOwnerOnlyFile) {
  auto saved = SampleConfig();
  SaveSettingsFile(kName, *saved, saDisallow);
  const std::string path = MachinePath();
  EXPECT_EQ(path, root_.Path() + "/var/lib/kestreldisk/" + kName);
  EXPECT_EQ(Str(GetLastConfigFileName()), path);
  EXPECT_EQ(ModeOf(path), 0600);

  // The secrets are encrypted in the file; the key stands beside them.
  const std::string text = ReadWholeFile(path);
  for (const char* secret : {"correct horse", "pr0xy", "wJalrXUtnFEMI", "disk key", "older key"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  auto doc = ParseConfig(text);
  EXPECT_EQ(ChildNames(*doc, ""), (std::vector<std::string>{"configEncryptionKey", "GlobalConfig"}));
  EXPECT_EQ(TextAt(*doc, "configEncryptionKey"), Str(saved->configEncryptionKey.value));

  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));
  EXPECT_EQ(Str(loaded->loginAccount.password.value), "correct horse");
  EXPECT_EQ(Str(loaded->buckets.First()->decryptionKeys.value.Get(1)), "oldest key");
  EXPECT_TRUE(loaded->IsModified());

  // An outer element of another name is read all the same.
  std::string renamed = text;
  renamed.replace(renamed.find("<configuration>"), 15, "<settings>");
  renamed.replace(renamed.rfind("</configuration>"), 16, "</settings>");
  WriteWholeFile(path, renamed);
  loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));
}

TEST_F(SettingsFile, ControlBytesAndNoncharactersInSettingsComeBackExactly) {
  auto saved = SampleConfig();
  const char* odd = "alice\x01\x1f \xEF\xB7\x95 \xEF\xB7\x90";
  saved->loginAccount.userName.Set(odd);
  saved->buckets.First()->backupJobs.First()->backupDirectories.First()->directoryName.Set(odd);
  SaveSettingsFile(kName, *saved, saDisallow);
  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Str(loaded->loginAccount.userName.value), odd);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));
}

TEST_F(SettingsFile, TheLinkFormKeepsNumbersFlagsAndSecretsWithoutProtection) {
  auto sent = SampleConfig();
  sent->securityFlags.Set(kSecurityProtectWithPassword | kSecurityProtectWithMachineID);
  const CStr text = SerializeConfigForLink(*sent);
  EXPECT_TRUE(text.StartsWith("<?xml"));
  EXPECT_EQ(text.Find("protectedConfig"), CStr::npos);
  EXPECT_NE(text.Find(sent->configEncryptionKey.value.c_str()), CStr::npos);

  // Disk and job numbers are the sender's, however far this process's counters are.
  for (int i = 0; i < 5; i++) NextBucketNumber();
  auto received = ParseConfigFromLink(text, false);
  const BucketConfig* disk = received->buckets.First();
  EXPECT_EQ(disk->bucketID.value, sent->buckets.First()->bucketID.value);
  EXPECT_EQ(disk->backupJobs.First()->backupJobID.value, sent->buckets.First()->backupJobs.First()->backupJobID.value);
  EXPECT_EQ(Str(received->proxyServer.GetProxyURL()), "socks5://bob:pr0xy@proxy.example:1080");
  EXPECT_TRUE(received->proxyServer.password.modified);
  EXPECT_FALSE(received->useSSL.modified);
  // Nothing was written: the link form never touches the settings file.
  EXPECT_EQ(ModeOf(MachinePath()), -1);
}

TEST_F(SettingsFile, ProtectionOpensWithThePasswordOrOnTheSameMachineAsTheFlagsSay) {
  enum Outcome { kOpens, kBadKey };
  const struct {
    int flags;
    const char* password;  // null: none given
    bool otherMachine;
    Outcome outcome;
  } cases[] = {
      {2, "correct horse", false, kOpens}, {2, "correct horse", true, kOpens}, {2, "wrong", false, kBadKey},
      {2, nullptr, false, kBadKey},        {4, "wrong", false, kOpens},        {4, nullptr, false, kOpens},
      {4, "correct horse", true, kBadKey}, {6, "wrong", false, kOpens},        {6, nullptr, false, kOpens},
      {6, "correct horse", true, kOpens},  {6, "wrong", true, kBadKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " password " << (c.password ? c.password : "(none)")
                                    << (c.otherMachine ? " other machine" : ""));
    ResetConfigNumbersForTesting();
    auto saved = SampleConfig();
    saved->securityFlags.Set(c.flags);
    SaveSettingsFile(kName, *saved, saDisallow);

    const std::string text = ReadWholeFile(MachinePath());
    auto doc = ParseConfig(text);
    EXPECT_EQ(std::string(doc->Root()->name.text), "protectedConfig");
    EXPECT_EQ(ChildNames(*doc, ""), (std::vector<std::string>{"userKey", "machineKey", "configData"}));
    EXPECT_EQ(TextAt(*doc, "userKey").empty(), (c.flags & 2) == 0);
    EXPECT_EQ(TextAt(*doc, "machineKey").empty(), (c.flags & 4) == 0);
    EXPECT_EQ(text.find("GlobalConfig"), std::string::npos);

    ScopedKestrelSetting machine(machineIDConstantSetting, c.otherMachine ? "another computer" : nullptr);
    if (c.outcome == kOpens) {
      auto loaded = Load(c.password);
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(Plain(*loaded), Plain(*saved));
    } else {
      KDException e = CatchKD([&] { Load(c.password); });
      EXPECT_EQ(e.code, xSettingsPasswordInvalid);
      EXPECT_EQ(Str(e.errorDetails), "Bad user or machine key");
    }
  }
}

TEST_F(SettingsFile, EveryProtectedSaveDrawsANewSettingsKey) {
  auto saved = SampleConfig();
  saved->securityFlags.Set(6);
  SaveSettingsFile(kName, *saved, saDisallow);
  const std::string first = ReadWholeFile(MachinePath());
  SaveSettingsFile(kName, *saved, saDisallow);
  const std::string second = ReadWholeFile(MachinePath());
  EXPECT_NE(first, second);
  auto a = ParseConfig(first);
  auto b = ParseConfig(second);
  for (const char* child : {"userKey", "machineKey", "configData"}) EXPECT_NE(TextAt(*a, child), TextAt(*b, child));
  // The settings key is 32 lowercase hex digits.
  CStr key;
  ASSERT_TRUE(DecryptString(TextAt(*a, "machineKey").c_str(), GetMachineID().c_str(), key));
  EXPECT_EQ(key.Length(), 32u);
  EXPECT_EQ(Str(key).find_first_not_of("0123456789abcdef"), std::string::npos);
  auto loaded = Load("correct horse");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));
}

TEST_F(SettingsFile, OlderProtectedFilesOpenWithTheProtectionKeySetting) {
  auto saved = SampleConfig();
  const CStr plain = BaseConfigFile::SerializeSettings(*saved, saDisallow, false, false);
  const CStr key = settingsProtectionKeySetting.Get();
  EXPECT_EQ(Str(key), "b5a2c8d4e6f1039a7c2e5b8d1f4a6c93");
  const std::string path = MachinePath();
  CreateFolderTree(Str(GetPreferencesFolder()).c_str());

  WriteWholeFile(path, "PROTECT-CONFIG:" + Str(EncryptString(plain, key.c_str())));
  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));

  WriteWholeFile(path, "PROTECT-STARTUP:" + Str(EncryptString(plain, (key + "pw").c_str())));
  EXPECT_NE(Load("pw"), nullptr);
  for (const char* password : {"wrong", static_cast<const char*>(nullptr)}) {
    KDException e = CatchKD([&] { Load(password); });
    EXPECT_EQ(e.code, xSettingsPasswordInvalid);
    EXPECT_EQ(Str(e.errorDetails), "");
  }

  // The key is a setting: files made with another key open once it is set.
  WriteWholeFile(path, "PROTECT-CONFIG:" + Str(EncryptString(plain, "site key")));
  EXPECT_EQ(CatchKD([&] { Load(); }).code, xSettingsPasswordInvalid);
  ScopedKestrelSetting siteKey(settingsProtectionKeySetting, "site key");
  EXPECT_NE(Load(), nullptr);
}

TEST_F(SettingsFile, FilesThatCannotBeReadFailWithTheirCodes) {
  const std::string path = MachinePath();
  // No file anywhere: false, nothing logged.
  SetDebugLevel(5);
  EXPECT_EQ(Load(), nullptr);
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_EQ(Str(GetLastConfigFileName()), path);
  SetDebugLevel(3);

  GlobalConfig root;
  EXPECT_EQ(CatchKD([&] { LoadConfigFile(kName, root, nullptr, false, 3); }).code, xInvalidDirectory);
  EXPECT_EQ(CatchKD([&] { SettingsFileExists(kName, 0); }).code, xInvalidDirectory);

  // A folder where the file belongs.
  ASSERT_TRUE(CreateFolderTree(path.c_str()));
  EXPECT_TRUE(SettingsFileExists(kName, kSettingsLocationMachine));
  KDException e = CatchKD([&] { Load(); });
  EXPECT_EQ(e.code, xSettingsDataPermissions);
  EXPECT_EQ(Str(e.errorDetails), path);
  // ... cannot be saved over either.
  e = CatchKD([&] { SaveSettingsFile(kName, root, saDisallow); });
  EXPECT_EQ(e.code, xFileOpenFailed);
  EXPECT_EQ(Str(e.errorDetails).rfind("Unable to open settings file: " + path + " (", 0), 0u) << Str(e.errorDetails);
  rmdir(path.c_str());

  // Texts that do not parse: empty, cut short, a cut protected document.
  auto saved = SampleConfig();
  SaveSettingsFile(kName, *saved, saDisallow);
  const std::string whole = ReadWholeFile(path);
  saved->securityFlags.Set(6);
  SaveSettingsFile(kName, *saved, saDisallow);
  const std::string protectedText = ReadWholeFile(path);
  for (const std::string& text : {std::string(), whole.substr(0, whole.size() / 2),
                                  protectedText.substr(0, protectedText.size() - 20), std::string("not xml")}) {
    WriteWholeFile(path, text);
    e = CatchKD([&] { Load("correct horse"); });
    EXPECT_EQ(e.code, xCorruptedSettingsData) << text;
    EXPECT_EQ(Str(e.errorDetails).rfind("Error parsing settings file: ", 0), 0u);
  }
  // A settings text is never logged: it holds the encryption key in plain.
  for (const std::string& line : events_.Lines())
    EXPECT_EQ(line.find(Str(saved->configEncryptionKey.value)), std::string::npos) << line;
}

TEST_F(SettingsFile, ProtectedKeyMissingFromTheKeychainFailsOrIsPassedOverWithoutLosingSecrets) {
  auto saved = SampleConfig();
  const std::string oldKey = Str(saved->configEncryptionKey.value);
  const std::string path = MachinePath();
  CreateFolderTree(Str(GetPreferencesFolder()).c_str());
  WriteWholeFile(path, Str(BaseConfigFile::SerializeSettings(*saved, saAllow, true, false)));
  EXPECT_NE(ReadWholeFile(path).find("<configEncryptionKey>PROTECTED:</configEncryptionKey>"), std::string::npos);
  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));

  KeychainSetLocked(true);
  KDException e = CatchKD([&] { Load(); });
  EXPECT_EQ(e.code, xSettingsDecryptionFailed);
  EXPECT_EQ(Str(e.errorDetails), "KeyChain Find Failed: -25315");

  // Forced: the tree loads with its secrets unreadable ...
  loaded = Load(nullptr, true);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Str(loaded->loginAccount.password.value), "");
  EXPECT_EQ(Str(loaded->buckets.First()->decryptionKeys.value.Get(0)), "");
  EXPECT_NE(Str(loaded->configEncryptionKey.value), oldKey);
  // ... but not lost: a save while the keychain is still locked writes the key's
  // reference and every secret back exactly as stored (a new random key written in its
  // place would leave them undecryptable for good) ...
  loaded->listenPort.Set(2701);
  SaveSettingsFile(kName, *loaded, saDisallow);
  EXPECT_NE(ReadWholeFile(path).find("<configEncryptionKey>PROTECTED:</configEncryptionKey>"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(path).find(Str(loaded->configEncryptionKey.value)), std::string::npos);
  // ... so once the keychain opens, a normal load reads them all again.
  KeychainSetLocked(false);
  auto restored = Load();
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->listenPort.value, 2701);
  EXPECT_EQ(Str(restored->configEncryptionKey.value), oldKey);
  EXPECT_EQ(Str(restored->loginAccount.password.value), "correct horse");
  EXPECT_EQ(Str(restored->proxyServer.password.value), "pr0xy");
  EXPECT_EQ(Str(restored->FindAccountSecretKey("AKIDEXAMPLE")), "wJalrXUtnFEMI/K7MDENG");
  EXPECT_EQ(Str(restored->buckets.First()->encryptionKey.value), "disk key");
  EXPECT_EQ(Str(restored->buckets.First()->decryptionKeys.value.Get(1)), "oldest key");

  // A secret set while the key cannot be read has no key to be stored under: the save
  // is refused and the file stays as it was.
  KeychainSetLocked(true);
  loaded = Load(nullptr, true);
  ASSERT_NE(loaded, nullptr);
  loaded->buckets.First()->encryptionKey.Set("new disk key");
  const std::string before = ReadWholeFile(path);
  e = CatchKD([&] { SaveSettingsFile(kName, *loaded, saDisallow); });
  EXPECT_EQ(e.code, xSettingsEncryptionFailed);
  EXPECT_NE(Str(e.errorDetails).find("The settings encryption key could not be read"), std::string::npos)
      << Str(e.errorDetails);
  EXPECT_EQ(ReadWholeFile(path), before);
}

// Every "ENCRYPTED:" text of a settings text, in document order.
std::vector<std::string> EncryptedTexts(const std::string& text) {
  std::vector<std::string> found;
  for (size_t at = text.find(">ENCRYPTED:"); at != std::string::npos; at = text.find(">ENCRYPTED:", at + 1))
    found.push_back(text.substr(at + 1, text.find('<', at) - at - 1));
  return found;
}

// Files written before the sealed form hold RC4 values: they load, and the next save
// writes every value sealed, which loads back to the same tree.
TEST_F(SettingsFile, AFileOfRC4ValuesLoadsAndIsSavedSealed) {
  auto saved = SampleConfig();
  const std::string key = Str(saved->configEncryptionKey.value);
  std::string text = Str(BaseConfigFile::SerializeSettings(*saved, saDisallow, false, false));
  const std::vector<std::string> sealed = EncryptedTexts(text);
  ASSERT_GE(sealed.size(), 5u);
  for (const std::string& value : sealed) {
    ASSERT_EQ(value.rfind(std::string("ENCRYPTED:") + kSealedStringPrefix, 0), 0u) << value;
    CStr plain;
    ASSERT_TRUE(DecryptString(value.c_str() + 10, key.c_str(), plain));
    text.replace(text.find(value), value.size(), "ENCRYPTED:" + Str(EncryptString(plain, key.c_str())));
  }
  for (const std::string& value : EncryptedTexts(text))
    ASSERT_NE(value.rfind(std::string("ENCRYPTED:") + kSealedStringPrefix, 0), 0u) << value;
  CreateFolderTree(Str(GetPreferencesFolder()).c_str());
  WriteWholeFile(MachinePath(), text);

  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));
  SaveSettingsFile(kName, *loaded, saDisallow);
  const std::vector<std::string> rewritten = EncryptedTexts(ReadWholeFile(MachinePath()));
  EXPECT_EQ(rewritten.size(), sealed.size());
  for (const std::string& value : rewritten)
    EXPECT_EQ(value.rfind(std::string("ENCRYPTED:") + kSealedStringPrefix, 0), 0u) << value;
  auto reloaded = Load();
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(Plain(*reloaded), Plain(*saved));
}

TEST_F(SettingsFile, AnEmptyEncryptionKeyIsWrittenSoTheValuesReadBack) {
  auto saved = SampleConfig();
  saved->configEncryptionKey.Set("");
  SaveSettingsFile(kName, *saved, saDisallow);
  EXPECT_NE(ReadWholeFile(MachinePath()).find("<configEncryptionKey"), std::string::npos);
  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Str(loaded->configEncryptionKey.value), "");
  EXPECT_EQ(Str(loaded->loginAccount.password.value), "correct horse");
}

// A save replaces the file only once the new text is safely written: a process that
// dies in the middle of writing it (here killed by the file-size limit, as a full disk
// or a crash would stop it) leaves the old file whole.
TEST_F(SettingsFile, ASaveCutShortLeavesTheOldFileWhole) {
  auto old = SampleConfig();
  SaveSettingsFile(kName, *old, saDisallow);
  const std::string path = MachinePath();
  const std::string before = ReadWholeFile(path);
  ResetConfigNumbersForTesting();
  auto bigger = SampleConfig(40);
  const CStr newText = BaseConfigFile::SerializeSettings(*bigger, saDisallow, false, true);
  const rlim_t limit = 16384;
  ASSERT_GT(newText.Length(), 4 * limit);

  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed while writing" : "write failed");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, crash ? SIG_DFL : SIG_IGN);
      const rlimit cap{limit, limit};
      setrlimit(RLIMIT_FSIZE, &cap);
      try {
        SaveSettingsFile(kName, *bigger, saDisallow);
      } catch (const KDException& e) {
        _exit(e.code == xFileOpenFailed ? 42 : 1);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (crash) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 42);
      // A failed save cleans up after itself.
      EXPECT_EQ(FolderEntryNames(Folder(path)), std::vector<std::string>{kName});
    }
    EXPECT_EQ(ReadWholeFile(path), before);
    EXPECT_EQ(ModeOf(path), 0600);
    auto loaded = Load();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(Plain(*loaded), Plain(*old));
  }
  // And the next save goes through.
  SaveSettingsFile(kName, *bigger, saDisallow);
  EXPECT_EQ(ReadWholeFile(path).size(), newText.Length());
}

TEST_F(SettingsFile, BackupsTakeTheLowestFreeNumberAndAreOwnerOnly) {
  const std::string path = MachinePath();
  BackupSettingsFile(kName);  // no settings file: nothing happens
  EXPECT_TRUE(FolderEntryNames(Folder(path)).empty());

  auto saved = SampleConfig();
  SaveSettingsFile(kName, *saved, saDisallow);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);  // as an older installation may have left it
  BackupSettingsFile(kName);
  BackupSettingsFile(kName);
  const std::string backup0 = path + "-backup-0", backup1 = path + "-backup-1", backup2 = path + "-backup-2";
  EXPECT_EQ(ReadWholeFile(backup0), ReadWholeFile(path));
  EXPECT_EQ(ModeOf(backup0), 0600);
  EXPECT_EQ(ModeOf(backup1), 0600);
  BackupSettingsFile(kName);
  EXPECT_EQ(ReadWholeFile(backup2), ReadWholeFile(path));

  // Only number 1 left: the next backup is number 0; copies are never moved.
  unlink(backup0.c_str());
  unlink(backup2.c_str());
  WriteWholeFile(path, "changed");
  BackupSettingsFile(kName);
  EXPECT_EQ(ReadWholeFile(backup0), "changed");
  EXPECT_NE(ReadWholeFile(backup1), "changed");

  // A settings "file" that cannot be copied.
  unlink(path.c_str());
  ASSERT_TRUE(CreateFolderTree(path.c_str()));
  KDException e = CatchKD([&] { BackupSettingsFile(kName); });
  EXPECT_EQ(e.code, xConfigBackupFailed);
  EXPECT_EQ(Str(e.errorDetails), "Unable to backup configuration file");
}

TEST_F(SettingsFile, PathsForBothLocationsAndThePortableRule) {
  const std::string app = Str(GetApplicationFolder());
  EXPECT_EQ(Str(GetSettingsFilePath(kName)), root_.Path() + "/home/tester/.config/kestreldisk/" + kName);
  EXPECT_EQ(Str(GetMachineSettingsFilePath(kName)), root_.Path() + "/var/lib/kestreldisk/" + kName);
  bool beside = true;
  EXPECT_EQ(Str(GetSettingsFilePath("/etc/x.xml", &beside)), "/etc/x.xml");
  EXPECT_FALSE(beside);
  EXPECT_EQ(Str(GetMachineSettingsFilePath("/etc/x.xml", &beside)), "/etc/x.xml");
  EXPECT_FALSE(SettingsFileExists(kName, kSettingsLocationUser));

  // A file of that name beside the program is the settings file for both locations.
  ASSERT_TRUE(CreateFolderTree(app.c_str()));
  auto saved = SampleConfig();
  WriteWholeFile(app + kName, Str(BaseConfigFile::SerializeSettings(*saved, saDisallow, false, false)));
  for (int location : {kSettingsLocationUser, kSettingsLocationMachine}) {
    beside = false;
    const CStr path = location == kSettingsLocationUser ? GetSettingsFilePath(kName, &beside)
                                                        : GetMachineSettingsFilePath(kName, &beside);
    EXPECT_EQ(Str(path), app + kName);
    EXPECT_TRUE(beside);
    EXPECT_TRUE(SettingsFileExists(kName, location));
  }
  ResetConfigNumbersForTesting();
  auto loaded = LoadUserGlobalConfig(nullptr, false, kName);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Plain(*loaded), Plain(*saved));
  SaveSettingsFile(kName, *saved, saDisallow);
  EXPECT_EQ(Str(GetLastConfigFileName()), app + kName);
  EXPECT_EQ(ModeOf(app + kName), 0600);
}

TEST_F(SettingsFile, TheUserLocationFallsBackOnTheLegacyImport) {
  static int calls;
  calls = 0;
  SetLegacySettingsImport([](GlobalConfig& root, const char* password, const char* name) {
    calls++;
    EXPECT_STREQ(password, "pw");
    EXPECT_STREQ(name, kName);
    root.loginAccount.userName.Set("from legacy");
    return true;
  });
  auto loaded = LoadUserGlobalConfig("pw", false, kName);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Str(loaded->loginAccount.userName.value), "from legacy");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(LoadGlobalConfig("pw", false, kName), nullptr);  // the machine's location never imports
  EXPECT_EQ(calls, 1);
}

}  // namespace
