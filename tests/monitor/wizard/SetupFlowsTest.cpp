// The page flows of both setup wizards as tables: the page after each page for the
// wizard's state, with the service checks asked only where the flow needs them.
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/KDErrorCodes.h"
#include "monitor/wizard/SetupWizards.h"
#include "tests/support/CatchKD.h"

namespace {

// Which of the service checks the flow may ask, and their answers.
struct Checks {
  // A row that gives {} leaves all three false, so a check that is asked answers no. Whether it
  // was asked at all shows in Case::asked.
  bool accounts = false;
  bool disks = false;
  bool password = false;
};

TEST(SetupFlows, FirstTimeFlow) {
  // The rows pin the next page and also which checks were asked, because an answer that already
  // decides the page must spare the later checks. With accounts and disks both true, page 3 leads
  // to 5 after asking "a" alone; with both false it asks "ad" and leads to 10.
  struct Case {
    const char* name;
    int current;
    bool connected;
    Checks answers;
    bool createNewDisk;
    int bucketType;
    bool highSecurity;
    bool hasVaults;
    bool backupBucketBacksUp;
    // 0 means that no page follows, as in the last row, where Next is Finish.
    int next;
    std::string asked;  // the checks asked, in order: a(ccounts) d(isks) p(assword)
  };
  // name, current page; connected; answers of the checks (accounts, disks, password);
  // createNewDisk, bucketType, highSecurity, hasVaults, backupBucketBacksUp; next; asked
  const Case cases[] = {
      {"start", 0, true, {}, false, 2, false, false, false, kSetupStartPage, ""},
      {"not connected: the proxy page", 3, false, {}, false, 2, false, false, false, 4, ""},
      {"not connected again: the proxy page again", 4, false, {}, false, 2, false, false, false, 4, ""},
      {"storage accounts come first", 3, true, {true, true, false}, false, 2, false, false, false, 5, "a"},
      {"no login: the storage account is asked first", 3, true, {}, false, 2, false, false, false, 5, ""},
      {"no login, after the proxy page", 4, true, {}, false, 2, false, false, false, 5, ""},
      {"no accounts, disks found", 4, true, {false, true, false}, false, 2, false, false, false, 9, "ad"},
      {"nothing found: create", 3, true, {}, false, 2, false, false, false, 10, "ad"},
      {"accounts page", 5, true, {}, false, 2, false, false, false, 9, ""},
      {"new disk chosen", 9, true, {false, false, true}, true, 2, false, false, false, 10, ""},
      {"2.0 disk with a password", 9, true, {false, false, true}, false, 2, false, false, false, 13, "p"},
      {"Cloud Files disk with a password", 9, true, {false, false, true}, false, 3, false, false, false, 13, "p"},
      {"2.0 disk open, vaults", 9, true, {}, false, 2, false, true, false, 19, "p"},
      {"2.0 disk open, no vaults", 9, true, {}, false, 2, false, false, false, 14, "p"},
      {"1.0 disk", 9, true, {false, false, true}, false, 1, false, false, false, 12, ""},
      {"compatible disk", 9, true, {}, false, 0, false, true, false, 19, ""},
      {"new high-security disk", 10, true, {}, false, 2, true, false, false, 11, ""},
      {"new disk", 10, true, {}, false, 2, false, false, false, 14, ""},
      {"new disk with vaults", 10, true, {}, false, 2, false, true, false, 19, ""},
      {"new password", 11, true, {}, false, 2, false, false, false, 14, ""},
      {"existing password 1.0", 12, true, {}, false, 1, false, true, false, 19, ""},
      {"existing password 2.0", 13, true, {}, false, 2, false, false, false, 14, ""},
      {"schedule", 14, true, {}, false, 2, false, false, false, 21, ""},
      {"existing backups, backing up", 19, true, {}, false, 2, false, false, true, 14, ""},
      {"existing backups, restore only", 19, true, {}, false, 2, false, false, false, 21, ""},
      {"complete: Finish", 21, true, {}, false, 2, false, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    std::string asked;
    FirstTimeFlowState s;
    s.connected = c.connected;
    // Taken from the row's name, not from a column: a row whose name starts with "no login" sets
    // the flag, so renaming such a row changes what it tests.
    s.askStorageAccount = std::string(c.name).starts_with("no login");
    s.createNewDisk = c.createNewDisk;
    s.bucketType = c.bucketType;
    s.highSecurity = c.highSecurity;
    s.hasVaults = c.hasVaults;
    s.backupBucketBacksUp = c.backupBucketBacksUp;
    // The comma operator first adds the letter to asked and then returns the row's answer. The
    // lambdas hold references to asked and c, so s must not outlive this pass of the loop.
    s.hasDetectedAccounts = [&] { return asked += "a", c.answers.accounts; };
    s.foundExistingDisks = [&] { return asked += "d", c.answers.disks; };
    s.passwordRequired = [&] { return asked += "p", c.answers.password; };
    EXPECT_EQ(FirstTimeNextPageId(c.current, s), c.next) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // Page numbers the flow has no rule for must raise the assertion instead of leading somewhere.
  // The state keeps its defaults here, since the page number alone has to cause the failure.
  for (int unknown : {1, 2, 6, 15, 20, 22}) {
    FirstTimeFlowState s;
    const KDException e = CatchKD([&] { FirstTimeNextPageId(unknown, s); });
    EXPECT_EQ(e.code, xAssertFailed) << unknown;
    EXPECT_STREQ(e.errorDetails.c_str(), "0 && currentPage") << unknown;
  }
}

// Only page 10 depends on highSecurity: 10 leads to 11 when it is set and straight to 21
// otherwise. Page 11 goes on to 21 with either value.
TEST(SetupFlows, AddDiskFlow) {
  const struct {
    int current;
    bool highSecurity;
    int next;
  } cases[] = {{0, false, 10}, {10, true, 11}, {10, false, 21}, {11, false, 21}, {11, true, 21}, {21, false, 0}};
  for (const auto& c : cases) EXPECT_EQ(AddBucketNextPageId(c.current, c.highSecurity), c.next) << c.current;
  // These pages have a successor in the first-time flow, but this flow must refuse them.
  for (int unknown : {3, 9, 14, 19}) {
    const KDException e = CatchKD([&] { AddBucketNextPageId(unknown, false); });
    EXPECT_EQ(e.code, xAssertFailed) << unknown;
  }
}

// The name is built from the part before the @: letters are kept in lower case, digits and
// punctuation are dropped, and "disk" is added when fewer than three letters remain.
// "Backup.Team9" gives "backupteam", "a-b_c" gives "abc" with three letters, "JS" becomes
// "jsdisk", and an empty account leaves just "disk".
TEST(SetupFlows, DefaultDiskNames) {
  const struct {
    const char* account;
    const char* name;
  } cases[] = {{"Backup.Team9", "backupteam"},
               {"Backup.Team9@example.com", "backupteam"},
               {"JS", "jsdisk"},
               {"", "disk"},
               {"a-b_c", "abc"},
               {"x@yz.com", "xdisk"}};
  for (const auto& c : cases) EXPECT_STREQ(MakeDefaultBucketName(CStr(c.account)).c_str(), c.name) << c.account;
}

}  // namespace
