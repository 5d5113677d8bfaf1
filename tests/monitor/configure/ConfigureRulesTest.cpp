// The configure dialog's rules without a display: the settings tree a configuration
// gives, the captions of disconnected disks, the application settings' choices and cache
// folder, the account removal, the path characters and the bandwidth hours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/ConfigSections.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/AccountRules.h"
#include "monitor/configure/AppOptionsRules.h"
#include "monitor/configure/BandwidthLimitingPanel.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/ConfigureTree.h"
#include "monitor/ui/KDMPathValidator.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// "caption(kind)" of each node, children in brackets.
std::string Outline(const std::vector<ConfigureTreeNode>& nodes) {
  // Recurses into the children, so one string holds the captions, kinds, order and nesting of a
  // whole tree. The separator depends on out being empty, so each level starts its own string: two
  // siblings A of kind 1 and B of kind 2, where B has a child C of kind 3, give "A(1),
  // B(2)[C(3)]".
  std::string out;
  for (const ConfigureTreeNode& n : nodes) {
    if (!out.empty()) out += ", ";
    out += n.caption + "(" + std::to_string(n.kind) + ")";
    if (!n.children.empty()) out += "[" + Outline(n.children) + "]";
  }
  return out;
}

// Fills in only the two fields these tests rely on: the GUID, which is matched against the disk's
// blockBackupGUID, and the computer name, which becomes the start of the node's caption.
BackupVaultInfo Vault(const char* guid, const char* computer) {
  BackupVaultInfo v;
  v.backupGUID = guid;
  v.computerName = computer;
  return v;
}

// The complete outline when offline and the first branch when online, so both tests share it and a
// changed caption or kind is edited once.
constexpr char kSettingsBranch[] =
    "Application Settings(2)[Kestrel Disk Account(3), Network Settings(4), Bandwidth Limiting(5)]";

// An empty vault list would leave the outline unchanged even if it had been requested, so the
// callback counts its calls as well.
TEST(ConfigureTreeTest, OfflineHoldsOnlyApplicationSettingsAndAsksForNoVaults) {
  auto config = MakeConfig({TestDisk("Photos", {{"Nightly"}})});
  int asked = 0;
  const auto tree = BuildConfigureTree(*config, false, [&](int) {
    asked++;
    return std::vector<BackupVaultInfo>{};
  });
  EXPECT_EQ(Outline(tree), kSettingsBranch);
  EXPECT_EQ(asked, 0);
}

// Jobs flagged false land under Simple Backup and those flagged true under the disk's own vault;
// the job with an empty name is captioned "Backup Job". The vault whose GUID equals the disk's
// comes first with kind 19 and carries the jobs, while the other computer's vault follows with
// kind 20 and no children, although the callback returns them the other way round.
TEST(ConfigureTreeTest, OnlineBranchesFollowFeaturesJobsAndVaults) {
  // Disks sorted by name: "Archive" (only block backups disabled) before "Photos".
  auto config = MakeConfig({TestDisk("Photos", {{"Nightly", true}, {"", false}, {"Docs", true}}),
                            TestDisk("Archive", {{"Old", false}}, kFeatureBlockBackups)});
  // The configuration keeps the order in which the disks were passed, so First() is Photos even
  // though the tree shows Archive before it.
  BucketConfig* photos = config->buckets.First();
  photos->blockBackupGUID.value = "G1";
  std::vector<int> askedFor;
  const auto tree = BuildConfigureTree(*config, true, [&](int bucketID) {
    askedFor.push_back(bucketID);
    return std::vector<BackupVaultInfo>{Vault("G2", "laptop"), Vault("G1", "office")};
  });
  // The part every job node shares after the word "Schedule", including the bracket that closes
  // the job. Further closing brackets in the expected text belong to the levels above the job.
  const std::string job = "(13), What to Backup(15), Backup Options(14)]";
  EXPECT_EQ(Outline(tree),
            std::string(kSettingsBranch) +
                ", Archive Online Disk(6)[Encryption(9), Network Drive(7)[Local Drive Mapping(8), Previous "
                "Versions(10), Sync Folders(18)]]"
                ", Photos Online Disk(6)[Encryption(9), Network Drive(7)[Local Drive Mapping(8), Previous "
                "Versions(10), Sync Folders(18), Simple Backup(11)[Backup Job(12)[Schedule" +
                job + "]], office Backup Vault(19)[Nightly(12)[Schedule" + job + ", Docs(12)[Schedule" + job +
                "], laptop Backup Vault(20)]"
                ", Create an online disk...(16)");
  // Must be an ASSERT, since the next line reads element 0 and would run past the end of an empty
  // vector.
  ASSERT_EQ(askedFor.size(), 1u);  // the disk without block backups is not asked
  EXPECT_EQ(askedFor[0], photos->bucketID.value);
  // tree[0] is the settings branch, tree[1] Archive and tree[2] Photos; its children 0 and 1 are
  // Encryption and Network Drive, so child 2 is the disk's own vault. The node carries the vault's
  // data and not just its caption.
  EXPECT_EQ(tree[2].children[2].vault.backupGUID, CStr("G1"));
}

