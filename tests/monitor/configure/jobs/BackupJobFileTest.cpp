// The backup job file and the rules of the job panels without a display: export and
// import round trip, what the file leaves out or switches off, unreadable files, and the
// mappings between job settings and the panels' controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "config/BackupJobConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xml/KXMLDocument.h"
#include "monitor/configure/BackupJobFile.h"
#include "monitor/configure/BackupJobRules.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A job with something other than the default in every group.
std::unique_ptr<BackupJobConfig> RichJob() {
  // The name holds characters that XML must escape, and many values are set away from their
  // defaults, so that a setting lost on the way shows up when Settings compares the two jobs.
  auto job = std::make_unique<BackupJobConfig>();
  job->jobName.Set("Daily <docs> & more");
  job->enabled.Set(false);
  job->backupJobID.Set(41);
  job->schedule.interval.Set(biWeekly);
  job->schedule.dayOfWeek.Set(3);
  job->schedule.hourOfDay.Set(22);
  job->schedule.minOfHour.Set(15);
  job->maxBackupMin.Set(90);
  job->runMissedAsap.Set(true);
  job->multipleUploads.Set(3);
  job->customArchiveConfig.Set(true);
  job->archiveConfig.maxArchiveCount.Set(7);
  job->archiveCleanupConfig.archiveDuration.Set(-1);
  job->reportLogs.Set(false);
  job->backupJobType.Set(bjBlock);
  for (const char* folder : {"/home/ann/Documents", "/home/ann/Pictures"}) {
    auto* d = new BackupDirectoryConfig();
    d->directoryName.Set(folder);
    d->basePath.Set("/");
    KestrelStringArray wildcards;
    wildcards.Add("*.tmp");
    d->excludeFilesWildcard.Set(wildcards);
    job->AddBackupDirectory(d);
  }
  auto* share = new NetworkShareConfig();
  share->uncPath.Set("//nas/photos");
  share->username.Set("ann");
  // A distinctive text, so that a search of the whole exported file proves whether the password
  // got into it.
  share->password.Set("share-secret-7");
  job->networkShares.Append(share);
  return job;
}

// The job's element without ids and modified flags, for comparing settings.
std::string Settings(const BackupJobConfig& job) {
  BackupJobConfig plain(job, false);
  KXMLDocument doc;
  plain.ToXML(doc.AddElement(nullptr, "x"), nullptr);
  std::string text = doc.ToString().c_str();
  // The back-reference pairs each opening tag with its own closing tag, and only the number
  // between them is dropped: "<backupJobID>41</backupJobID>" becomes "<backupJobID/>". The pattern
  // allows no attributes in the tag, so it depends on the copy above being written without
  // modified flags.
  return std::regex_replace(text, std::regex("<(backupJobID|backupDirectoryID)>[^<]*</\\1>"), "<$1/>");
}

std::vector<int> FolderIDs(const BackupJobConfig& job) {
  std::vector<int> ids;
  for (const BackupDirectoryConfig* d : job.backupDirectories) ids.push_back(d->backupDirectoryID.value);
  return ids;
}

TEST(BackupJobFile, ExportThenImportKeepsSettingsAndGuidWithNewFolderIds) {
  TempDir dir;
  auto job = RichJob();
  const std::string path = dir.File("Daily.xml");
  WriteBackupJobFile(*job, path.c_str());

  auto imported = ReadBackupJobFile(path.c_str());
  // The GUID has to survive the round trip, whereas the folder numbers checked below must not.
  EXPECT_EQ(imported->backupJobGUID.value, job->backupJobGUID.value);
  EXPECT_EQ(imported->jobName.value, "Daily <docs> & more");
  // The share's password is not in the file, so only it differs.
  NetworkShareConfig* share = *imported->networkShares.begin();
  EXPECT_EQ(share->password.value, "");
  // Put back by hand so that the comparison below covers the rest of the share, its path and user
  // name included.
  share->password.Set("share-secret-7");
  // Ids are blanked on both sides, because the import numbers the folders anew and a plain
  // comparison would always differ.
  EXPECT_EQ(Settings(*imported), Settings(*job));
  // Folders take fresh numbers and point at the new job.
  const std::vector<int> oldIds = FolderIDs(*job), newIds = FolderIDs(*imported);
  // The count is asserted first: with an empty list the loops below would pass without checking
  // anything.
  ASSERT_EQ(newIds.size(), 2u);
  for (int id : newIds) EXPECT_THAT(oldIds, Not(::testing::Contains(id)));
  // A folder still pointing at another job would refer to the wrong settings, or to freed memory
  // once that job is gone.
  for (const BackupDirectoryConfig* d : imported->backupDirectories) EXPECT_EQ(d->backupJobConfig, imported.get());
}

