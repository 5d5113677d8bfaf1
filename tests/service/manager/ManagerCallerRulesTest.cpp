// What callers of the manager's link methods may do beyond calling them: who counts as
// an administrator, who may change scripts, how secrets reach non-admin callers and come
// back, where non-admin callers may restore to, and with whose ids local folders are
// used. The tests with other users' ids need root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/RestoreFileList.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "net/services/FoundBucketInfo.h"
#include "service/manager/ManagerCallerRules.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

constexpr int kUser = 65534;  // a user without privileges ("nobody")

KXRCaller Local(int uid, int gid = kUser) {
  KXRCaller caller;
  caller.uid = uid;
  caller.gid = gid;
  return caller;
}
KXRCaller AdminGroupMember() {
  KXRCaller caller = Local(1000, 1000);
  caller.admin = true;
  return caller;
}
KXRCaller TokenHolder() {
  KXRCaller caller;
  caller.tokenHolder = true;
  return caller;
}
KXRCaller Guest() {
  KXRCaller caller;
  caller.front = KXRCaller::kRelay;
  caller.party = "guest-7@relay";
  return caller;
}

std::string Str(const CStr& s) { return std::string(s.View()); }
std::string Joined(const KestrelStringArray& texts) {
  std::string out;
  for (int i = 0; i < texts.Count(); i++) out += (i ? "," : "") + Str(texts.Get(i));
  return out;
}

// The placeholder in a list of n keys.
std::string Placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += std::string(i ? "," : "") + kSecretPlaceholder;
  return out;
}

BucketConfig& Disk(const GlobalConfig& config) { return *config.buckets.First(); }
BackupJobConfig& Job(const GlobalConfig& config) { return *Disk(config).backupJobs.First(); }
NetworkShareConfig& Share(const GlobalConfig& config) { return *Job(config).networkShares.First(); }

class CallerRules : public ::testing::Test {
 protected:
  // A configuration with every kind of secret set and a job whose scripts an
  // administrator set.
  static std::unique_ptr<GlobalConfig> Stored() {
    auto config = std::make_unique<GlobalConfig>();
    config->proxyServer.SetProxyURL("http://bob:proxy-pw@proxy.example:3128");
    config->proxyServer.enabled.Set(true);
    config->loginAccount.userName.Set("alice");
    config->loginAccount.password.Set("login-pw");
    config->loginTicket.Set("ticket-of-alice");
    config->amazonAccounts.Append(ConfigAmazonAccount::Create("mine", "AKSTORED", "account-secret"));
    auto* disk = new BucketConfig;
    disk->bucketName.Set("stored-disk");
    disk->accessKey.Set("AKSTORED");
    disk->accountType.Set(atAmazonPersonal);
    disk->encryptionKey.Set("disk-pw");
    KestrelStringArray old;
    old.Add("old-1");
    old.Add("old-2");
    disk->decryptionKeys.Set(old);
    config->AddBucket(disk);
    auto* job = new BackupJobConfig;
    job->scriptsEnabled.Set(true);
    job->preBackupScript.Set("/usr/local/sbin/before-backup");
    auto* share = new NetworkShareConfig;
    share->uncPath.Set("//nas/backup");
    share->username.Set("carol");
    share->password.Set("share-pw");
    job->networkShares.Append(share);
    disk->AddBackupJob(job);
    return config;
  }

  // What a caller that may not read secrets receives, as read back from the link.
  static std::unique_ptr<GlobalConfig> AsSeenByNonAdmin(const GlobalConfig& stored) {
    GlobalConfig hidden(stored, true);
    HideConfigSecrets(hidden);
    return ParseConfigFromLink(SerializeConfigForLink(hidden), false);
  }

  TestRoot root_;
};

TEST_F(CallerRules, AdministratorsAreRootTheAdminGroupTokenHoldersAndTheProcess) {
  const struct {
    const char* name;
    std::function<KXRCaller()> caller;
    bool admin;
  } cases[] = {
      {"root", [] { return Local(0, 0); }, true},
      {"a member of the admin group", AdminGroupMember, true},
      {"the install token's holder", TokenHolder, true},
      {"another local user", [] { return Local(kUser); }, false},
      {"a local caller without uid", [] { return Local(-1, -1); }, false},
      {"a relay guest", Guest, false},
  };
  for (const auto& c : cases) {
    const KXRCaller caller = c.caller();
    EXPECT_EQ(CallerIsAdmin(&caller), c.admin) << c.name;
    EXPECT_EQ(CallerMayReadSecrets(&caller), c.admin) << c.name;
  }
  EXPECT_TRUE(CallerIsAdmin(nullptr));
  EXPECT_TRUE(CallerMayReadSecrets(nullptr));
}