// A disk with a GUID that is missing from the listing gets no node of its own, only the foreign
// vault. A disk with an empty GUID gets the setup node instead, under the same kind 19 as an own
// vault, so the kind alone does not tell the two apart.
TEST(ConfigureTreeTest, DiskBranchEdgeCases) {
  struct Case {
    const char* what;
    // Feature bits joined with |, naming what is switched off, so 0 would leave every feature on.
    int disabled;
    const char* blockGUID;
    bool vaultListFails;
    const char* outline;
  } cases[] = {
      {"network drive and sync folders disabled, another computer's vault", kFeatureNetworkDrive | kFeatureSyncFolders,
       "G1", false, "D Online Disk(6)[Encryption(9), far Backup Vault(20)]"},
      {"no vault yet on a 2.0 disk", kFeatureNetworkDrive | kFeatureSyncFolders, "", false,
       "D Online Disk(6)[Encryption(9), Setup Automatic Backup...(19), far Backup Vault(20)]"},
      {"vault listing fails", kFeatureNetworkDrive | kFeatureSyncFolders, "", true,
       "D Online Disk(6)[Encryption(9), Setup Automatic Backup...(19)]"},
      {"simple backups disabled", kFeatureNetworkDrive | kFeatureSimpleBackups | kFeatureBlockBackups, "", false,
       "D Online Disk(6)[Encryption(9), Network Drive(7)[Sync Folders(18)]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = MakeConfig({TestDisk("D", {}, c.disabled)});
    BucketConfig* disk = config->buckets.First();
    disk->blockBackupGUID.value = c.blockGUID;
    const ConfigureTreeNode node = MakeBucketNode(*disk, "D", [&](int) -> std::vector<BackupVaultInfo> {
      // The exception must not leave MakeBucketNode: a failed listing costs only the foreign
      // vaults, and the rest of the disk's branch is still built.
      if (c.vaultListFails) KD_THROW(xServiceTransport, "link down");
      return {Vault("G9", "far")};
    });
    EXPECT_EQ(Outline({node}), c.outline);
  }
}

// Types 2 and 3 add nothing to the name, and values outside 0 to 3, negative ones included, read
// "Unknown". The nickname is added only when several accounts are listed; it then shares the
// brackets with the type text, or stands alone in them when there is none.
TEST(ConfigureTreeTest, DisconnectedDiskCaptions) {
  struct Case {
    int type;
    bool several;
    const char* caption;
  } cases[] = {
      {0, false, "Disk (Compatible)"},
      {1, false, "Disk (1.0)"},
      {2, false, "Disk"},
      {3, false, "Disk"},
      {7, false, "Disk (Unknown)"},
      {0, true, "Disk (Compatible, Work)"},
      {2, true, "Disk (Work)"},
      {-1, true, "Disk (Unknown, Work)"},
  };
  for (const Case& c : cases) {
    FoundBucketInfo found;
    found.displayName = "Disk";
    found.accountNickname = "Work";
    found.type = c.type;
    EXPECT_EQ(DisconnectedBucketCaption(found, c.several), c.caption) << c.type << " " << c.several;
  }
}

// A found disk counts as configured only if both the bucket name and the access key match; the
// second entry has the right name but key AK2 and is refused.
TEST(ConfigureTreeTest, FoundDisksAgainstTheConfiguration) {
  auto config = MakeConfig({TestDisk("Photos")});
  BucketConfig* disk = config->buckets.First();
  disk->accessKey.value = "AK1";
  FoundBucketList list;
  // Entries are created with new and linked by pointer, and the pointer is returned so that the
  // test can go on changing an entry already in the list.
  auto add = [&](const CStr& name, const char* key) {
    auto* f = new FoundBucketInfo;
    f->fileName = name;
    f->accessKey = key;
    list.AddTail(f);
    return f;
  };
  FoundBucketInfo* same = add(disk->bucketName.value, "AK1");
  FoundBucketInfo* otherKey = add(disk->bucketName.value, "AK2");
  EXPECT_TRUE(IsFoundBucketConfigured(*config, *same));
  EXPECT_FALSE(IsFoundBucketConfigured(*config, *otherKey));
  // Two entries with the keys AK1 and AK2 make several accounts. An empty list and a list with one
  // entry do not.
  EXPECT_TRUE(ListHasSeveralAccounts(list));
  FoundBucketList one;
  EXPECT_FALSE(ListHasSeveralAccounts(one));
  list.Remove(otherKey);
  // Remove only unlinks the entry, so it has to be deleted here by hand.
  delete otherKey;
  EXPECT_FALSE(ListHasSeveralAccounts(list));

  otherKey = nullptr;
  same->type = 2;
  same->password = "secret";
  same->bucketID = 42;
  // Takes the found password as the encryption key and turns the numeric bucket ID 42 into the
  // text "42". The new object belongs to the caller but points back to config, so it must not
  // outlive it; being declared later, it is destroyed first.
  const std::unique_ptr<BucketConfig> made = BucketConfigFromFound(*same, config.get());
  EXPECT_EQ(made->globalConfig, config.get());
  EXPECT_EQ(made->bucketName.value, disk->bucketName.value);
  EXPECT_EQ(made->encryptionKey.value, CStr("secret"));
  EXPECT_EQ(made->backendBucketID.value, CStr("42"));
  EXPECT_EQ(config->buckets.First(), disk);
  EXPECT_EQ(ConfigList<BucketConfig>::Next(disk), nullptr);  // not added to the configuration
  list.RemoveAll(true);
}

// Kinds without texts, such as 99 and -1, give empty strings and not null pointers: EXPECT_STREQ
// treats null and "" as different.
TEST(ConfigurePanelTextsTest, KindsCarryTheirTitles) {
  EXPECT_STREQ(PanelTextsOf(kPanelAccount).treeCaption, "Kestrel Disk Account");
  EXPECT_STREQ(PanelTextsOf(kPanelAccount).title, "Kestrel Disk Server Edition Account");
  EXPECT_STREQ(PanelTextsOf(kPanelNetwork).description,
               "These settings control all network connections made by Kestrel Disk Server Edition.\nKestrel Disk "
               "Server Edition makes only outgoing TCP connections on ports 80 and 443.");
  const std::string vault = PanelTextsOf(kPanelBackupVault).description;
  // Compares the length only: the sentence three times over, with its two trailing spaces counted
  // each time.
  EXPECT_EQ(vault.size(), 3 * std::string("Kestrel Disk Server Edition can backup your important files "
                                          "automatically.  ")
                                  .size());
  EXPECT_STREQ(PanelTextsOf(99).title, "");
  EXPECT_STREQ(PanelTextsOf(-1).title, "");
}

// The two directions are not exact inverses. A stored 14 days selects choice 2, and saving choice
// 2 writes 30. An unknown choice such as -1 also falls back to 30 days.
TEST(AppOptionsRulesTest, ChoicesBothWays) {
  const std::pair<int, int> logs[] = {{0, 0}, {7, 1}, {14, 2}, {30, 2}, {365, 3}, {2147483647, 4}};
  for (auto [days, choice] : logs) EXPECT_EQ(LogDurationChoice(days), choice) << days;
  const std::pair<int, int> stored[] = {{0, 0}, {1, 7}, {2, 30}, {3, 365}, {4, 2147483647}, {-1, 30}};
  for (auto [choice, days] : stored) EXPECT_EQ(LogDurationOfChoice(choice), days) << choice;

  // With both flags off the result is choice 0, the same as for the dock alone, so reading that
  // choice back turns the dock on.
  EXPECT_EQ(ShowInChoice(0, 0), 0);
  EXPECT_EQ(ShowInChoice(1, 0), 0);
  EXPECT_EQ(ShowInChoice(0, 1), 1);
  EXPECT_EQ(ShowInChoice(1, 1), 2);
  const struct {
    int choice;
    bool dock, statusBar;
  } places[] = {{0, true, false}, {1, false, true}, {2, true, true}};
  for (const auto& p : places) {
    // Both start as the opposite of what is expected, so the case passes only if ShowInOfChoice
    // writes both of them.
    bool dock = !p.dock, statusBar = !p.statusBar;
    ShowInOfChoice(p.choice, dock, statusBar);
    EXPECT_EQ(dock, p.dock);
    EXPECT_EQ(statusBar, p.statusBar);
  }
}

// The added separator follows the style of the path, a backslash for "D:\Cache" and a slash for
// "/tmp/c", and one that is already there is not doubled. Empty input becomes "/".
TEST(AppOptionsRulesTest, TrailingSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Volumes/Data/Cache", "/Volumes/Data/Cache/"},
      {"D:\\Cache", "D:\\Cache\\"},
      {"/tmp/c/", "/tmp/c/"},
      {"D:\\Cache\\", "D:\\Cache\\"},
      {"", "/"},
  };
  for (auto [typed, stored] : cases) EXPECT_EQ(WithTrailingSeparator(typed), stored) << typed;
}