TEST(BackupJobFile, FileHoldsTheModelElementWithoutSharePasswords) {
  TempDir dir;
  auto job = RichJob();
  const std::string path = dir.File("job.xml");
  WriteBackupJobFile(*job, path.c_str());
  const std::string text = ReadWholeFile(path);
  // The exact text is compared, line breaks and modified attributes included, so a change in how
  // the file is laid out fails here even if import still copes with it.
  EXPECT_THAT(text, HasSubstr("<BackupJob>\n<BackupJobConfig modified=\"1\">\n<jobName modified=\"1\">"));
  EXPECT_THAT(text, HasSubstr("<uncPath modified=\"1\">//nas/photos</uncPath>"));
  EXPECT_THAT(text, Not(HasSubstr("share-secret-7")));
  // The element itself must be absent, not just empty. The tag is left open in the search so that
  // one carrying attributes is found too.
  EXPECT_THAT(text, Not(HasSubstr("<password")));
  // The elements come in the model's order.
  const char* order[] = {
      "jobName",           "enabled",         "backupJobID",         "backupJobGUID",      "schedule",
      "maxBackupMin",      "runMissedAsap",   "wakeFromSleep",       "autoCleanup",        "useSnapshots",
      "ignoreTZChanges",   "multipleUploads", "customArchiveConfig", "archiveConfig",      "archiveCleanupConfig",
      "backupDirectories", "reportSummaries", "reportLogs",          "networkShares",      "backupJobType",
      "scriptsEnabled",    "preBackupScript", "postBackupScript",    "failureBackupScript"};
  size_t at = 0;
  for (const char* name : order) {
    // Each search starts where the previous element was found, so an element that comes too early
    // in the file is missed and reported by name. The leading "<" keeps archiveConfig from
    // matching inside customArchiveConfig.
    const size_t found = text.find(std::string("<") + name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

TEST(BackupJobFile, ImportSwitchesScriptsOffAndTellsWhatTheyAre) {
  TempDir dir;
  auto job = RichJob();
  // Scripts are on in the exported job, so the false seen after the import comes from reading the
  // file and not from the job's own setting.
  job->scriptsEnabled.Set(true);
  job->preBackupScript.Set("/usr/local/bin/mount-backup");
  job->failureBackupScript.Set("rm -rf /tmp/x");
  const std::string path = dir.File("scripts.xml");
  WriteBackupJobFile(*job, path.c_str());

  auto imported = ReadBackupJobFile(path.c_str());
  EXPECT_FALSE(imported->scriptsEnabled.value);
  // Being off has to count as an explicit setting, not as an untouched default. The script texts
  // themselves are kept, so the user can look at them and switch them on again.
  EXPECT_TRUE(imported->scriptsEnabled.modified);
  EXPECT_EQ(imported->preBackupScript.value, "/usr/local/bin/mount-backup");
  const std::string notice = ImportedScriptsNotice(*imported).c_str();
  EXPECT_THAT(notice, HasSubstr("disabled"));
  EXPECT_THAT(notice, HasSubstr("Pre-backup Script: /usr/local/bin/mount-backup"));
  EXPECT_THAT(notice, HasSubstr("Failure Script: rm -rf /tmp/x"));
  // A job without scripts yields an empty text, which tells the caller that there is nothing to
  // announce.
  EXPECT_EQ(ImportedScriptsNotice(BackupJobConfig()), "");
}

TEST(BackupJobFile, ReadingAcceptsAnyCaseRootAndFillsDefaults) {
  TempDir dir;
  const std::string lower = dir.File("lower.xml");
  // The root and the job element are in lower case, while jobName and backupJobGUID keep the
  // model's spelling. The GUID given in the file is taken over as it stands.
  WriteWholeFile(lower,
                 "<?xml version=\"1.0\"?><backupjob><backupjobconfig><jobName>Nightly</jobName>"
                 "<backupJobGUID>00112233aabbccdd</backupJobGUID></backupjobconfig></backupjob>");
  auto job = ReadBackupJobFile(lower.c_str());
  EXPECT_EQ(job->jobName.value, "Nightly");
  EXPECT_EQ(job->backupJobGUID.value, "00112233aabbccdd");

  const std::string bare = dir.File("bare.xml");
  // There is no job element at all, yet reading succeeds: the result is a default job, and it
  // still has a GUID of 16 characters.
  WriteWholeFile(bare, "<BackupJob/>");
  auto defaults = ReadBackupJobFile(bare.c_str());
  EXPECT_EQ(defaults->jobName.value, "My Backup");
  EXPECT_EQ(defaults->backupJobGUID.value.Length(), 16u);
  EXPECT_EQ(defaults->backupJobType.value, bjSimple);
}

TEST(BackupJobFile, UnreadableFilesAndUnwritablePlacesFail) {
  TempDir dir;
  const std::string garbage = dir.File("garbage.xml"), wrongRoot = dir.File("root.xml");
  WriteWholeFile(garbage, "this is <not xml");
  // This file is well-formed and even contains a job element, but under a root of another name, so
  // it is refused with a message of its own.
  WriteWholeFile(wrongRoot, "<Configuration><BackupJobConfig/></Configuration>");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {garbage, "Unable to load " + garbage + "."},
      {dir.File("missing.xml"), "Unable to load " + dir.File("missing.xml") + "."},
      {wrongRoot, "Unable to locate root XML element in " + wrongRoot + "."},
  };
  for (const auto& c : cases) {
    const KDException e = CatchKD([&] { ReadBackupJobFile(c.path.c_str()); });
    // All the cases share one code, so only the text separates a wrong root from a file that could
    // not be loaded. A missing file and a malformed one read the same apart from the path.
    EXPECT_EQ(e.code, xBadXML) << c.path;
    EXPECT_EQ(std::string(e.errorDetails.c_str()), c.message);
  }

  // The parent folder does not exist, and writing fails instead of creating it.
  const std::string nowhere = dir.File("no-such-folder/job.xml");
  const KDException e = CatchKD([&] { WriteBackupJobFile(BackupJobConfig(), nowhere.c_str()); });
  EXPECT_EQ(e.code, xFileWriteFailed);
  EXPECT_EQ(std::string(e.errorDetails.c_str()), "Unable to save configuration to " + nowhere + ".");
}

TEST(JobPanelRules, SettingsToControlsAndBack) {
  // Run-time limit in minutes <-> check box and hours.
  const struct {
    int minutes;
    bool checked;
    int hours;
    int stored;  // saved again without a change
  } limits[] = {{90, true, 1, 60}, {0, false, 8, 0}, {480, true, 8, 480}, {30, true, 0, 0}, {-5, false, 8, 0}};
  for (const auto& c : limits) {
    // The window holds whole hours, rounded down: 90 minutes show as 1 hour and are saved as 60.
    // 30 minutes show a checked box with 0 hours and are saved as 0. Zero and negative limits
    // leave the box unchecked with 8 hours offered, and are saved as 0.
    const CheckedNumber view = RunLimitToWindow(c.minutes);
    EXPECT_EQ(view.checked, c.checked) << c.minutes;
    EXPECT_EQ(view.number, c.hours) << c.minutes;
    EXPECT_EQ(RunLimitFromWindow(view.checked, view.number), c.stored) << c.minutes;
  }
  EXPECT_EQ(RunLimitFromWindow(true, 8), 480);

  // Reporting choice: both flags to the selection, and each selection back.
  const struct {
    bool summaries, logs;
    int selection;
    bool savedSummaries, savedLogs;
  } reporting[] = {{false, false, 0, false, false},
                   {false, true, 0, false, false},
                   {true, false, 1, true, false},
                   {true, true, 2, true, true}};
  // Logs without summaries have no selection of their own: that pair shows as 0 and is saved with
  // both flags off. The other pairs come back unchanged.
  for (const auto& c : reporting) {
    EXPECT_EQ(ReportingSelection(c.summaries, c.logs), c.selection);
    const ReportingFlags back = ReportingFromSelection(c.selection);
    EXPECT_EQ(back.reportSummaries, c.savedSummaries);
    EXPECT_EQ(back.reportLogs, c.savedLogs);
  }

  // Previous-version limits and retention.
  EXPECT_FALSE(ArchiveLimitToWindow(0, 100).checked);
  // The second argument is the number to offer while no limit is stored. A stored limit such as
  // 250 takes its place.
  EXPECT_EQ(ArchiveLimitToWindow(0, 100).number, 100);
  // The box decides: the 100 still standing in the spin is ignored when it is unchecked.
  EXPECT_EQ(ArchiveLimitFromWindow(false, 100), 0);
  EXPECT_EQ(ArchiveLimitToWindow(250, 100).number, 250);
  EXPECT_FALSE(RetentionToWindow(-1).checked);
  EXPECT_EQ(RetentionToWindow(-1).number, 60);
  EXPECT_EQ(RetentionFromWindow(true, 60), 60);
  EXPECT_EQ(RetentionFromWindow(false, 60), -1);
  // Zero days counts as a set retention here, and -1 is the value for none. PreviousVersionsView
  // differs: there an archiveDuration of 0 shows an unchecked box.
  EXPECT_TRUE(RetentionToWindow(0).checked);

  // The kinds do not follow the order of the job types, so they cannot be computed from the type
  // by an offset.
  EXPECT_EQ(PanelKindForJobType(0), 11);
  EXPECT_EQ(PanelKindForJobType(1), 19);
  EXPECT_EQ(PanelKindForJobType(2), 7);
}

TEST(JobPanelRules, Texts) {
  // The word must match exactly: other letter case, a space on either side or extra letters all
  // refuse the deletion.
  for (const char* typed : {"confirm", "CONFIRM ", " CONFIRM", "CONFIRMED", ""})
    EXPECT_FALSE(IsVaultDeleteConfirmed(typed));
  EXPECT_TRUE(IsVaultDeleteConfirmed("CONFIRM"));

  BackupJobConfig job;
  job.jobName.Set("Daily");
  EXPECT_EQ(DefaultBackupJobFileName(job), "Daily.xml");
  job.jobName.Set("");
  // An empty job name would leave a file name of just the extension, so a fixed name is used
  // instead.
  EXPECT_EQ(DefaultBackupJobFileName(job), "backupjob.xml");

  // 3 shifted left by 20 is 3 * 1024 * 1024 = 3145728 bytes, shown as 3 MB. In the same way 1536 /
  // 1024 gives the 1.5 KB below.
  EXPECT_EQ(BackupTotalText(8, int64_t(3) << 20), "Total Backup Size: 8 files (3 MB)");
  EXPECT_EQ(BackupTotalText(0, 0), "");
  // Zero files alone do not empty the text: with 10 bytes the line is still shown, and it is left
  // out when both numbers are 0.
  EXPECT_EQ(BackupTotalText(0, 10), "Total Backup Size: 0 files (10 bytes)");
  EXPECT_EQ(BackupTotalText(1, 1536), "Total Backup Size: 1 file (1.5 KB)");

  const VaultHeader none = MakeVaultHeader("", "", 0, 0);
  EXPECT_EQ(none.title, "Create a new Backup Vault");
  EXPECT_EQ(none.description,
            "Each computer you backup has its own Backup Vault inside your Online Disk.\nTo create a Backup Vault for "
            "this computer, simply create a new Backup Job.");
  // With 2 instead of 0 as the last argument, the sentence inviting the user to create a vault is
  // dropped, but the line break before it stays.
  EXPECT_EQ(MakeVaultHeader("", "", 0, 2).description,
            "Each computer you backup has its own Backup Vault inside your Online Disk.\n");
  const VaultHeader vault = MakeVaultHeader("0123456789abcdef", "ann-laptop", 1700000000, 1);
  EXPECT_EQ(vault.title, "Backup Vault for ann-laptop");
  // The comparison stops at "(created ", so the way the date is written is left open.
  EXPECT_THAT(std::string(vault.description.c_str()), HasSubstr("Online Disk.\nVault ID: 0123456789abcdef (created "));
  // A vault whose record carries no date is not said to be from 1970.
  EXPECT_THAT(std::string(MakeVaultHeader("0123456789abcdef", "ann-laptop", 0, 1).description.c_str()),
              HasSubstr("Vault ID: 0123456789abcdef (creation date not known)"));
  // The two arguments must lead to different promises about the data: with 0 the backed up files
  // stay, with 1 the text refers to the retention period.
  EXPECT_THAT(std::string(RemoveJobText(0)), HasSubstr("will not remove the backed up files"));
  EXPECT_THAT(std::string(RemoveJobText(1)), HasSubstr("once your backup retention period elapses"));
}

}  // namespace