TEST_F(CallerRules, OnlyAdministratorsChangeAJobsScripts) {
  const auto stored = Stored();
  const std::function<KXRCaller()> user = [] { return Local(kUser); };
  const struct {
    const char* name;
    std::function<KXRCaller()> caller;
    std::function<void(GlobalConfig&)> change;
    bool refused;
  } cases[] = {
      {"nothing changed", user, [](GlobalConfig&) {}, false},
      {"another job setting", user, [](GlobalConfig& c) { Job(c).jobName.Set("Renamed"); }, false},
      {"scripts disabled", user, [](GlobalConfig& c) { Job(c).scriptsEnabled.Set(false); }, true},
      {"pre-backup script", user, [](GlobalConfig& c) { Job(c).preBackupScript.Set("/sbin/reboot"); }, true},
      {"post-backup script", user, [](GlobalConfig& c) { Job(c).postBackupScript.Set("/sbin/reboot"); }, true},
      {"failure script", user, [](GlobalConfig& c) { Job(c).failureBackupScript.Set("/sbin/reboot"); }, true},
      {"a new job without scripts", user, [](GlobalConfig& c) { Disk(c).AddBackupJob(new BackupJobConfig); }, false},
      {"a new job with scripts enabled", user,
       [](GlobalConfig& c) {
         auto* job = new BackupJobConfig;
         job->scriptsEnabled.Set(true);
         Disk(c).AddBackupJob(job);
       },
       true},
      {"a new job naming a script", user,
       [](GlobalConfig& c) {
         auto* job = new BackupJobConfig;
         job->postBackupScript.Set("/sbin/reboot");
         Disk(c).AddBackupJob(job);
       },
       true},
      {"a relay guest's script", Guest, [](GlobalConfig& c) { Job(c).preBackupScript.Set("/sbin/reboot"); }, true},
      {"an administrator's script", AdminGroupMember,
       [](GlobalConfig& c) { Job(c).preBackupScript.Set("/sbin/reboot"); }, false},
      {"the token holder's script", TokenHolder, [](GlobalConfig& c) { Job(c).scriptsEnabled.Set(false); }, false},
  };
  for (const auto& c : cases) {
    // As the link delivers it: numbers kept from the sender.
    auto incoming = ParseConfigFromLink(SerializeConfigForLink(*stored), false);
    c.change(*incoming);
    const KXRCaller caller = c.caller();
    if (c.refused) {
      const KDException e = CatchKD([&] { CheckScriptChanges(&caller, stored.get(), *incoming); });
      EXPECT_EQ(e.code, xAccessDenied) << c.name;
      EXPECT_EQ(Str(e.codeString), "xAccessDenied") << c.name;
    } else {
      EXPECT_NO_THROW(CheckScriptChanges(&caller, stored.get(), *incoming)) << c.name;
    }
  }
  // With nothing configured yet every job is new.
  const KXRCaller caller = Local(kUser);
  EXPECT_EQ(CatchKD([&] { CheckScriptChanges(&caller, nullptr, *stored); }).code, xAccessDenied);
}

TEST_F(CallerRules, NewJobsAndOtherSettingsFilesWithScriptsAreForAdministrators) {
  const struct {
    const char* name;
    std::function<KXRCaller()> caller;
    bool scripts;
    bool refused;
  } cases[] = {
      {"a user's job without scripts", [] { return Local(kUser); }, false, false},
      {"a user's job with a script", [] { return Local(kUser); }, true, true},
      {"a guest's job with a script", Guest, true, true},
      {"an administrator's job with a script", AdminGroupMember, true, false},
  };
  for (const auto& c : cases) {
    BackupJobConfig job;
    if (c.scripts) job.failureBackupScript.Set("/usr/local/sbin/on-failure");
    const KXRCaller caller = c.caller();
    if (c.refused) {
      EXPECT_EQ(CatchKD([&] { CheckNewJobScripts(&caller, job); }).code, xAccessDenied) << c.name;
    } else {
      EXPECT_NO_THROW(CheckNewJobScripts(&caller, job)) << c.name;
    }
  }

  const KXRCaller user = Local(kUser);
  const KXRCaller admin = AdminGroupMember();
  EXPECT_NO_THROW(CheckConfigFileChoice(&user, ""));
  EXPECT_NO_THROW(CheckConfigFileChoice(&admin, "/root/other.settings"));
  EXPECT_EQ(CatchKD([&] { CheckConfigFileChoice(&user, "/tmp/mine.settings"); }).code, xAccessDenied);
}