// The expected method lists fix the order: check, create if absent, check again, then list to see
// that the folder is empty. The second check decides, not the answer to the creation. The current
// folder is accepted after the first check, whatever it contains.
TEST(AppOptionsRulesTest, CacheFolderIsCheckedAndCreatedByTheService) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  auto listing = [](bool empty) {
    // The inner lambda takes empty by value because it runs when the service is called, after
    // listing has returned; a reference would dangle by then.
    return ScriptedAnswer::Value([empty](KXRMethodResponse& r) {
      DirectoryList list;
      if (!empty) list.AddEntry("a", false, 1, 0, 0);
      r.AddParam("return", &list);
    });
  };
  struct Case {
    const char* what;
    bool exists;
    bool createdOK;
    bool empty;
    const char* folder;
    bool accepted;
    std::vector<std::string> methods;
  } cases[] = {
      {"a new folder is created",
       false,
       true,
       true,
       "/n/",
       true,
       {"mgr.DirectoryExistsUTF8", "mgr.CreateLocalDirectory", "mgr.DirectoryExistsUTF8",
        "mgr.GetLocalDirectoryListing"}},
      {"an existing folder with files",
       true,
       false,
       false,
       "/full/",
       false,
       {"mgr.DirectoryExistsUTF8", "mgr.DirectoryExistsUTF8", "mgr.GetLocalDirectoryListing"}},
      {"the current folder, not empty", true, false, false, "/cur/", true, {"mgr.DirectoryExistsUTF8"}},
      {"a file of that name",
       false,
       false,
       true,
       "/file/",
       false,
       {"mgr.DirectoryExistsUTF8", "mgr.CreateLocalDirectory", "mgr.DirectoryExistsUTF8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one service, so recorded calls and scripted answers are cleared; otherwise
    // Methods() would also hold the calls of earlier cases.
    t.ClearCalls();
    t.ClearScripts();
    bool created = false;
    t.Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(c.exists));
    if (!c.exists && c.createdOK) {
      // For a folder that gets created, the first check has to say no and the one after the
      // creation yes, hence a single answer followed by a lasting one.
      t.ScriptOnce("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(false));
      t.Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(true));
      created = true;
    }
    t.Script("mgr.CreateLocalDirectory", ScriptedAnswer::Return(created));
    t.Script("mgr.GetLocalDirectoryListing", listing(c.empty));
    EXPECT_EQ(AcceptCacheDirectory(service.Proxy(), c.folder, "/cur/"), c.accepted);
    EXPECT_EQ(t.Methods(), c.methods);
    // Calls without a path are passed over; the others must carry the folder exactly as given,
    // trailing slash included.
    for (const RecordedCall& call : t.Calls())
      if (call.Has("path")) {
        EXPECT_EQ(call.String("path"), c.folder);
      }
  }
}

