// The main window's rules without a display: durations and progress texts, the menus
// built from configurations, the refresh rules, the error list and the status item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/vocabulary/VaultTransferPaths.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "link/status/SnapshotLimits.h"
#include "monitor/main/DesktopNotices.h"
#include "monitor/main/ErrorListModel.h"
#include "monitor/main/MainMenuModel.h"
#include "monitor/main/MainWindowStatus.h"
#include "monitor/main/StatusIconRules.h"
#include "monitor/main/StatusTexts.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMConfiguration.h"
#include "service/logs/BackupLog.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/support/TestRoot.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---- texts

TEST(StatusTexts, FormatDuration) {
  struct Case {
    int64_t seconds;
    bool subunit, withSeconds;
    const char* text;
  };
  // At most two units show, the largest and the one below it. Leftovers are dropped rather than
  // rounded: 90 s without seconds reads "1 minute". 7320 s is 2 * 3600 + 120, so "2 hours 2
  // minutes", or just "2 hours" with subunit off. Zero minutes are kept after hours, zero hours
  // are dropped after a day, and 50 hours read "2 days" without the 2 hours over. Zero and
  // negative values give an empty text when seconds are wanted; zero without them gives "Less than
  // a minute".
  const Case cases[] = {
      {10, true, true, "10 seconds"},
      {15, true, true, "15 seconds"},
      {1, true, true, "1 second"},
      {0, true, true, ""},
      {-5, true, true, ""},
      {0, true, false, "Less than a minute"},
      {90, true, false, "1 minute"},
      {61, true, true, "1 minute 1 second"},
      {125, true, true, "2 minutes 5 seconds"},
      {30, false, false, "Less than an hour"},
      {3600, true, false, "1 hour 0 minute"},
      {3660, true, false, "1 hour 1 minute"},
      {7320, true, false, "2 hours 2 minutes"},
      {7320, false, false, "2 hours"},
      {86400, true, false, "1 day"},
      {90000, true, false, "1 day 1 hour"},
      {30 * 3600, true, false, "1 day 6 hours"},
      {50 * 3600, true, false, "2 days"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatDuration(c.seconds, c.subunit, c.withSeconds), c.text) << c.seconds << " s";
}

TEST(StatusTexts, NextBackupLine) {
  struct Case {
    bool scheduled;
    int64_t countdown;
    const char* text;
  };
  // Seconds show below a minute and vanish above it: 15 gives "15 seconds", 90 gives "1 minute". A
  // countdown of 0 reads "Now" instead of an empty duration. Without a schedule neither the
  // countdown nor the job name appears, though both are passed.
  const Case cases[] = {
      {true, 10, "Next scheduled backup: 10 seconds (Nightly)"},
      {true, 15, "Next scheduled backup: 15 seconds (Nightly)"},
      {true, 90, "Next scheduled backup: 1 minute (Nightly)"},
      {true, 30 * 3600, "Next scheduled backup: 1 day 6 hours (Nightly)"},
      {true, 50 * 3600, "Next scheduled backup: 2 days (Nightly)"},
      {true, 0, "Next scheduled backup: Now (Nightly)"},
      {false, 10, "Next scheduled backup: None scheduled"},
  };
  const int64_t server = 5000000000LL;  // past 32 bits
  // The two times matter through their difference: server + 90 against server is a countdown of 90
  // s. The caller must take both from the same clock.
  for (const Case& c : cases)
    EXPECT_EQ(NextBackupText(c.scheduled, server + c.countdown, server, "Nightly"), c.text) << c.countdown;
}

TEST(StatusTexts, LastBackupLine) {
  BackupLog entry;
  entry.startTime = 5000000000LL;
  entry.duration = 60;
  // The run ends at start + 60, so this clock stands 7200 s after the end and the rows read "2
  // hours 0 minute ago". Age counted from the start would be 7260 s and read "2 hours 1 minute".
  const int64_t server = entry.startTime + 60 + 7200;
  struct Case {
    int errors;
    const char* result;
    const char* text;
  };
  // An error count replaces "Complete" even when the result is COMPLETE, as with 3 errors, but it
  // does not replace "Failed" or a connection failure. A result that is an error code is turned
  // into words, and "*" reads as a plain failure.
  const Case cases[] = {
      {0, "COMPLETE", "Last backup: 2 hours 0 minute ago (Complete)"},
      {3, "COMPLETE", "Last backup: 2 hours 0 minute ago (3 errors)"},
      {1, "COMPLETE WITH ERRORS", "Last backup: 2 hours 0 minute ago (1 error)"},
      {1, "FAILED", "Last backup: 2 hours 0 minute ago (Failed)"},
      {0, "TIME LIMIT EXCEEDED", "Last backup: 2 hours 0 minute ago (Time limit exceeded)"},
      {1, "xConnectFailed", "Last backup: 2 hours 0 minute ago (Could not connect)"},
      {1, "*", "Last backup: 2 hours 0 minute ago (Failed)"},
      {0, "CANCELLED", "Last backup: 2 hours 0 minute ago (Cancelled)"},
  };
  for (const Case& c : cases) {
    entry.errorCount = c.errors;
    entry.result = c.result;
    const LastBackupText t = MakeLastBackupText(true, &entry, server);
    EXPECT_EQ(t.text, c.text);
    // The flag is derived from the expected text: whatever does not end as "(Complete)" counts as
    // failed. That covers a cancelled run, a time limit and a COMPLETE result with errors.
    EXPECT_EQ(t.failed, std::string(c.text).find("(Complete)") == std::string::npos) << c.text;
    EXPECT_FALSE(t.resetLoggerTime);
  }
  // The entry still holds the last row's CANCELLED result. With the clock at the start, the end
  // lies 60 s in the future, an age of -60 that must not reach the text as a negative duration.
  EXPECT_EQ(MakeLastBackupText(true, &entry, entry.startTime).text, "Last backup: Less than a minute ago (Cancelled)")
      << "an end later than the service's clock counts as no age";
  // A null entry with logging on means there is no backup yet. The text keeps its trailing space,
  // so an exact comparison has to include it.
  const LastBackupText none = MakeLastBackupText(true, nullptr, server);
  EXPECT_EQ(none.text, "Last backup: None ");
  EXPECT_TRUE(none.resetLoggerTime);
  // Logging switched off wins over a valid entry: its result is ignored and the logger time is
  // reset, just as with no entry.
  const LastBackupText off = MakeLastBackupText(false, &entry, server);
  EXPECT_EQ(off.text, "Last backup: Unknown (Logging disabled)");
  EXPECT_TRUE(off.resetLoggerTime);
}

TEST(StatusTexts, ProgressOfAnOperation) {
  struct Case {
    int64_t elapsed, total, maximum;
    int flags;
    const char* text;
    int percent;
  };
  // Percentages and times are cut, not rounded: 1234 of 5678 is 21.7%, shown as 21, and (5678 -
  // 1234) * 5 / 1234 is just over 18 s. The time left needs 5 s elapsed, so 4 s shows none. An
  // amount past the maximum is clamped, 150 of 100 becoming "100 of 100". In the last row
  // 482344960 bytes over 12 s are 38.3 MB/s, and the rest takes about 27 s.
  const Case cases[] = {
      // remaining = (maximum - total) * elapsed / total: half done, as long again
      {125, 50, 100, kOpCountsItems, "50 of 100 (50%), 2 min left", 50},
      {3725, 50, 100, kOpCountsItems, "50 of 100 (50%), 1 h 2 min left", 50},
      {90000, 50, 100, kOpCountsItems, "50 of 100 (50%), 1 day left", 50},
      {300000, 50, 100, kOpCountsItems, "50 of 100 (50%), 3 days left", 50},
      {4, 50, 100, kOpCountsItems, "50 of 100 (50%)", 50},
      {5, 50, 100, kOpCountsItems, "50 of 100 (50%), 5 s left", 50},
      {5, 150, 100, kOpCountsItems, "100 of 100 (100%), 0 s left", 100},
      {5, 1234, 5678, kOpCountsItems, "1,234 of 5,678 (21%), 18 s left", 21},
      {200, 5, 0, kOpCountsBytes, "3 minutes elapsed, 5 bytes", -1},
      {30, 1234567, 0, kOpCountsItems, "30 seconds elapsed, 1,234,567", -1},
      {0, 2048, 0, kOpCountsBytes, "2 KB", -1},
      {1, 0, 0, kOpCountsItems, "", -1},
      {10, 1048576, 2097152, kOpCountsBytes | kOpShowsRate, "1 MB of 2 MB (50%), 102 KB/s, 10 s left", 50},
      {0, 512, 2048, kOpCountsBytes | kOpShowsRate, "512 bytes of 2 KB (25%)", 25},  // no rate before a second
      {0, 3LL << 30, 4LL << 30, kOpCountsBytes, "3 GB of 4 GB (75%)", 75},
      // a reported run: one size text for each amount, one rate, one time left
      {12, 482344960, int64_t(1.47 * 1073741824.0), kOpCountsBytes | kOpShowsRate,
       "460 MB of 1.47 GB (30%), 38.3 MB/s, 27 s left", 30},
  };
  for (const Case& c : cases) {
    const ProgressText p = FormatProgress(c.elapsed, c.total, c.maximum, c.flags);
    EXPECT_EQ(p.text, c.text) << c.elapsed << " " << c.total << "/" << c.maximum;
    // A percent of -1 stands for an unknown maximum, so a caller can tell it from a real 0%.
    EXPECT_EQ(p.percent, c.percent) << c.text;
  }
}

// A vault's own transfers are parts of its operation: no panel, no Cancel of their own.
TEST(StatusTexts, AVaultsTransfersAreShownInsideItsOperation) {
  OperationReport report;
  // This read is added before the restore it belongs to, so grouping may not depend on the vault
  // operation coming first in the report. The 8 << 20 is the maximum and the 3 << 20 the amount
  // done, as the line "3 MB of 8 MB" below shows.
  report.AddEntry(Read, 7, kBackupChunkPath, 8 << 20, 2, 3 << 20);
  const OperationReportEntry* user = report.AddEntry(Write, 8, "/docs/a.txt", 100, 1, 50);
  // A maximum of 0 means the size is not known, and the part's line then gives the amount alone:
  // "2 KB" without "of".
  report.AddEntry(Read, 9, kBackupDatabasePath, 0, 1, 2048);
  const OperationReportEntry* restore = report.AddEntry(Restore, 10, "", 100, 20, 10);
  // Four entries become two groups: the user's write stands alone, and the restore takes in both
  // vault transfers in the order they were added.
  const std::vector<OperationGroup> groups = GroupOperations(report);
  ASSERT_EQ(groups.size(), 2u);
  // Groups are compared by address, so they point at the report's own entries. The report has to
  // outlive them, and pointers returned by AddEntry have to survive later additions.
  EXPECT_EQ(groups[0].operation, user);
  EXPECT_TRUE(groups[0].parts.empty());
  EXPECT_EQ(groups[1].operation, restore);
  ASSERT_EQ(groups[1].parts.size(), 2u);
  EXPECT_EQ(PartLine(*groups[1].parts[0]), "Downloading backup data: 3 MB of 8 MB");
  EXPECT_EQ(PartLine(*groups[1].parts[1]), "Downloading the backup database: 2 KB");

  // Without a vault operation to hold them they stay panels: nothing is hidden.
  OperationReport alone;
  // The same chunk path as above, now with Write: the direction comes from the operation type and
  // the wording from the path, so the line changes from "Downloading" to "Uploading".
  alone.AddEntry(Write, 7, kBackupChunkPath, 8 << 20, 2, 3 << 20);
  alone.AddEntry(Write, 8, "/docs/a.txt", 100, 1, 50);
  EXPECT_EQ(GroupOperations(alone).size(), 2u);
  EXPECT_EQ(PartLine(*alone.First()), "Uploading backup data: 3 MB of 8 MB");
}

TEST(StatusTexts, PendingLines) {
  OperationReport report;
  const OperationReportEntry* plain = report.AddEntry(Write, 0, "/Photos/a.jpg", 0, 0, 0);
  const OperationReportEntry* sized = report.AddEntry(Write, 0, "/Photos/b.jpg", 0, 0, 2048);
  // With no path the line is the operation's display text alone, without a trailing space.
  const OperationReportEntry* noPath = report.AddEntry(DeleteDir, 0, "", 0, 0, 0);
  const OperationReportEntry* hebrew = report.AddEntry(Write, 0, "/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 0, 0, 5);
  // The expected text is put together from the operation's own displayText, so rewording an
  // operation does not break this test. What is fixed here is the layout: text, space, path, then
  // the size in brackets if it is not 0.
  EXPECT_EQ(PendingLine(*plain), std::string(FindOperationType(Write)->displayText) + " /Photos/a.jpg");
  EXPECT_EQ(PendingLine(*sized), std::string(FindOperationType(Write)->displayText) + " /Photos/b.jpg (2 KB)");
  EXPECT_EQ(PendingLine(*noPath), FindOperationType(DeleteDir)->displayText);
  EXPECT_EQ(PendingLine(*hebrew), std::string(FindOperationType(Write)->displayText) +
                                      " /\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xE2\x80\xA9 (5 bytes)");
  // A size of 0 leaves the brackets out, and a count of 1 takes the singular "operation".
  EXPECT_EQ(AdditionalPendingLine(12, 0), "Additional Pending Activity: 12 operations");
  EXPECT_EQ(AdditionalPendingLine(1, 4096), "Additional Pending Activity: 1 operation (4 KB)");
  EXPECT_EQ(AdditionalPendingLine(12, 3 << 20), "Additional Pending Activity: 12 operations (3 MB)");
}

// ---- menus

// A menu as lines: items by label, "-" for separators, submenus as "label[a|b]".
std::vector<std::string> Lines(const std::vector<MenuEntry>& items) {
  std::vector<std::string> out;
  for (const MenuEntry& e : items) {
    if (e.kind == MenuEntry::kSeparator) {
      out.push_back("-");
    } else if (e.kind == MenuEntry::kSubmenu) {
      // Children go through Lines itself, so nested submenus come out as nested brackets and
      // disabled children keep their parentheses. The submenu's own enabled flag is not shown.
      std::string line = e.label + "[";
      const std::vector<std::string> children = Lines(e.children);
      for (size_t i = 0; i < children.size(); i++) line += (i ? "|" : "") + children[i];
      out.push_back(line + "]");
    } else {
      // A disabled item is put in parentheses. Labels are taken raw, with "&" marks and tabbed
      // shortcuts, so expectations must spell these out where a menu has them.
      out.push_back(e.enabled ? e.label : "(" + e.label + ")");
    }
  }
  return out;
}

const MenuEntry* FindItem(const std::vector<MenuEntry>& items, const std::string& label) {
  // The search goes depth first and gives the first match, so with equal labels in two submenus
  // the earlier one wins. Labels are compared after StripMnemonics, which also cuts the shortcut:
  // "Configure..." finds "Configure...\tCtrl+,". A submenu's own label never matches. The result
  // points into the caller's vector, which must stay alive and unchanged, and is null when nothing
  // matches.
  for (const MenuEntry& e : items) {
    if (e.kind == MenuEntry::kItem && StripMnemonics(e.label) == label) return &e;
    if (e.kind == MenuEntry::kSubmenu)
      if (const MenuEntry* found = FindItem(e.children, label)) return found;
  }
  return nullptr;
}

// Relies on targets being ordered by identifier, so that the first key is the smallest and the
// last the largest. Empty targets give 0 instead of dereferencing an end iterator.
int MinId(const MainMenus& m) { return m.targets.empty() ? 0 : m.targets.begin()->first; }
int MaxId(const MainMenus& m) { return m.targets.empty() ? 0 : m.targets.rbegin()->first; }

TEST(MainMenus, StaticMenusLeaveOutUpdatesWhenStandalone) {
  const std::vector<MenuModel> monitor = StaticMenus(false);
  // An ASSERT, since the lines after it index into the vector and would read past its end if a
  // menu were missing.
  ASSERT_EQ(monitor.size(), 2u);
  EXPECT_EQ(monitor[0].title, "Logs");
  EXPECT_THAT(Lines(monitor[0].items), ElementsAre("Configure...\tCtrl+,", "View Backup History..."));
  EXPECT_EQ(monitor[1].title, "&Help");
  EXPECT_THAT(Lines(monitor[1].items),
              ElementsAre("Kestrel Disk Server Edition Online Manual", "Account Activity Report...", "-",
                          "Check Online Disk Consistency", "View Debug Log", "-", "Check for Updates...", "About..."));
  // The identifiers are written as numbers on purpose of this check: renumbering the constants
  // fails here, whereas comparing with the constants themselves would not notice.
  EXPECT_EQ(FindItem(monitor[0].items, "Configure...")->id, 5022);
  EXPECT_EQ(FindItem(monitor[1].items, "About...")->id, 5014);
  // The menus are a temporary that lives to the end of this statement. That is enough for a
  // comparison with null, but the pointer could not be kept for later use.
  EXPECT_EQ(FindItem(StaticMenus(true)[1].items, "Check for Updates..."), nullptr);
}

// Every menu item and title gets a letter of its own; a user's "&" shows as itself.
TEST(MainMenus, EveryItemAndTitleHasAMnemonic) {
  // Letters are given in order, and word beginnings come before inner letters. "Start" takes S, so
  // "Stop" falls back to its T, and "Single Job" takes the J of its second word rather than the
  // "i" of its first. A mark already present stays, a doubled "&&" is not taken for a mark, and
  // "..." has no letter to give.
  const std::vector<MenuEntry> marked = WithMnemonics(
      {MenuEntry::Item("Start Backup Now", 1), MenuEntry::Item("Stop", 2), MenuEntry::Separator(),
       MenuEntry::Item("&Restore...", 3), MenuEntry::Item("Single Job: R&&D", 4),
       MenuEntry::Submenu("Cached Data", {MenuEntry::Item("Expire Cached Data", 5), MenuEntry::Item("Remove", 6)}),
       MenuEntry::Item("...", 7)});
  std::vector<std::string> labels;
  for (const MenuEntry& e : marked) labels.push_back(e.label);
  EXPECT_THAT(labels,
              ElementsAre("&Start Backup Now", "S&top", "", "&Restore...", "Single &Job: R&&D", "&Cached Data", "..."));
  // The separator counts as an entry, which puts the submenu at index 5. Its "Remove" may use R
  // although "Restore" has it in the menu above.
  EXPECT_EQ(marked[5].children[0].label, "&Expire Cached Data");
  EXPECT_EQ(marked[5].children[1].label, "&Remove") << "each menu has letters of its own";
  EXPECT_THAT(TitlesWithMnemonics({"&File", "Online Disk: A", "Online Disk: B", "Logs", "&Help"}),
              ElementsAre("&File", "&Online Disk: A", "Online &Disk: B", "&Logs", "&Help"));
  // MenuText and StripMnemonics are inverses for a name like this one: the "&" is doubled on the
  // way in and halved on the way out.
  EXPECT_EQ(MenuText("R&D"), "R&&D");
  EXPECT_EQ(StripMnemonics(MenuText("R&D")), "R&D");
}

TEST(MainMenus, NoDiskGivesNoDiskMenuAndBarePopups) {
  auto config = MakeConfig({});
  const MainMenus m = BuildMainMenus(*config, 2);
  EXPECT_TRUE(m.diskMenus.empty());
  // The popups keep their disabled heading and the separator even with nothing to choose below
  // them.
  EXPECT_THAT(Lines(m.startBackupPopup.items), ElementsAre("(Select a backup to start:)", "-"));
  EXPECT_THAT(Lines(m.startRestorePopup.items), ElementsAre("(Select an online disk to restore from:)", "-"));
  // Headings and separators register no target, so an empty configuration leaves the map empty as
  // well.
  EXPECT_TRUE(m.targets.empty());
}

TEST(MainMenus, OneDiskWithOneVaultJob) {
  auto config = MakeConfig({{"Photos", {{"Nightly", true}}}});
  const MainMenus m = BuildMainMenus(*config, 2);
  ASSERT_EQ(m.diskMenus.size(), 1u);
  // A single disk gets a title without its name; names appear once there are two disks to tell
  // apart.
  EXPECT_EQ(m.diskMenus[0].title, "Online Disk");
  // With exactly one job, starting and previewing are plain items rather than submenus. The job is
  // a vault one, so the vault cleanup and optimization appear but no simple backup cleanup.
  EXPECT_THAT(Lines(m.diskMenus[0].items),
              ElementsAre("Start Backup Now", "Backup Preview...", "Cancel Active Backup", "-", "Restore...",
                          "Backup Vault Cleanup...", "Backup Vault Optimization...", "-", "Open Local Web Interface",
                          "-", "Cached Data[Expire Cached Data|-|Remove Cached Directories|Remove Cached Files]"));
  const int bucketID = config->buckets.First()->bucketID.value;
  const int jobID = config->buckets.First()->backupJobs.First()->backupJobID.value;
  // The chosen item's identifier leads to its target, which is how a click becomes a command on a
  // disk and a job. Using at() makes an unregistered identifier throw and fail the test, where
  // operator[] would not work on a const map.
  const MenuTarget& start = m.targets.at(FindItem(m.diskMenus[0].items, "Start Backup Now")->id);
  EXPECT_EQ(start.command, MainCommand::kStartBackup);
  EXPECT_EQ(start.bucketID, bucketID);
  EXPECT_EQ(start.backupJobID, jobID);
  const MenuTarget& cancel = m.targets.at(FindItem(m.diskMenus[0].items, "Cancel Active Backup")->id);
  EXPECT_EQ(cancel.command, MainCommand::kCancelBackup);
  // Cancelling names the disk but no job, so the job identifier is 0 in contrast to the start
  // command's.
  EXPECT_EQ(cancel.backupJobID, 0);
  // The disk is a disabled heading here and its jobs are the items, marked by "- ". In the restore
  // popup the disk itself is the item.
  EXPECT_THAT(Lines(m.startBackupPopup.items),
              ElementsAre("(Select a backup to start:)", "-", "(Online Disk: Photos)", "- Nightly"));
  EXPECT_THAT(Lines(m.startRestorePopup.items), ElementsAre("(Select an online disk to restore from:)", "-", "Photos"));
}

TEST(MainMenus, TwoDisksCarryTheirNamesInOrder) {
  // The disks are given in reverse alphabetical order, so the titles below prove that the menus
  // are sorted by name and not by their place in the configuration.
  auto config = MakeConfig({{"Zeta", {}}, {"Alpha", {{"Docs", false}, {"Vault", true}}}});
  const MainMenus m = BuildMainMenus(*config, 2);
  ASSERT_EQ(m.diskMenus.size(), 2u);
  EXPECT_EQ(m.diskMenus[0].title, "Online Disk: Alpha");
  EXPECT_EQ(m.diskMenus[1].title, "Online Disk: Zeta");
  // Two jobs turn starting and previewing into submenus, and only starting offers all jobs at
  // once. One simple job is enough for the simple cleanup, which stays a plain item until there
  // are two of them.
  EXPECT_THAT(Lines(m.diskMenus[0].items),
              ElementsAre("Start Backup Now[All Backup Jobs|-|Single Job: Docs|Single Job: Vault]",
                          "Backup Preview...[Single Job: Docs|Single Job: Vault]", "Cancel Active Backup", "-",
                          "Restore...", "Simple Backup Cleanup...", "Backup Vault Cleanup...",
                          "Backup Vault Optimization...", "-", "Open Local Web Interface", "-",
                          "Cached Data[Expire Cached Data|-|Remove Cached Directories|Remove Cached Files]"));
  // Without jobs a single configuring item takes the place of starting, previewing and cancelling,
  // and the cleanup items go too. Restoring stays, since it does not need a job.
  EXPECT_THAT(Lines(m.diskMenus[1].items),
              ElementsAre("Configure Automatic Backup...", "-", "Restore...", "-", "Open Local Web Interface", "-",
                          "Cached Data[Expire Cached Data|-|Remove Cached Directories|Remove Cached Files]"));
  // A disk without jobs still gets its heading in this popup, with nothing below it.
  EXPECT_THAT(Lines(m.startBackupPopup.items), ElementsAre("(Select a backup to start:)", "-", "(Online Disk: Alpha)",
                                                           "- Docs", "- Vault", "-", "(Online Disk: Zeta)"));
  // The menus were built from the last to the first.
  EXPECT_GT(FindItem(m.diskMenus[1].items, "Restore...")->id, 0);
  // Identifiers rise as items are made, so the smaller one in the second menu shows that it was
  // built first. Code must not infer a menu's position from its identifiers.
  EXPECT_LT(FindItem(m.diskMenus[1].items, "Restore...")->id, FindItem(m.diskMenus[0].items, "Restore...")->id);
}

TEST(MainMenus, DisabledFeaturesHideTheirItems) {
  struct Case {
    int disabled;
    std::vector<std::string> lines;
  };
  // Disabling block backups removes the whole backup part, simple jobs included, and leaves the
  // separator that followed it. Disabling simple backups takes away just their cleanup; S1 and S2
  // can still be started. Without the network drive feature the local web interface goes. With
  // sync folders disabled on top of the other two, the cached data submenu goes as well and the
  // menu is empty. Two simple jobs here make the cleanup a submenu.
  const std::vector<Case> cases = {
      {kFeatureBlockBackups,
       {"-", "Open Local Web Interface", "-",
        "Cached Data[Expire Cached Data|-|Remove Cached Directories|Remove Cached Files]"}},
      {kFeatureSimpleBackups,
       {"Start Backup Now[All Backup Jobs|-|Single Job: S1|Single Job: S2|Single Job: V]",
        "Backup Preview...[Single Job: S1|Single Job: S2|Single Job: V]", "Cancel Active Backup", "-", "Restore...",
        "Backup Vault Cleanup...", "Backup Vault Optimization...", "-", "Open Local Web Interface", "-",
        "Cached Data[Expire Cached Data|-|Remove Cached Directories|Remove Cached Files]"}},
      {kFeatureNetworkDrive,
       {"Start Backup Now[All Backup Jobs|-|Single Job: S1|Single Job: S2|Single Job: V]",
        "Backup Preview...[Single Job: S1|Single Job: S2|Single Job: V]", "Cancel Active Backup", "-", "Restore...",
        "Simple Backup Cleanup[Single Job: S1|Single Job: S2]", "Backup Vault Cleanup...",
        "Backup Vault Optimization...", "-",
        "Cached Data[Expire Cached Data|-|Remove Cached Directories|Remove Cached Files]"}},
      {kFeatureNetworkDrive | kFeatureSyncFolders | kFeatureBlockBackups, {}},
  };
  for (const Case& c : cases) {
    auto config = MakeConfig({{"Photos", {{"S1", false}, {"S2", false}, {"V", true}}, c.disabled, "/mnt/photos"}});
    const MainMenus m = BuildMainMenus(*config, 0);  // the network drive is for platform 2
    // The disk keeps its menu even when each of its items is hidden, as in the last case, where an
    // empty list is expected.
    ASSERT_EQ(m.diskMenus.size(), 1u);
    EXPECT_THAT(Lines(m.diskMenus[0].items), ElementsAreArray(c.lines)) << "disabled " << c.disabled;
  }
}

TEST(MainMenus, NetworkDriveItemsFollowTheServicesPlatform) {
  auto config = MakeConfig({{"Photos", {}, 0, "/media/photos"}});
  // The configuration and its mount path stay the same in each round, so the platform passed in is
  // the one thing that can decide whether the two drive items show.
  for (int platform : {0, 1, 2}) {
    const MainMenus m = BuildMainMenus(*config, platform);
    const bool shown = FindItem(m.diskMenus[0].items, "Show Network Drive") != nullptr;
    EXPECT_EQ(shown, platform == 2) << platform;
    EXPECT_EQ(FindItem(m.diskMenus[0].items, "Reconnect Network Drive") != nullptr, platform == 2) << platform;
  }
}

TEST(MainMenus, DynamicIdentifiersOnlyGrow) {
  auto config = MakeConfig({{"Photos", {{"Nightly", true}}}, {"Music", {}}});
  const MainMenus first = BuildMainMenus(*config, 2);
  const MainMenus second = BuildMainMenus(*config, 2);
  // Dynamic identifiers start above the base. MinId gives 0 for empty targets, so a build without
  // targets would fail here too.
  EXPECT_GT(MinId(first), main_ids::kDynamicBase);
  // The counter carries on from one build to the next. An identifier from a menu that has since
  // been rebuilt therefore finds no target in the new one, instead of reaching another disk or
  // job.
  EXPECT_GT(MinId(second), MaxId(first));
  EXPECT_EQ(first.targets.size(), second.targets.size());
}

TEST(MainMenus, LabelsLoseTheirMnemonics) {
  EXPECT_EQ(StripMnemonics("&Help"), "Help");
  EXPECT_EQ(StripMnemonics("Errors && Warnings"), "Errors & Warnings");
  // The shortcut after the tab is cut together with the mark, leaving the bare label that FindItem
  // compares.
  EXPECT_EQ(StripMnemonics("&Open\tCtrl+O"), "Open");
}

// ---- refresh

TEST(MainWindowRefresh, NoticeRowsFollowTheLink) {
  struct Case {
    LinkState link;
    RowVisibility rows;
  };
  // Both structs are filled by position, so reordering their fields changes what these rows mean
  // without a compile error. Neighbouring rows differ by little to isolate one rule: the second
  // and third differ in the last link flag alone, and that flag alone brings in the third row.
  const Case cases[] = {
      {{false, false, false, 0, false}, {true, false, false, false}},
      {{true, true, true, 0, false}, {false, false, false, true}},
      {{true, true, true, 0, true}, {false, false, true, true}},
      {{true, true, false, 1, false}, {false, true, false, false}},
      {{true, false, false, 1, false}, {false, false, false, false}},
      {{true, true, false, 0, true}, {false, false, true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(WantedRows(c.link), c.rows);
}

TEST(MainWindowRefresh, TheOfflineRowAndIconStatesComeOncePerChange) {
  const LinkState up{true, true, true, 0, false};
  MainWindowStatus status;
  struct Step {
    bool online, active;
    int icon;
    bool showOffline, showOnline;
  };
  // Being offline beats being active: the fourth step has both and expects icon 4. The offline row
  // is asked for in the tick where the state changes and not in the two after it. The first tick
  // is online too but shows no online row, because there was no offline state to come back from.
  const std::vector<Step> steps = {
      {true, false, 1, false, false}, {true, true, 3, false, false},   {true, true, 3, false, false},
      {false, true, 4, true, false},  {false, false, 4, false, false}, {false, false, 4, false, false},
      {true, false, 1, false, true},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    // One status object takes the steps in order, since it compares each tick with the one before.
    // Swapping steps or making a new object per step would change the expected rows.
    const MainWindowStatus::Tick t = status.Update(up, true, steps[i].online, steps[i].active, 1000 + int64_t(i));
    EXPECT_EQ(t.iconState, steps[i].icon) << i;
    EXPECT_EQ(t.showOffline, steps[i].showOffline) << i;
    EXPECT_EQ(t.showOnline, steps[i].showOnline) << i;
    // Fast polling follows the activity alone, so it is also requested in the step that is active
    // while offline.
    EXPECT_EQ(t.requestFastPolling, steps[i].active) << i;
  }
  // The link down: connecting, nothing else.
  const MainWindowStatus::Tick down = status.Update(LinkState{}, true, true, true, 2000);
  // A link that is down hides the online and active flags passed with it, both of which are true
  // here.
  EXPECT_EQ(down.iconState, status_icon::kConnecting);
  EXPECT_FALSE(down.linkUsable);
  // Not configured: no icon, no backup lines.
  const MainWindowStatus::Tick unconfigured = status.Update(up, false, true, false, 2001);
  // An icon state of 0 means no icon at all, so it must not be used for a picture.
  EXPECT_EQ(unconfigured.iconState, 0);
  EXPECT_FALSE(unconfigured.updateBackupInfo);
}

// A failure shows the error icon once no activity shows, and keeps it until seen; offline
// and connecting still win.
TEST(MainWindowRefresh, AnUnseenFailureKeepsTheErrorIconUntilSeen) {
  const LinkState up{true, true, true, 0, false};
  MainWindowStatus status;
  EXPECT_EQ(status.Update(up, true, true, false, 1).iconState, status_icon::kNormal);
  // The failure is kept inside the status object and not passed to Update. Ticks do not use it up:
  // it is still there at times 3, 4 and 7, after activity, offline and connecting have each
  // covered it.
  status.FailureArrived();
  EXPECT_EQ(status.Update(up, true, true, true, 2).iconState, status_icon::kActive);
  EXPECT_EQ(status.Update(up, true, true, false, 3).iconState, status_icon::kError);
  EXPECT_EQ(status.Update(up, true, true, false, 4).iconState, status_icon::kError);
  EXPECT_EQ(status.Update(up, true, false, false, 5).iconState, status_icon::kOffline);
  EXPECT_EQ(status.Update(LinkState{}, true, true, false, 6).iconState, status_icon::kConnecting);
  EXPECT_EQ(status.Update(up, true, true, false, 7).iconState, status_icon::kError);
  // Only this call ends the error state here; the ticks before it did not, however many there
  // were.
  status.FailureSeen();
  EXPECT_FALSE(status.UnseenFailure());
  EXPECT_EQ(status.Update(up, true, true, false, 8).iconState, status_icon::kNormal);
}

TEST(MainWindowRefresh, AnIdleMonitorQuitsAfterItsExitDelay) {
  const LinkState up{true, true, true, 0, false};
  MainWindowStatus never;
  // Without a delay set the monitor never asks to quit, even after 99900 idle seconds between
  // these two ticks.
  EXPECT_FALSE(never.Update(up, true, true, false, 100).requestQuit);
  EXPECT_FALSE(never.Update(up, true, true, false, 100000).requestQuit);

  MainWindowStatus status;
  status.SetExitDelaySeconds(60);
  EXPECT_FALSE(status.Update(up, true, true, true, 100).requestQuit);
  EXPECT_FALSE(status.Update(up, true, true, false, 110).requestQuit);  // idle from 110
  EXPECT_FALSE(status.Update(up, true, true, false, 169).requestQuit);
  // At 170 the 60 s since 110 would be up, but activity in this very tick cancels the wait. The
  // count begins anew at the next idle tick, 175: 234 is 59 s later and too early, 235 is 60 s
  // later and enough.
  EXPECT_FALSE(status.Update(up, true, true, true, 170).requestQuit);   // busy again
  EXPECT_FALSE(status.Update(up, true, true, false, 175).requestQuit);  // idle from 175
  EXPECT_FALSE(status.Update(up, true, true, false, 234).requestQuit);
  EXPECT_TRUE(status.Update(up, true, true, false, 235).requestQuit);
}

TEST(MainWindowRefresh, Title) {
  EXPECT_EQ(MainWindowTitle(false, "office"), "Kestrel Disk Server Edition Activity Monitor - office");
  EXPECT_EQ(MainWindowTitle(true, "office"), "Kestrel Disk Server Edition Activity Monitor - Standalone - office");
}

// ---- error list

KDException Reported(int code, int id, const char* message = "it failed") {
  // The null is typed as an exception pointer to give the constructor an empty inner exception. An
  // activity identifier of 0 means none. The time is not set here, so a test that depends on equal
  // or different times has to set exceptionTime itself.
  KDException e(code, "Service.cpp", 10, "", "xSomething", static_cast<const KDException*>(nullptr), message);
  e.exceptionActivityID = id;
  return e;
}

std::vector<std::string> Descriptions(const ErrorListModel& model) {
  std::vector<std::string> out;
  ErrorEntry e;
  // Index 0 is the newest entry. EntryAt returns false past the end, which is what stops the loop,
  // and the entry is overwritten in each round.
  for (int i = 0; model.EntryAt(i, e); i++) out.push_back(e.description);
  return out;
}

TEST(ErrorList, NewestFirstARepeatedIdReplacesItsOlderCopy) {
  ErrorListModel model;
  int changes = 0;
  model.SetChangedHandler([&] { changes++; });
  // Identifier 7 comes twice: its second report removes the first and goes on top. Reports with
  // identifier 0 do not replace one another that way, so both of those stay. Four additions make
  // four calls of the handler, the replacing one counting once and not as a removal plus an
  // addition.
  model.AddMessage(2, Reported(xFailed, 7), "first of 7");
  model.AddMessage(1, Reported(xFailed, 0), "no id");
  model.AddMessage(1, Reported(xFailed, 0), "no id again");
  model.AddMessage(2, Reported(xFailed, 7), "second of 7");
  EXPECT_THAT(Descriptions(model), ElementsAre("second of 7", "no id again", "no id"));
  EXPECT_EQ(changes, 4);

  // The link's own failures are dropped.
  model.AddMessage(2, Reported(xBadObjectHandle, 9), "stale handle");
  model.AddMessage(2, Reported(xMethodCallBeforeHello, 10), "no hello");
  EXPECT_EQ(model.Count(), 3);
  // A dropped record must not call the handler either, or the window would be told of a change
  // that did not happen.
  EXPECT_EQ(changes, 4);

  // An unknown identifier returns false and calls no handler. A caller can rely on the result to
  // know whether the list changed.
  EXPECT_FALSE(model.ClearException(99));
  EXPECT_EQ(changes, 4);
  EXPECT_TRUE(model.ClearException(7));
  EXPECT_THAT(Descriptions(model), ElementsAre("no id again", "no id"));
  EXPECT_EQ(changes, 5);
  model.ClearAll();
  EXPECT_EQ(model.Count(), 0);
  EXPECT_EQ(model.CopyText(-1), "") << "copying an empty list gives an empty text";
}

// The service sends its kept errors again to a monitor that greets it: the same report
// (same time, code, text and description) replaces its copy; the same text reported at
// another time is counted on one entry.
TEST(ErrorList, TheSameReportAgainReplacesItsCopy) {
  ErrorListModel model;
  KDException vault = Reported(xHTTPBadResult, 0, "(503)");
  // The time is fixed so that adding the same object again gives an identical report. The
  // identifier is 0, so what matches the copies is their content.
  vault.exceptionTime = 1700000000;
  model.AddMessage(2, vault, "Failed to open backup vault.");
  // An entry in between makes the move visible: the repeated report comes back to the top, above
  // this one, instead of staying in its old place.
  model.AddMessage(2, Reported(xFailed, 0), "other");
  model.AddMessage(2, vault, "Failed to open backup vault.");
  EXPECT_THAT(Descriptions(model), ElementsAre("Failed to open backup vault.", "other"));
  ErrorEntry first;
  ASSERT_TRUE(model.EntryAt(0, first));
  EXPECT_EQ(first.count, 1) << "a copy is no second report";
  // Sixty seconds later the same text is a new occurrence, so the count goes from 1 to 2 and the
  // line gains "(2 times)".
  vault.exceptionTime += 60;
  model.AddMessage(2, vault, "Failed to open backup vault.");
  EXPECT_THAT(Descriptions(model), ElementsAre("Failed to open backup vault.", "other"));
  ASSERT_TRUE(model.EntryAt(0, first));
  EXPECT_EQ(ErrorEntryLine(first), "Failed to open backup vault. (2 times)");
}

// The same failure reported again and again is one line with its count, the newest on
// top; a different message, severity or description is a line of its own.
TEST(ErrorList, ReportsAlikeAreOneLineWithTheirCount) {
  ErrorListModel model;
  for (int id = 1; id <= 3; id++)
    model.AddMessage(2, Reported(xHTTPBadResult, id, "(500)"), "Error while submitting backup report");
  // The identifiers are all different, so nothing merges by identifier. This report differs in its
  // message and the next in its severity, which keeps them apart; the last matches the three from
  // the loop, raises their count to 4 and moves the line to the top.
  model.AddMessage(2, Reported(xHTTPBadResult, 4, "(503)"), "Error while submitting backup report");
  model.AddMessage(1, Reported(xHTTPBadResult, 5, "(500)"), "Error while submitting backup report");
  model.AddMessage(2, Reported(xHTTPBadResult, 6, "(500)"), "Error while submitting backup report");
  std::vector<std::string> lines;
  ErrorEntry e;
  for (int i = 0; model.EntryAt(i, e); i++) lines.push_back(ErrorEntryLine(e));
  EXPECT_THAT(lines, ElementsAre("Error while submitting backup report (4 times)",
                                 "Error while submitting backup report", "Error while submitting backup report"));
  ASSERT_TRUE(model.EntryAt(0, e));
  EXPECT_EQ(e.exception.exceptionActivityID, 6) << "the newest report stands for them";
  // The merged line answers to its newest identifier. Clearing it takes away the line with its
  // whole count, and the two unlike reports remain.
  EXPECT_TRUE(model.ClearException(6));
  EXPECT_EQ(model.Count(), 2) << "clearing it clears the reports it counted";
}

// ---- desktop notices

// Each outcome in a sentence of its own: the title says what happened, the text which
// backup and what to do; no result codes.
TEST(DesktopNotices, OutcomesInSentences) {
  struct Case {
    const char* result;
    int errors;
    const char* job;
    Notification notice;
  };
  // The error count decides over the result: COMPLETE with 3 errors is told like COMPLETE WITH
  // ERRORS. A job name that is empty or "*" gives "The backup" in place of a quoted name. A result
  // that is an error code is told as a failure without showing the code.
  const Case cases[] = {
      {"COMPLETE", 0, "Nightly", {"Backup complete", "Backup \"Nightly\" finished.", "Backup Complete"}},
      {"COMPLETE", 0, "", {"Backup complete", "The backup finished.", "Backup Complete"}},
      {"COMPLETE WITH ERRORS",
       1,
       "Nightly",
       {"Backup finished with errors", "Backup \"Nightly\" finished with 1 error. The monitor's error list names them.",
        "Backup Complete"}},
      {"COMPLETE",
       3,
       "Nightly",
       {"Backup finished with errors",
        "Backup \"Nightly\" finished with 3 errors. The monitor's error list names them.", "Backup Complete"}},
      {"FAILED",
       1,
       "Nightly",
       {"Backup failed", "Backup \"Nightly\" did not finish. The monitor's error list tells why.", "Backup Failed"}},
      {"xConnectFailed",
       1,
       "*",
       {"Backup failed", "The backup did not finish. The monitor's error list tells why.", "Backup Failed"}},
      {"CANCELED",
       0,
       "Nightly",
       {"Backup canceled", "Backup \"Nightly\" was canceled before it finished.", "Backup Canceled"}},
      {"TIME LIMIT EXCEEDED",
       0,
       "Nightly",
       {"Backup stopped", "Backup \"Nightly\" reached its time limit before it finished.", "Backup Stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    BackupLog entry;
    entry.result = c.result;
    entry.errorCount = c.errors;
    entry.jobName = c.job;
    EXPECT_EQ(BackupOutcomeNotice(entry), c.notice);
  }
}

// A bench for the notices: the window's ticks over a settings store that outlives the
// window (a service restart brings a new window) and the monitor (saved and loaded).
class NoticeBench {
 public:
  // Members are initialized before this body runs, so the settings exist when the first notices
  // object takes their address.
  NoticeBench() { Restart(); }
  // A new window (after a service restart): the same settings.
  void Restart() {
    // The notices object holds a pointer to the bench's settings and a callback into the bench, so
    // the bench must outlive it and stay where it is. The callback counts the saves as well as
    // writing them, which lets a test see that nothing was saved needlessly.
    notices = std::make_unique<DesktopNotices>(&settings, [this] {
      saves++;
      settings.Save(kMonitorSettingsFileName);
    });
  }
  // A new monitor: the settings as the last one saved them.
  void NewMonitor() {
    // Clearing before loading makes sure that only what reached the file survives. The object is
    // assigned in place, so its address stays the same. The error list, the newest entry and both
    // clocks belong to the bench and are not reset.
    settings = GenericConfiguration();
    settings.Load(kMonitorSettingsFileName);
    Restart();
  }
  void Entry(int64_t start, const char* result, int errorCount = 0, int32_t duration = 60) {
    // Each call replaces the newest entry and takes the next backup identifier, so two runs differ
    // even if their times were equal. The end of a run is its start plus the duration, 60 s unless
    // a step says otherwise.
    entry = std::make_unique<BackupLog>();
    entry->startTime = start;
    entry->backupID = ++runs;
    entry->duration = duration;
    entry->result = result;
    entry->errorCount = errorCount;
    entry->jobName = "Nightly";
  }
  void Error(int severity, int64_t at, const char* description) {
    // The time is on the service's clock, like the start of an entry. It decides whether an error
    // falls inside a run: for a run from 5010 lasting 30 s, 5020 does and 5100 does not.
    KDException e(xFailed, "Service.cpp", 10, "", "xFailed", static_cast<const KDException*>(nullptr), "it failed");
    e.exceptionTime = at;
    errors.AddMessage(severity, e, description);
  }
  // One tick: the titles told.
  std::vector<std::string> Tick() {
    DesktopNotices::Snapshot snapshot;
    snapshot.backupRunning = running;
    // Null until a step has made an entry, which is the case of a service that has no history to
    // show.
    snapshot.newest = entry.get();
    snapshot.loggingEnabled = logging;
    snapshot.serverTime = serverTime;
    snapshot.now = now;
    const DesktopNotices::Result result = notices->Tick(snapshot, &errors);
    std::vector<std::string> titles;
    for (const Notification& n : result.notices) titles.push_back(n.title);
    // The failure flag is added as a last pseudo title, so one list comparison checks both the
    // notices and the flag. A step that expects a failed backup has to list it.
    if (result.newFailure) titles.push_back("<failure>");
    return titles;
  }

  // Declared first, so it is set up before the other members and taken down after them.
  TestRoot root;  // the saved settings go under it
  GenericConfiguration settings;
  int saves = 0;
  std::unique_ptr<DesktopNotices> notices;
  std::unique_ptr<BackupLog> entry;
  ErrorListModel errors;
  int64_t runs = 0;
  bool running = false;
  bool logging = true;
  // Two clocks: serverTime is compared with entries and errors, now measures the minute between
  // notices. The scenarios move now and leave serverTime at 5000, so an entry from 4000 is older
  // than the watch and one from 5003 is not.
  int64_t serverTime = 5000;
  int64_t now = 1000;
};

// Every outcome is told once: not again on the next tick, in the window a service
// restart brings, or in a monitor started again; a success from before the window
// watched is quiet, one that ran while it watched is told, also when it ran between two
// polls; errors of a failing backup are its failure; other errors at most once a
// minute, those of a minute together.
TEST(DesktopNotices, EachOutcomeIsToldOnce) {
  using Titles = std::vector<std::string>;
  const Titles none;
  const std::string error = "Kestrel Disk Server Edition reported an error";
  // A step first changes the bench and is then followed by exactly one tick, whose titles must
  // match told.
  struct Step {
    const char* what;
    std::function<void(NoticeBench&)> act;
    Titles told;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // An entry from 4000 shows the difference between outcomes: a failure is told at first sight, a
  // success stays quiet. An error during a run is held until the run's entry comes. If that entry
  // is a failure, the error counts as part of it and gets no notice; if the run finished cleanly,
  // the error is told beside the success.
  const std::vector<Scenario> scenarios = {
      {"an old failure",
       {{"first sight", [](NoticeBench& b) { b.Entry(4000, "FAILED", 1); }, {"Backup failed", "<failure>"}},
        {"next tick", [](NoticeBench&) {}, none},
        {"new window", [](NoticeBench& b) { b.Restart(); }, none},
        {"new monitor", [](NoticeBench& b) { b.NewMonitor(); }, none}}},
      {"a small backup seen running",
       {{"an old success", [](NoticeBench& b) { b.Entry(4000, "COMPLETE"); }, none},
        {"it runs", [](NoticeBench& b) { b.running = true; }, none},
        {"its panel goes", [](NoticeBench& b) { b.running = false; }, none},
        {"its entry", [](NoticeBench& b) { b.Entry(5010, "COMPLETE"); }, {"Backup complete"}},
        {"new window", [](NoticeBench& b) { b.Restart(); }, none}}},
      {"a backup between two polls",
       {{"watching", [](NoticeBench& b) { b.Entry(4000, "COMPLETE"); }, none},
        {"its entry", [](NoticeBench& b) { b.Entry(5003, "COMPLETE"); }, {"Backup complete"}}}},
      {"the entry before the panel goes",
       {{"it runs", [](NoticeBench& b) { b.running = true; }, none},
        {"its entry", [](NoticeBench& b) { b.Entry(5010, "COMPLETE"); }, {"Backup complete"}},
        {"its panel goes", [](NoticeBench& b) { b.running = false; }, none}}},
      {"no history kept",
       {{"it runs",
         [](NoticeBench& b) {
           // With logging off there is no entry to wait for, so the outcome is told as soon as the
           // run is no longer seen.
           b.logging = false;
           b.running = true;
         },
         none},
        {"its panel goes", [](NoticeBench& b) { b.running = false; }, {"Backup complete"}}}},
      {"a failing backup's errors",
       {{"it runs", [](NoticeBench& b) { b.running = true; }, none},
        {"its error waits", [](NoticeBench& b) { b.Error(2, 5020, "Backup failed"); }, none},
        {"its panel goes", [](NoticeBench& b) { b.running = false; }, none},
        {"its entry", [](NoticeBench& b) { b.Entry(5010, "FAILED", 1, 30); }, {"Backup failed", "<failure>"}},
        {"an error after it", [](NoticeBench& b) { b.Error(2, 5100, "Disk full"); }, {error}},
        {"the service sends its errors again",
         [](NoticeBench& b) {
           // Both errors come back with their old times. The one from 5020 lies within the failed
           // run and the one from 5100 was told before, so a new window has nothing to say about
           // either.
           b.Restart();
           b.Error(2, 5020, "Backup failed");
           b.Error(2, 5100, "Disk full");
         },
         none}}},
      {"a failure told by a monitor that did not take its errors",
       {{"its entry", [](NoticeBench& b) { b.Entry(4000, "FAILED", 1, 30); }, {"Backup failed", "<failure>"}},
        {"a new monitor gets the run's error",
         [](NoticeBench& b) {
           // The run lasted from 4000 to 4030, so an error from 4020 belongs to the failure
           // already told. The new monitor knows this from the saved span of the failure, since
           // the earlier one never saw the error.
           b.NewMonitor();
           b.Error(2, 4020, "Backup failed");
         },
         none},
        {"and a later one", [](NoticeBench& b) { b.Error(2, 5100, "Disk full"); }, {error}}}},
      {"errors while a backup runs that finishes cleanly",
       {{"it runs", [](NoticeBench& b) { b.running = true; }, none},
        {"an error", [](NoticeBench& b) { b.Error(2, 5020, "Sync folder unreadable"); }, none},
        {"its panel goes", [](NoticeBench& b) { b.running = false; }, none},
        {"its entry", [](NoticeBench& b) { b.Entry(5010, "COMPLETE", 0, 30); }, {"Backup complete", error}}}},
      {"a run whose entry never comes",
       {{"it runs", [](NoticeBench& b) { b.running = true; }, none},
        {"its panel goes", [](NoticeBench& b) { b.running = false; }, none},
        {"an error waits",
         [](NoticeBench& b) {
           // The error waits for an entry that does not come. After 59 s it is still held; the
           // next step adds the 60th second and releases it.
           b.Error(2, 5020, "Disk full");
           b.now += 59;
         },
         none},
        {"a minute later", [](NoticeBench& b) { b.now += 1; }, {error}}}},
      {"errors a minute apart",
       {{"one", [](NoticeBench& b) { b.Error(2, 5001, "Disk full"); }, {error}},
        {"a warning",
         [](NoticeBench& b) {
           // A severity of 1 is a warning: it causes no notice and is not counted in the later "2
           // errors".
           b.Error(1, 5002, "Slow");
           b.now += 10;
         },
         none},
        {"two more soon",
         [](NoticeBench& b) {
           // The first error was told at 1000. These two arrive within the same minute and are
           // held at 1010 and 1030, then told together at 1060, when 60 s have passed.
           b.Error(2, 5003, "Disk full again");
           b.Error(2, 5004, "Upload refused");
           b.now += 20;
         },
         none},
        {"a minute on", [](NoticeBench& b) { b.now += 30; }, {"Kestrel Disk Server Edition reported 2 errors"}},
        {"a new monitor sees them kept",
         [](NoticeBench& b) {
           // The time of the newest error told is in the saved settings, so the one from 5004 is
           // recognized even by a monitor that starts afresh.
           b.NewMonitor();
           b.Error(2, 5004, "Upload refused");
         },
         none}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A fresh bench for each scenario, so neither kept settings nor errors pass from one to the
    // next. Within a scenario the steps build on each other and their order matters.
    NoticeBench bench;
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(step.what);
      step.act(bench);
      EXPECT_EQ(bench.Tick(), step.told);
    }
  }
}

// The error notice names the newest error in a sentence; what was told is kept under the
// monitor's settings and saved each time it changes.
TEST(DesktopNotices, TheErrorNoticeAndWhatIsKept) {
  NoticeBench bench;
  bench.Entry(4000, "FAILED", 1);
  bench.Error(2, 5001, "Error applying new configuration settings");
  // The snapshot is filled by hand because the bench's Tick returns titles alone, and this test
  // looks at the whole notice.
  DesktopNotices::Snapshot snapshot;
  snapshot.newest = bench.entry.get();
  snapshot.serverTime = 5000;
  snapshot.now = 1000;
  const DesktopNotices::Result result = bench.notices->Tick(snapshot, &bench.errors);
  // The failed run covers 4000 to 4060 and the error is from 5001, so it is not part of the
  // failure and gets its own notice in the same tick, after the backup's.
  ASSERT_EQ(result.notices.size(), 2u);
  EXPECT_EQ(
      result.notices[1],
      (Notification{"Kestrel Disk Server Edition reported an error",
                    "Error applying new configuration settings. Details are in the monitor's error list.", "Error"}));
  // Two notices in one tick cause a single save.
  EXPECT_EQ(bench.saves, 1);
  EXPECT_STREQ(bench.settings.GetValue("notify.backup").c_str(), "4000,1");
  EXPECT_STREQ(bench.settings.GetValue("notify.error").c_str(), "5001,0");
  // The start and end of the failed run, 4000 + 60. This span is what lets a later monitor assign
  // a late error to it.
  EXPECT_STREQ(bench.settings.GetValue("notify.failure").c_str(), "4000,4060");
  bench.notices->Tick(snapshot, &bench.errors);
  EXPECT_EQ(bench.saves, 1) << "nothing new, nothing saved";
}

TEST(ErrorList, CopiesReportsNewestFirst) {
  ErrorListModel model;
  model.AddMessage(1, Reported(xFailed, 1, "older message"), "older");
  model.AddMessage(2, Reported(xFailed, 2, "newer message"), "newer");
  const std::string all = model.CopyText(-1);
  // An index copies one entry, counted from the newest, so 1 is the older of the two; -1 copies
  // the whole list.
  const std::string one = model.CopyText(1);
  EXPECT_NE(all.find("newer message"), std::string::npos);
  EXPECT_LT(all.find("newer message"), all.find("older message"));
  // The full copy is the single copies joined, newest first, with nothing before or between them.
  // This works because each report ends with a line break of its own.
  EXPECT_EQ(all, model.CopyText(0) + one);
  EXPECT_EQ(one.back(), '\n');
  EXPECT_EQ(one.find("newer"), std::string::npos);
}

// Records from the link are bounded: an oversized one is refused, the list keeps a
// bounded number of entries.
TEST(ErrorList, OversizedRecordsAreRefusedAndTheListIsBounded) {
  // Small limits keep the test short: texts of 65 characters are one over the limit, and a fourth
  // entry is one too many.
  ScopedKestrelSetting textCap(monitorMaxTextBytesSetting, "64");
  ScopedKestrelSetting countCap(monitorMaxErrorEntriesSetting, "3");
  ErrorListModel model;
  // The limit is tried on each text a record carries: first the description, then the message,
  // then the message of an inner exception. An oversized record is refused whole, not cut, so the
  // count stays 0.
  model.AddMessage(2, Reported(xFailed, 1), std::string(65, 'd'));
  model.AddMessage(2, Reported(xFailed, 2, std::string(65, 'm').c_str()), "long message");
  KDException chained = Reported(xFailed, 3);
  const KDException inner = Reported(xFailed, 0, std::string(65, 'i').c_str());
  chained.SetInner(&inner);
  model.AddMessage(2, chained, "long inner message");
  EXPECT_EQ(model.Count(), 0);
  // Exactly 64 is still accepted, so the limit is inclusive.
  model.AddMessage(2, Reported(xFailed, 4), std::string(64, 'd'));
  EXPECT_EQ(model.Count(), 1);
  // Four more entries after the accepted one make five for three places, so the oldest two, that
  // one and "e5", drop out. Their descriptions differ, which keeps them from being merged into one
  // counted line.
  for (int id = 5; id <= 8; id++) model.AddMessage(1, Reported(xFailed, id), "e" + std::to_string(id));
  EXPECT_THAT(Descriptions(model), ElementsAre("e8", "e7", "e6"));
}

// ---- status item

TEST(StatusItem, IconStates) {
  StatusIconRules rules;
  struct Step {
    int state;
    bool apply;
    int picture;
    const char* tooltip;
  };
  // A repeated state is not applied again, except 3: activity is applied each time so that its
  // picture can move. The first 1 is applied, so a new object does not count as being in that
  // state already. A state outside the known ones, here 9, falls back to picture 1.
  const Step steps[] = {
      {1, true, 1, "Kestrel Disk Server Edition"},
      {1, false, 0, ""},
      {3, true, 3, "Kestrel Disk Server Edition"},
      {3, true, 3, "Kestrel Disk Server Edition"},
      {1, true, 1, "Kestrel Disk Server Edition"},  // back from activity
      {2, true, 2, "Kestrel Disk Server Edition"},
      {2, false, 0, ""},
      {4, true, 4, "Kestrel Disk Server Edition (Offline)"},
      {4, false, 0, ""},
      {5, true, 5, "Kestrel Disk Server Edition (Connecting)"},
      {5, false, 0, ""},
      {9, true, 1, "Kestrel Disk Server Edition"},
  };
  int applied = 0;
  for (const Step& s : steps) {
    const StatusIconRules::Change c = rules.SetState(s.state);
    EXPECT_EQ(c.apply, s.apply) << s.state;
    // For a state that is not applied the picture and tooltip carry no meaning and are not
    // compared.
    if (!c.apply) continue;
    applied++;
    EXPECT_EQ(c.picture, s.picture) << s.state;
    EXPECT_EQ(c.tooltip, s.tooltip) << s.state;
    // The index flips between 0 and 1 with each applied change, whatever the state, and stays put
    // when nothing is applied: the first gives 0, the second 1, the third 0.
    EXPECT_EQ(rules.AnimationIndex(), (applied - 1) % 2);
  }
}

TEST(StatusItem, MenuMirrorsTheMenuBar) {
  std::vector<MenuModel> bar = StaticMenus(false);
  // Putting an empty menu in front moves Logs to index 1 and Help to index 2, which is the one
  // changed next.
  bar.insert(bar.begin(), MenuModel{"Empty", {}});
  bar[2].items[0].enabled = false;  // "Kestrel Disk Server Edition Online Manual"
  const std::vector<MenuEntry> menu = MirrorMenuBar(bar);
  // "Configure..." is lifted to the top and left out of its Logs submenu, so it appears once. A
  // menu without items becomes a disabled item, since an empty submenu would open to nothing.
  // Titles lose their "&" and labels their shortcuts, while disabled items stay disabled.
  EXPECT_THAT(Lines(menu), ElementsAre("Show Monitor", "Configure...", "-", "(Empty)", "Logs[View Backup History...]",
                                       "Help[(Kestrel Disk Server Edition Online Manual)|Account Activity Report...|-|"
                                       "Check Online Disk Consistency|View Debug Log|-|Check for Updates...|About...]",
                                       "-", "Quit Kestrel Disk Server Edition"));
  // Mirrored items keep the identifiers of the menu bar, so the same command handling serves both
  // menus.
  EXPECT_EQ(FindItem(menu, "Configure...")->id, main_ids::kConfigure);
  EXPECT_EQ(FindItem(menu, "About...")->id, main_ids::kAbout);
}

}  // namespace