// Each secret, as a text (lists joined by ",").
struct Secret {
  const char* name;
  std::function<std::string(const GlobalConfig&)> value;
  int count;  // values in it
};
const Secret kSecrets[] = {
    {"configuration key", [](const GlobalConfig& c) { return Str(c.configEncryptionKey.value); }, 1},
    {"proxy password", [](const GlobalConfig& c) { return Str(c.proxyServer.password.value); }, 1},
    {"login password", [](const GlobalConfig& c) { return Str(c.loginAccount.password.value); }, 1},
    {"storage account key", [](const GlobalConfig& c) { return Str(c.amazonAccounts.First()->secretKey.value); }, 1},
    {"disk encryption key", [](const GlobalConfig& c) { return Str(Disk(c).encryptionKey.value); }, 1},
    {"disk decryption keys", [](const GlobalConfig& c) { return Joined(Disk(c).decryptionKeys.value); }, 2},
    {"share password", [](const GlobalConfig& c) { return Str(Share(c).password.value); }, 1},
    // The account service hands out storage keys for the login ticket.
    {"login ticket", [](const GlobalConfig& c) { return Str(c.loginTicket.value); }, 1},
};

TEST_F(CallerRules, NonAdminsSeePlaceholdersThatComeBackAsTheStoredSecrets) {
  const auto stored = Stored();
  GlobalConfig hidden(*stored, true);
  HideConfigSecrets(hidden);
  const std::string text = Str(SerializeConfigForLink(hidden));
  EXPECT_EQ(text.find(Str(stored->configEncryptionKey.value)), std::string::npos);

  auto seen = AsSeenByNonAdmin(*stored);
  for (const Secret& s : kSecrets) EXPECT_EQ(s.value(*seen), Placeholders(s.count)) << s.name;
  // What is not secret stays readable.
  EXPECT_EQ(Str(seen->proxyServer.userName.value), "bob");
  EXPECT_EQ(Str(Job(*seen).preBackupScript.value), "/usr/local/sbin/before-backup");

  KeepStoredSecrets(*seen, stored.get());
  for (const Secret& s : kSecrets) EXPECT_EQ(s.value(*seen), s.value(*stored)) << s.name;
  // The kept configuration still reads its own settings file.
  auto reread = ParseConfigFromLink(SerializeConfigForLink(*seen), false);
  for (const Secret& s : kSecrets) EXPECT_EQ(s.value(*reread), s.value(*stored)) << s.name;
}