// The arguments are the number of accounts, then of disks. One disk is worded "an online disk
// configuration", more are given as a number, and zero accounts use the singular question.
TEST(AccountRulesTest, RemoveQuestion) {
  const std::string q1 = "Are you sure you want to remove this account?";
  const std::string q2 = "Are you sure you want to remove these accounts?";
  EXPECT_EQ(FormatRemoveAccountsQuestion(1, 0), q1);
  EXPECT_EQ(FormatRemoveAccountsQuestion(1, 1),
            "Removing this account will also remove an online disk configuration and any backup job configurations "
            "for that disk. " +
                q1);
  EXPECT_EQ(FormatRemoveAccountsQuestion(2, 3),
            "Removing these accounts will also remove 3 online disk configurations and any backup job "
            "configurations for each disk. " +
                q2);
  EXPECT_EQ(FormatRemoveAccountsQuestion(0, 0), q1);
}

TEST(AccountRulesTest, RemovalTakesTheDisksOfTheAccountsAccessKeys) {
  auto made = MakeConfig({TestDisk("A"), TestDisk("B"), TestDisk("C"), TestDisk("D")});
  made->amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "K1", "S1"));
  made->amazonAccounts.Append(ConfigAmazonAccount::Create("Work", "K2", "S2"));
  made->amazonAccounts.Append(ConfigAmazonAccount::Create("Spare", "K3", "S3"));
  // One key per disk in list order; the loop below does not check the bound, so a fifth disk would
  // need a fifth key. Accounts K1 and K2 cover A, B and C, while K9 belongs to no account and
  // leaves D in place.
  const char* keys[] = {"K1", "K2", "K1", "K9"};
  int i = 0;
  for (BucketConfig* b = made->buckets.First(); b; b = ConfigList<BucketConfig>::Next(b))
    b->accessKey.value = keys[i++];
  made->buckets.First()->accountType.value = atCloudFiles;     // another type with the same key goes too
  auto config = std::make_unique<GlobalConfig>(*made, false);  // the lists' own flags cleared
  ASSERT_FALSE(config->amazonAccounts.modified);
  ASSERT_FALSE(config->buckets.modified);
  EXPECT_EQ(AccountRowText(*config, 1, 0), "Work");
  EXPECT_EQ(AccountRowText(*config, 1, 1), "K2");
  // Row 3 is just past the last account and gives an empty text, whereas a negative row gives
  // "NULL account".
  EXPECT_EQ(AccountRowText(*config, 3, 0), "");
  EXPECT_EQ(AccountRowText(*config, -1, 0), "NULL account");

  // Collecting comes first and applying second, because rows shift on removal: Spare moves from
  // row 2 to row 0, so row numbers taken earlier no longer fit.
  const AccountRemoval removal = CollectAccountRemoval(*config, {0, 1});
  ASSERT_EQ(removal.accounts.size(), 2u);
  EXPECT_EQ(removal.disks.size(), 3u);
  auto kept = ApplyAccountRemoval(*config, removal);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(AccountRowText(*config, 0, 0), "Spare");
  EXPECT_EQ(config->buckets.First()->accessKey.value, CStr("K9"));
  EXPECT_EQ(ConfigList<BucketConfig>::Next(config->buckets.First()), nullptr);
  EXPECT_TRUE(config->amazonAccounts.modified);
  EXPECT_TRUE(config->buckets.modified);
}

