// The rules of a new online disk's name, each with its message; where a name is in use
// (the account's listed disks, this computer's disks) and the name offered; and the
// earlier keys of a 1.0-format disk read one per line.
#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "monitor/ui/KeyLines.h"
#include "monitor/wizard/DiskNameUse.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/PasswordPages.h"

namespace {

// The tests compare these three texts with the checker's message in full, so a change of wording
// has to be made on both sides.
constexpr char kTooShort[] = "Online disk names must be at least 3 letters long";
constexpr char kBadChars[] = "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)";
constexpr char kDashEnd[] = "Online disk names cannot end in a dash (-)";

TEST(DiskNameRulesTest, EachBrokenRuleHasItsMessageAndTheFirstBrokenOneWins) {
  // The rows fix the order of the checks: length, then characters, then the closing dash. "a-"
  // breaks the first and last rules and gets the length message; "ABC-" is long enough and gets
  // the character message although it also ends in a dash; "---" passes the first two checks and
  // fails only the third. A dash at the start or a doubled one is accepted.
  const struct {
    const char* name;
    const char* message;  // null: accepted
  } cases[] = {
      {"", kTooShort},     {"ab", kTooShort},    {"a-", kTooShort},          {"abc_d", kBadChars},
      {"Abc", kBadChars},  {"abc d", kBadChars}, {"ab\xc3\xa9", kBadChars},  {"abc\\", kBadChars},
      {"ABC-", kBadChars}, {"abc-", kDashEnd},   {"---", kDashEnd},          {"-ab", nullptr},
      {"a--b", nullptr},   {"abc", nullptr},     {"backup-team-9", nullptr},
  };
  for (const auto& c : cases) {
    std::string message;
    // Both disk types must give the same verdict and the same message for a name.
    for (int type : {btAdv, btAdvCF}) {
      EXPECT_EQ(CheckBucketName(c.name, type, message), c.message == nullptr) << c.name;
      // After an accepted name the message is left unchecked; only the return value counts.
      if (c.message) {
        EXPECT_EQ(message, c.message) << c.name;
      }
    }
  }
}

// The account's disks as the service lists them: display name, account type, key.
struct ListedDisk {
  const char* display;
  int accountType;
  const char* accessKey;
};

// Returns a list allocated with new; callers put it into a FoundBucketListPtr.
FoundBucketList* Listing(const std::vector<ListedDisk>& disks) {
  auto* list = new FoundBucketList;
  for (const ListedDisk& d : disks) {
    auto* found = new FoundBucketInfo();
    found->displayName = d.display;
    found->accountType = d.accountType;
    found->accessKey = d.accessKey;
    // Built with the same MakeBucketName arguments as in Configured, so a disk with the same
    // display name and key has the same full name in the listing and in the configuration.
    found->fileName = MakeBucketName(d.display, d.accessKey, btAdv, false);
    list->AddTail(found);
  }
  return list;
}

// This computer's disks: 2.0 disks of their accounts.
std::unique_ptr<GlobalConfig> Configured(const std::vector<ListedDisk>& disks) {
  auto config = std::make_unique<GlobalConfig>();
  for (const ListedDisk& d : disks) {
    auto* bucket = new BucketConfig();
    bucket->accountType.Set(static_cast<BucketAccountType>(d.accountType));
    bucket->accessKey.Set(d.accessKey);
    // No display name is set on a configured disk: the name a search has to find is only inside
    // the full name built here.
    bucket->bucketName.Set(MakeBucketName(d.display, d.accessKey, btAdv, false));
    config->AddBucket(bucket);
  }
  return config;
}

TEST(DiskNameUseTest, ANameIsInUseWhereADiskOfTheSameAccountShowsItIgnoringCase) {
  // "Music" is listed here and "music" is configured below, so one name is found in both places
  // and the case table can show which answer wins.
  FoundBucketListPtr listed(Listing({{"photos", atAmazonPersonal, "AK"},
                                     {"Music", atAmazonPersonal, "AK"},
                                     {"elsewhere", atAmazonPersonal, "AK-2"},
                                     {"managed", atAmazonHosted, "MANAGEDKEY"}}));
  const std::unique_ptr<GlobalConfig> here = Configured({{"music", atAmazonPersonal, "AK"}, {"local", 0, "AK"}});
  // A match needs the whole name: with "photos" listed, both "photo" and "photos1" are free. The
  // account type and key count too, as "photos" under AK-2 is free.
  const struct {
    const char* name;
    int accountType;
    const char* accessKey;
    DiskNameUse use;
  } cases[] = {
      {"photos", atAmazonPersonal, "AK", DiskNameUse::kOnTheAccount},
      {"PHOTOS", atAmazonPersonal, "AK", DiskNameUse::kOnTheAccount},
      {"music", atAmazonPersonal, "AK", DiskNameUse::kOnThisComputer},  // listed too: this computer's first
      {"local", atAmazonPersonal, "AK", DiskNameUse::kOnThisComputer},  // older, left nothing in the storage
      {"elsewhere", atAmazonPersonal, "AK", DiskNameUse::kFree},        // another storage account
      {"photos", atAmazonPersonal, "AK-2", DiskNameUse::kFree},
      {"managed", atAmazonHosted, "", DiskNameUse::kOnTheAccount},  // the managed key comes with the disk
      {"managed", atCloudFiles, "", DiskNameUse::kFree},
      {"photo", atAmazonPersonal, "AK", DiskNameUse::kFree},
      {"photos1", atAmazonPersonal, "AK", DiskNameUse::kFree},
  };
  for (const auto& c : cases) {
    // The key is part of the trace because "photos" is asked under two keys with different
    // results.
    SCOPED_TRACE(std::string(c.name) + " " + c.accessKey);
    EXPECT_EQ(FindDiskNameUse(c.name, c.accountType, c.accessKey, listed.get(), here.get()), c.use);
  }
  // Both sources may be null; with nothing to search the name is free.
  EXPECT_EQ(FindDiskNameUse("photos", atAmazonPersonal, "AK", nullptr, nullptr), DiskNameUse::kFree);
}

TEST(DiskNameUseTest, TheNameOfferedIsOneNoDiskShowsOnAnyComputer) {
  // The bare base name is offered only when there are no disks at all. Any disk, even the
  // unrelated "other", makes the offer numbered from 1, and taken numbers are skipped across both
  // sources: 1 listed and 2 configured gives backupteam3. "BackupTeam2" blocks number 2 despite
  // its capitals.
  const struct {
    std::vector<ListedDisk> listed;
    std::vector<ListedDisk> here;
    const char* offered;
    bool anyDisk;
  } cases[] = {
      {{}, {}, "backupteam", false},
      {{{"backupteam1", 0, "AK"}, {"BackupTeam2", 0, "AK"}}, {}, "backupteam3", true},
      // A disk of this computer that the listing does not show (it left nothing stored).
      {{}, {{"backupteam1", 0, "AK"}}, "backupteam2", true},
      {{{"backupteam1", 0, "AK"}}, {{"backupteam2", 0, "AK"}}, "backupteam3", true},
      // Any account's names are avoided: no two disks read alike in a list.
      {{{"backupteam1", atAmazonHosted, "M"}}, {}, "backupteam2", true},
      {{{"other", 0, "AK"}}, {}, "backupteam1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    FoundBucketListPtr listed(Listing(c.listed));
    const std::unique_ptr<GlobalConfig> here = Configured(c.here);
    // Starts as the opposite of the expected value, so the check below passes only if
    // ProposeDiskName really writes its result.
    bool anyDisk = !c.anyDisk;
    EXPECT_EQ(ProposeDiskName("backupteam", listed.get(), here.get(), anyDisk), c.offered);
    EXPECT_EQ(anyDisk, c.anyDisk);
  }
}

TEST(DiskNameUseTest, TheRefusalSaysWhatToDo) {
  // The flag changes the advice for a disk on the account: true sends the user back to choose the
  // existing disk, false to the Configure window.
  EXPECT_EQ(DiskNameTakenText(DiskNameUse::kOnThisComputer, true),
            "This computer already uses an online disk of this name. Type another name for the new disk.");
  EXPECT_EQ(DiskNameTakenText(DiskNameUse::kOnTheAccount, true),
            "Your storage account already has an online disk of this name. Type another name for the new disk, or go "
            "back and choose \"Use an existing online disk\" to use that disk on this computer.");
  EXPECT_EQ(DiskNameTakenText(DiskNameUse::kOnTheAccount, false),
            "Your storage account already has an online disk of this name. Type another name for the new disk, or "
            "cancel and select that disk in the Configure window to connect it to this computer.");
}

TEST(DiskNameRulesTest, EarlierKeysAreOneKeyPerNonEmptyLineWithoutLimit) {
  wxString text;
  // Key 10 is followed by an empty line, so the text has 26 line ends but 25 keys. Were the empty
  // line kept, the count would be off and key11 would no longer be at index 10. The final line end
  // must not add a key either.
  for (int i = 1; i <= 25; i++) text += wxString::Format(i == 10 ? "key%d\n\n" : "key%d\n", i);
  KestrelStringArray keys;
  SplitKeyLines(text.utf8_string(), keys);
  ASSERT_EQ(keys.Count(), 25);
  for (int i = 0; i < 25; i++) EXPECT_EQ(keys.Get(i), CStr::Format("key%d", i + 1)) << i;
  // Emptied first so that the count of 2 below covers the second text alone. Its last line has no
  // line end and still counts as a key.
  keys.RemoveAll();
  SplitKeyLines(" spaced key \nlast", keys);
  ASSERT_EQ(keys.Count(), 2);
  EXPECT_EQ(keys.Get(0), " spaced key ") << "kept as typed";
}

}  // namespace