TEST_F(CallerRules, APlaceholderKeepsOnlyTheValueStoredForTheSameThing) {
  const auto stored = Stored();
  const struct {
    const char* name;
    std::function<void(GlobalConfig&)> change;
    std::function<std::string(const GlobalConfig&)> value;
    std::string expected;
  } cases[] = {
      {"a new value typed in", [](GlobalConfig& c) { c.loginAccount.password.Set("typed"); },
       [](const GlobalConfig& c) { return Str(c.loginAccount.password.value); }, "typed"},
      {"a storage account of another access key",
       [](GlobalConfig& c) { c.amazonAccounts.First()->accessKey.Set("AKOTHER"); },
       [](const GlobalConfig& c) { return Str(c.amazonAccounts.First()->secretKey.value); }, ""},
      {"a disk of another name", [](GlobalConfig& c) { Disk(c).bucketName.Set("other-disk"); },
       [](const GlobalConfig& c) { return Str(Disk(c).encryptionKey.value); }, ""},
      {"a share of another path", [](GlobalConfig& c) { Share(c).uncPath.Set("//evil/share"); },
       [](const GlobalConfig& c) { return Str(Share(c).password.value); }, ""},
      {"a key list with one key added",
       [](GlobalConfig& c) {
         KestrelStringArray keys;
         keys.AppendAll(Disk(c).decryptionKeys.value);
         keys.Add("new-key");
         Disk(c).decryptionKeys.Set(keys);
       },
       [](const GlobalConfig& c) { return Joined(Disk(c).decryptionKeys.value); }, "old-1,old-2"},
      {"a proxy switched off and moved",
       [](GlobalConfig& c) {
         c.proxyServer.enabled.Set(false);
         c.proxyServer.proxyServer.Set("elsewhere.example:3128");
       },
       [](const GlobalConfig& c) { return Str(c.proxyServer.password.value); }, ""},
  };
  for (const auto& c : cases) {
    auto seen = AsSeenByNonAdmin(*stored);
    c.change(*seen);
    KeepStoredSecrets(*seen, stored.get());
    EXPECT_EQ(c.value(*seen), c.expected) << c.name;
  }

  // With nothing stored a placeholder is no value, and the configuration gets a key (a
  // proxy in use would need its password).
  auto seen = AsSeenByNonAdmin(*stored);
  EXPECT_EQ(CatchKD([&] { KeepStoredSecrets(*seen, nullptr); }).code, xAccessDenied);
  seen->proxyServer.enabled.Set(false);
  KeepStoredSecrets(*seen, nullptr);
  for (const Secret& s : kSecrets) EXPECT_EQ(s.value(*seen).find(kSecretPlaceholder), std::string::npos) << s.name;
  EXPECT_EQ(seen->configEncryptionKey.value.Length(), 32u);
}

TEST_F(CallerRules, AProxyPasswordDoesNotFollowTheProxyToAnotherServer) {
  const auto stored = Stored();
  auto seen = AsSeenByNonAdmin(*stored);
  seen->proxyServer.proxyServer.Set("listener.example:8080");
  const KDException e = CatchKD([&] { KeepStoredSecrets(*seen, stored.get()); });
  EXPECT_EQ(e.code, xAccessDenied);
  // Nothing was applied.
  for (const Secret& s : kSecrets) EXPECT_EQ(s.value(*seen), Placeholders(s.count)) << s.name;

  // The proxy text of an online check.
  const std::string hidden = std::string("http://bob:") + kSecretPlaceholder;
  const struct {
    std::string text;
    std::string expected;  // "" for refused
  } texts[] = {
      {hidden + "@proxy.example:3128", "http://bob:proxy-pw@proxy.example:3128"},
      {"http://bob:typed@listener.example:8080", "http://bob:typed@listener.example:8080"},
      {hidden + "@listener.example:8080", ""},
      {std::string("http://eve:") + kSecretPlaceholder + "@proxy.example:3128", ""},
  };
  for (const auto& t : texts) {
    CStr text(t.text.c_str());
    if (t.expected.empty()) {
      EXPECT_EQ(CatchKD([&] { KeepStoredProxySecret(text, stored.get()); }).code, xAccessDenied) << t.text;
    } else {
      KeepStoredProxySecret(text, stored.get());
      EXPECT_EQ(Str(text), t.expected);
    }
  }
  CStr none;
  KeepStoredProxySecret(none, stored.get());
  EXPECT_TRUE(none.IsEmpty());
}

TEST_F(CallerRules, DisksFoundOrCreatedKeepTheirHiddenSecretsWhenAdded) {
  const auto stored = Stored();

  FoundBucketList found;
  auto* record = new FoundBucketInfo;
  record->fileName = "found-disk";
  record->accessKey = "AKHOSTED";
  record->accountType = atAmazonHosted;
  record->secretKey = "hosted-secret";
  record->password = "found-pw";
  found.AddTail(record);
  HideFoundBucketSecrets(found.First());
  EXPECT_EQ(Str(record->secretKey), kSecretPlaceholder);
  EXPECT_EQ(Str(record->password), kSecretPlaceholder);
  // Chosen in the monitor: the found disk's password becomes the disk's key.
  BucketConfig chosen;
  chosen.bucketName.Set("found-disk");
  chosen.accessKey.Set("AKHOSTED");
  chosen.accountType.Set(atAmazonHosted);
  chosen.encryptionKey.Set(record->password);
  KeepStoredBucketSecrets(chosen, stored.get());
  EXPECT_EQ(Str(chosen.encryptionKey.value), "found-pw");
  found.RemoveAll(true);

  BucketConfig created;
  created.bucketName.Set("created-disk");
  created.accessKey.Set("AKHOSTED");
  created.accountType.Set(atAmazonHosted);
  created.encryptionKey.Set("created-pw");
  HideBucketSecrets(created);
  EXPECT_EQ(Str(created.encryptionKey.value), kSecretPlaceholder);
  KeepStoredBucketSecrets(created, stored.get());
  EXPECT_EQ(Str(created.encryptionKey.value), "created-pw");

  // A configured disk sent back (a password check) keeps its stored key.
  BucketConfig configured(Disk(*stored), false);
  HideBucketSecrets(configured);
  KeepStoredBucketSecrets(configured, stored.get());
  EXPECT_EQ(Str(configured.encryptionKey.value), "disk-pw");
}