TEST(PathValidatorTest, RefusesWhatItsMessageNamesExceptTheColon) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/cache/", true}, {"C\\cache", true}, {"", true},      {"/srv/a:b", true}, {"D:\\Cache", true},
      {"a?b", false},           {"a*b", false},     {"a\"b", false}, {"a<b", false},     {"a>b", false},
  };
  for (auto [text, allowed] : cases) EXPECT_EQ(PathCharactersAllowed(text), allowed) << text;
  const std::string message = PathCharactersMessage("x:y");
  EXPECT_EQ(message, "x:y: Path cannot contain any of: :?*\"<>");
  for (char c : std::string(":?*\"<>")) EXPECT_NE(message.find(c, 30), std::string::npos) << c;
}

// Minutes are rounded down to the hour: 90 gives choice 1, which converts back to 60, and 1439
// gives 23. A full day, 1440, is already out of range. Negative values need a test of their own,
// since -5 / 60 is 0 in C++ and would pass for midnight.
TEST(BandwidthRulesTest, WholeHours) {
  const std::pair<int, int> toChoice[] = {{0, 0},           {90, 1}, {1380, 23}, {1439, 23}, {1440, wxNOT_FOUND},
                                          {-5, wxNOT_FOUND}};
  for (auto [minutes, choice] : toChoice) EXPECT_EQ(HourChoiceOfMinutes(minutes), choice) << minutes;
  EXPECT_EQ(MinutesOfHourChoice(23), 1380);
  EXPECT_EQ(MinutesOfHourChoice(6), 360);
}

}  // namespace