TEST_F(CallerRules, AValueThatDidNotDecryptSurvivesTheRoundTrip) {
  auto stored = Stored();
  Disk(*stored).encryptionKey.Set("");
  Disk(*stored).encryptionKey.undecryptedText = "ENCRYPTED:under-a-lost-key";
  auto seen = AsSeenByNonAdmin(*stored);
  EXPECT_EQ(Str(Disk(*seen).encryptionKey.value), kSecretPlaceholder);
  EXPECT_TRUE(Disk(*seen).encryptionKey.undecryptedText.IsEmpty());
  KeepStoredSecrets(*seen, stored.get());
  EXPECT_EQ(Str(Disk(*seen).encryptionKey.undecryptedText), "ENCRYPTED:under-a-lost-key");
}

// Folders owned by the caller and by root, under a folder everyone may enter.
class CallerFolders : public CallerRules {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    Folder("mine", kUser, 0755);
    File("mine/own.txt", kUser);
    File("mine/roots.txt", 0);
    Folder("theirs", 0, 0755);
    File("theirs/file.txt", 0);
    Folder("open", 0, 01777);
    ASSERT_EQ(symlink(Path("theirs").c_str(), Path("mine/link").c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(CurrentFsUid(), 0u) << "the thread's ids came back"; }

  std::string Path(const std::string& name) const { return dir_.File(name); }
  void Folder(const char* name, uid_t owner, mode_t mode) {
    ASSERT_EQ(mkdir(Path(name).c_str(), 0700), 0);
    ASSERT_EQ(chown(Path(name).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
  }
  void File(const char* name, uid_t owner) {
    WriteWholeFile(Path(name), "x");
    ASSERT_EQ(chown(Path(name).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(Path(name).c_str(), 0644), 0);
  }
  // A list restoring to each destination (a trailing '/' makes a folder entry).
  static std::unique_ptr<RestoreFileList> ListTo(const std::vector<std::string>& destinations, bool local = true) {
    auto list = std::make_unique<RestoreFileList>();
    list->defaultOwner = "0:0";
    for (const std::string& d : destinations) {
      const bool isDir = !d.empty() && d.back() == '/';
      const size_t slash = isDir ? d.size() : d.find_last_of('/') + 1;
      list->AppendEntry(CStr("/remote/"), CStr("file"), CStr(std::string_view(d).substr(0, slash)),
                        CStr(std::string_view(d).substr(slash)), isDir, false, 0, local, 1);
    }
    return list;
  }

  TempDir dir_{"kdrules"};
};

TEST_F(CallerFolders, AUserRestoresOnlyWhereTheUserMayWrite) {
  const struct {
    const char* name;
    std::string destination;
    bool allowed;
  } cases[] = {
      {"a new file in the user's folder", Path("mine/new.txt"), true},
      {"a new file in folders still to be made", Path("mine/a/b/new.txt"), true},
      {"the user's own file", Path("mine/own.txt"), true},
      {"the user's folder", Path("mine") + "/", true},
      {"a shared sticky folder", Path("open/new.txt"), true},
      {"root's file in the user's folder", Path("mine/roots.txt"), false},
      {"a new file in root's folder", Path("theirs/new.txt"), false},
      {"root's file", Path("theirs/file.txt"), false},
      {"root's folder", Path("theirs") + "/", false},
      {"through a link to root's folder", Path("mine/link/new.txt"), false},
      {"a relative path", "relative/new.txt", false},
  };
  const KXRCaller user = Local(kUser, kUser);
  for (const auto& c : cases) {
    auto list = ListTo({c.destination});
    if (c.allowed) {
      EXPECT_NO_THROW(CheckRestoreList(&user, *list)) << c.name;
      EXPECT_EQ(Str(list->defaultOwner), "65534:65534") << c.name;
    } else {
      const KDException e = CatchKD([&] { CheckRestoreList(&user, *list); });
      EXPECT_EQ(e.code, xAccessDenied) << c.name;
      EXPECT_EQ(Str(list->defaultOwner), "0:0") << c.name << ": nothing applied";
    }
    EXPECT_EQ(CurrentFsUid(), 0u) << c.name;
  }
  // One refused destination refuses the list; copies on the online disk are no local writes.
  auto mixed = ListTo({Path("mine/new.txt"), Path("theirs/new.txt")});
  EXPECT_EQ(CatchKD([&] { CheckRestoreList(&user, *mixed); }).code, xAccessDenied);
  auto onDisk = ListTo({Path("theirs/new.txt")}, false);
  EXPECT_NO_THROW(CheckRestoreList(&user, *onDisk));
}

TEST_F(CallerFolders, RestoresOfOthersThanLocalUsersAreLeftAsSent) {
  struct passwd* entry = getpwuid(kUser);
  ASSERT_NE(entry, nullptr);
  const std::string userGroup = std::to_string(entry->pw_gid);
  const struct {
    const char* name;
    std::function<KXRCaller()> caller;
    std::string owner;  // "" for refused
  } cases[] = {
      {"the process", nullptr, "0:0"},
      {"an administrator", AdminGroupMember, "0:0"},
      {"a relay guest", Guest, "0:0"},
      {"a user whose group the front knows", [] { return Local(kUser, 100); }, "65534:100"},
      {"a user whose group it does not know", [] { return Local(kUser, -1); }, "65534:" + userGroup},
      {"a local caller without uid", [] { return Local(-1, -1); }, ""},
  };
  for (const auto& c : cases) {
    KXRCaller caller;
    if (c.caller) caller = c.caller();
    const KXRCaller* who = c.caller ? &caller : nullptr;
    // Root's folder for those that act as the service, the user's own for the others.
    const bool asService = CallerIsAdmin(who) || caller.front == KXRCaller::kRelay;
    auto list = ListTo({Path(asService ? "theirs/new.txt" : "mine/new.txt")});
    if (c.owner.empty()) {
      EXPECT_EQ(CatchKD([&] { CheckRestoreList(who, *list); }).code, xAccessDenied) << c.name;
    } else {
      EXPECT_NO_THROW(CheckRestoreList(who, *list)) << c.name;
      EXPECT_EQ(Str(list->defaultOwner), c.owner) << c.name;
    }
  }
}

TEST_F(CallerFolders, LocalFolderCallsOfAUserRunWithTheUsersIds) {
  const struct {
    const char* name;
    std::function<KXRCaller()> caller;
    bool asUser;
  } cases[] = {
      {"the process", nullptr, false},
      {"root", [] { return Local(0, 0); }, false},
      {"an administrator", AdminGroupMember, false},
      {"a relay guest", Guest, false},
      {"a user", [] { return Local(kUser, kUser); }, true},
  };
  for (const auto& c : cases) {
    KXRCaller caller;
    if (c.caller) caller = c.caller();
    const KXRCaller* who = c.caller ? &caller : nullptr;
    {
      const std::unique_ptr<ScopedFsIdentity> scope = CallerFsScope(who);
      EXPECT_EQ(CurrentFsUid(), c.asUser ? uid_t(kUser) : 0u) << c.name;
      EXPECT_EQ(IsFolderWritable(Path("theirs").c_str()), !c.asUser) << c.name;
      EXPECT_TRUE(IsFolderWritable(Path("mine").c_str())) << c.name;
      if (c.asUser) {
        EXPECT_FALSE(CreateDirectory(Path("theirs/made").c_str())) << c.name;
        EXPECT_TRUE(CreateDirectory(Path("mine/made").c_str())) << c.name;
      }
    }
    EXPECT_EQ(CurrentFsUid(), 0u) << c.name;
  }
  struct stat st;
  ASSERT_EQ(stat(Path("mine/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(kUser)) << "made as the user";

  const KXRCaller unknown = Local(-1, -1);
  EXPECT_EQ(CatchKD([&] { CallerFsScope(&unknown); }).code, xAccessDenied);
}

}  // namespace
