// The plan of a sync run: a temporary local folder against an online disk in memory and
// on s3rver, with the state database of earlier runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelFileOps.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "tests/sync/job/SyncJobTestSupport.h"

namespace fs = std::filesystem;

namespace {

// A plan in words, each list sorted: paths relative to the local root.
struct PlanWords {
  std::vector<std::string> uploads;    // "name" or "name/" for a folder
  std::vector<std::string> downloads;  // "name", "name (conflict)" when the local copy is kept aside
  std::vector<std::string> localDeletions;
  std::vector<std::string> remoteDeletions;

  // PlanOnce also asks this to decide whether the run may end as successful, so a new kind of
  // planned action has to be counted here as well.
  bool Empty() const {
    return uploads.empty() && downloads.empty() && localDeletions.empty() && remoteDeletions.empty();
  }
};

// Only used in failure messages: {"a", "b"} gives "[ a b ]" and an empty list gives "[ ]".
std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const std::string& s : v) out += " " + s;
  return out + " ]";
}

}  // namespace

// Each test builds a local and a remote tree, plans one or more runs and compares the words. The
// state database lies in the local folder, so the rows of one PlanOnce call are what the next call
// in the same test compares against.
class SyncJobPlanTest : public SyncJobTest {
 public:
  // Runs the preparation and the comparison of one job and finishes it without carrying
  // the plan out; the plan in words.
  PlanWords PlanOnce(int* errors = nullptr, std::unique_ptr<SyncFileSystemEvent> event = nullptr, bool cancel = false) {
    // Declared before the job so that it outlives it: the job still reacts to a Cancel() made on
    // the operation after the job was built.
    QueuedSyncOperation operation(folder_, &Disk(), std::move(event), false, 0);
    SyncJob job(operation, *host_);
    job.Prepare();
    // The cancel falls between preparation and comparison, so PlanRun starts with it already set
    // and has to return false.
    if (cancel) operation.Cancel();
    const bool finished = job.PlanRun();
    EXPECT_EQ(finished, !cancel);
    PlanWords words;
    const std::string root = local_.Path() + "/";
    // Cuts the root and its slash off: with root "/tmp/t/", "/tmp/t/sub/b.txt" becomes
    // "sub/b.txt". A path that does not begin with the root stays whole, so a wrong path shows up
    // in the comparison.
    auto relative = [&root](const std::string& path) {
      return path.substr(path.compare(0, root.size(), root) == 0 ? root.size() : 0);
    };
    // The found entries hold both directions. New or modified ones without the download flag go
    // up; the flagged ones are collected by the next loop.
    for (const SyncFoundEntry& e : job.Plan().found)
      if ((e.state == kFoundFileNew || e.state == kFoundFileModified) && !e.download)
        words.uploads.push_back(relative(e.LocalPath()) + (e.isDirectory ? "/" : ""));
    // Downloads come from two places, the flagged entries here and the restore list below. A file
    // present in both would appear twice and fail the exact comparisons.
    for (const SyncFoundEntry& e : job.Plan().found)
      if (e.download) words.downloads.push_back(relative(e.LocalPath()) + (e.renameDestination ? " (conflict)" : ""));
    // The folder and the file name are joined without a separator, so localFolder has to end with
    // its own slash.
    for (const RestoreFileInfo* d = job.Plan().downloads->First(); d; d = RestoreFileList::Next(d))
      words.downloads.push_back(relative(std::string(d->localFolder.c_str()) + d->localFileName.c_str()));
    for (const SyncLocalDeletion& d : job.Plan().localDeletions)
      words.localDeletions.push_back(relative(d.path) + (d.isDirectory ? "/" : ""));
    // These keep their full path on the online disk, such as "/Sync/sub/b.txt", unlike the other
    // three lists.
    for (const DeletedFileInfo* d = job.Plan().remoteDeletions.Files().First(); d;
         d = DeletedFileList::Entries::Next(d))
      words.remoteDeletions.push_back(std::string(d->path) + (d->isDir ? "/" : ""));
    // The order in which the job finds entries does not matter to the tests. Once sorted, a folder
    // stands directly before its contents: "sub/" precedes "sub/b.txt".
    for (auto* list : {&words.uploads, &words.downloads, &words.localDeletions, &words.remoteDeletions})
      std::sort(list->begin(), list->end());
    if (errors) *errors = job.ErrorCount();
    // A plan that nobody carried out is no successful run: its rows are not swept.
    job.Finish(finished && words.Empty());
    return words;
  }

  // Both sides hold a.txt and sub/b.txt with equal times, recorded by a first run.
  void SyncedBaseline() {
    WriteLocal("a.txt", "alpha", kOld);
    WriteLocal("sub/b.txt", "beta", kOld);
    WriteRemote("a.txt", "alpha", kOld);
    WriteRemote("sub/b.txt", "beta", kOld);
    // Equal copies without rows need no transfer, so the plan is empty. PlanOnce then finishes the
    // run as successful, and the rows are there for the next run.
    const PlanWords first = PlanOnce();
    ASSERT_TRUE(first.Empty()) << Join(first.uploads) << Join(first.downloads) << Join(first.localDeletions)
                               << Join(first.remoteDeletions);
    ASSERT_EQ(Row("a.txt"), kOld);
    ASSERT_EQ(Row("sub/b.txt"), kOld);
  }
};

TEST_P(SyncJobPlanTest, FirstSyncOfAMissingRemoteRootUploadsEverything) {
  WriteLocal("x.txt", "x", kOld);
  WriteLocal("d/y.txt", "yy", kOld);
  const PlanWords plan = PlanOnce();
  EXPECT_EQ(plan.uploads, (std::vector<std::string>{"d/", "d/y.txt", "x.txt"}));
  EXPECT_TRUE(plan.downloads.empty() && plan.localDeletions.empty() && plan.remoteDeletions.empty());
  // The comparison itself makes the remote root; it is not left to the uploads, which are never
  // carried out here. The host is told once of the reset, with the local folder's path.
  EXPECT_TRUE(PathExists(Disk(), "/Sync"));
  EXPECT_EQ(host_->resets, std::vector<std::string>{local_.Path()});
}

TEST_P(SyncJobPlanTest, FirstSyncOfBothSidesTransfersEachWay) {
  WriteLocal("x.txt", "x", kOld);
  WriteRemote("r.txt", "remote", kOld);
  WriteRemote("rd/s.txt", "remote s", kOld);
  const PlanWords plan = PlanOnce();
  EXPECT_EQ(plan.uploads, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(plan.downloads, (std::vector<std::string>{"r.txt", "rd/s.txt"}));
  EXPECT_TRUE(DirectoryExists(Local("rd").c_str()));  // made by the comparison for the downloads
  // Here the remote root existed before the run, so no reset is reported, in contrast to the test
  // above.
  EXPECT_TRUE(host_->resets.empty());
}

// After the baseline one side changes; the table gives the change and the plan.
struct ChangeCase {
  const char* name;
  std::function<void(SyncJobPlanTest&)> change;
  PlanWords expected;
};

// The expected lists are positional: uploads, downloads, local deletions, remote deletions. So
// {{}, {"a.txt"}, {}, {}} is a single download, and {} an empty plan.
const ChangeCase kChangeCases[] = {
    {"Unchanged", [](SyncJobPlanTest&) {}, {}},
    {"RemoteEdit",
     [](SyncJobPlanTest& t) { t.WriteRemote("a.txt", "alpha 2", SyncJobPlanTest::kOld + 50); },
     {{}, {"a.txt"}, {}, {}}},
    {"LocalEdit",
     [](SyncJobPlanTest& t) { t.WriteLocal("a.txt", "alpha 3", SyncJobPlanTest::kOld + 70); },
     {{"a.txt"}, {}, {}, {}}},
    {"BothEdited",
     [](SyncJobPlanTest& t) {
       // Both times differ from the recorded kOld and the contents differ too. The remote copy
       // comes down and the local one is kept aside, although the local one is newer (+70 against
       // +50).
       t.WriteLocal("a.txt", "alpha local", SyncJobPlanTest::kOld + 70);
       t.WriteRemote("a.txt", "alpha remote", SyncJobPlanTest::kOld + 50);
     },
     {{}, {"a.txt (conflict)"}, {}, {}}},
    {"BothEditedAlike",  // equal MD5: nothing moves
     [](SyncJobPlanTest& t) {
       t.WriteLocal("a.txt", "alpha same", SyncJobPlanTest::kOld + 70);
       t.WriteRemote("a.txt", "alpha same", SyncJobPlanTest::kOld + 50);
     },
     {}},
    {"DeletedLocally", [](SyncJobPlanTest& t) { t.RemoveLocal("a.txt"); }, {{}, {}, {}, {"/Sync/a.txt"}}},
    {"DeletedRemotely", [](SyncJobPlanTest& t) { t.RemoveRemote("a.txt"); }, {{}, {}, {"a.txt"}, {}}},
    {"FolderDeletedLocally",
     [](SyncJobPlanTest& t) { t.RemoveLocal("sub"); },
     {{}, {}, {}, {"/Sync/sub/", "/Sync/sub/b.txt"}}},
    {"FolderDeletedRemotely", [](SyncJobPlanTest& t) { t.RemoveRemote("sub"); }, {{}, {}, {"sub/", "sub/b.txt"}, {}}},
};

TEST_P(SyncJobPlanTest, ChangesAfterASyncedRun) {
  for (const ChangeCase& c : kChangeCases) {
    SCOPED_TRACE(c.name);
    // A fresh pair of trees per case.
    fs::remove_all(local_.Path());
    // Removing the root also removed the state database in it, so no rows of the previous case are
    // left when the baseline is made again.
    fs::create_directories(local_.Path());
    if (PathExists(Disk(), "/Sync")) Disk().DeleteDirectoryTree("/Sync", nullptr, 0, nullptr);
    SyncedBaseline();
    // Made after the baseline has recorded its rows: only against them can the next run tell an
    // edit or a deletion from a file that is new on one side.
    c.change(*this);
    const PlanWords plan = PlanOnce();
    EXPECT_EQ(plan.uploads, c.expected.uploads);
    EXPECT_EQ(plan.downloads, c.expected.downloads);
    EXPECT_EQ(plan.localDeletions, c.expected.localDeletions);
    EXPECT_EQ(plan.remoteDeletions, c.expected.remoteDeletions);
  }
}

TEST_P(SyncJobPlanTest, EqualContentRecordsTheRemoteTimeAndASecondRunPlansNothing) {
  WriteLocal("a.txt", "same bytes", kOld + 70);
  WriteRemote("a.txt", "same bytes", kOld + 50);
  EXPECT_TRUE(PlanOnce().Empty());
  // The row takes the remote time, kOld + 50, not the local kOld + 70. The second run must not
  // take the gap between the two for an edit.
  EXPECT_EQ(Row("a.txt"), kOld + 50);
  EXPECT_TRUE(PlanOnce().Empty());
  EXPECT_EQ(Row("a.txt"), kOld + 50);
}

TEST_P(SyncJobPlanTest, ASecondRunAfterASyncedOnePlansNothing) {
  SyncedBaseline();
  EXPECT_TRUE(PlanOnce().Empty());
  // An empty plan ends as a successful run, which sweeps rows, so this also shows that rows of
  // unchanged files survive the sweep.
  EXPECT_EQ(Row("a.txt"), kOld);
  EXPECT_EQ(Row("sub/b.txt"), kOld);
}

// The local folder wins the name. The remote file is renamed on the disk during the comparison,
// not as a planned action, so the new name can be checked right after PlanOnce.
TEST_P(SyncJobPlanTest, RemoteFileWhereALocalFolderIsIsMovedAside) {
  WriteLocal("clash/in.txt", "inside", kOld);
  WriteRemote("clash", "a remote file", kOld);
  const PlanWords plan = PlanOnce();
  EXPECT_EQ(plan.uploads, (std::vector<std::string>{"clash/", "clash/in.txt"}));
  // The moved copy is remote-only now: it comes here under its conflict name.
  EXPECT_EQ(plan.downloads, std::vector<std::string>{"clash - Conflict 1"});
  EXPECT_TRUE(plan.localDeletions.empty() && plan.remoteDeletions.empty());
  std::unique_ptr<DirectoryEntry> moved = Disk().GetFileInfo("/Sync/clash - Conflict 1");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->isDirectory);
  EXPECT_FALSE(PathExists(Disk(), "/Sync/clash"));
  EXPECT_EQ(Read("/Sync/clash - Conflict 1"), "a remote file");
}

// The mirror case: the local file gives way to the remote folder. It is renamed during the
// comparison and is not among the uploads of the same run.
TEST_P(SyncJobPlanTest, LocalFileWhereARemoteFolderIsIsRenamedAside) {
  WriteLocal("clash", "a local file", kOld);
  WriteRemote("clash/in.txt", "inside", kOld);
  const PlanWords plan = PlanOnce();
  EXPECT_TRUE(plan.uploads.empty()) << Join(plan.uploads);
  EXPECT_EQ(plan.downloads, std::vector<std::string>{"clash/in.txt"});
  EXPECT_FALSE(FileExists(Local("clash").c_str()));
  std::ifstream kept(Local("clash - Conflict 1"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "a local file");
}

TEST_P(SyncJobPlanTest, PathsLongerThan1023BytesAreRefused) {
  // Folders of 200 bytes keep each name within every store's limit.
  const std::string part(200, 'p');
  const std::string deep = part + "/" + part + "/" + part + "/" + part;
  // Makes the full local path exactly 1024 bytes, one too many. The folders take 4 * 200 + 3 = 803
  // bytes; with a root of 20 bytes the name gets 1023 - 825 + 1 = 199, and 20 + 1 + 803 + 1 + 199
  // = 1024.
  const std::string name = std::string(1023 - (local_.Path().size() + 1 + deep.size() + 1) + 1, 'n');
  ASSERT_LT(name.size(), 250u);
  WriteRemote(deep + "/" + name, "too long", kOld);
  // A short name in the same folder shows that only the one file is refused, not the folder around
  // it.
  WriteRemote(deep + "/ok", "fits", kOld);
  int errors = 0;
  const PlanWords plan = PlanOnce(&errors);
  EXPECT_EQ(plan.downloads, std::vector<std::string>{deep + "/ok"});
  EXPECT_EQ(errors, 1);
  // The same from the local side: not uploaded.
  fs::remove_all(local_.Path() + "/" + part);
  Disk().DeleteDirectoryTree("/Sync", nullptr, 0, nullptr);
  WriteLocal(deep + "/" + name, "too long", kOld);
  const PlanWords local = PlanOnce(&errors);
  // Each PlanOnce overwrites the count with that of its own job, so this is one error again and
  // not a sum.
  EXPECT_EQ(errors, 1);
  // Only the long name is looked for, since the folders above it may well be planned as uploads.
  EXPECT_EQ(std::count(local.uploads.begin(), local.uploads.end(), deep + "/" + name), 0);
}

TEST_P(SyncJobPlanTest, EventRunWithoutRescanKeepsSubfoldersThatExistOnBothSides) {
  SyncedBaseline();
  WriteRemote("a.txt", "alpha 2", kOld + 50);
  WriteRemote("sub/b.txt", "beta 2", kOld + 50);
  const PlanWords plan = PlanOnce(nullptr, FolderEvent("", false));
  EXPECT_EQ(plan.downloads, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(plan.uploads.empty() && plan.localDeletions.empty() && plan.remoteDeletions.empty());
  EXPECT_EQ(Row("sub/b.txt"), kOld);  // stamped, so the sweep kept it
  // With rescan the subfolder is compared too.
  EXPECT_EQ(PlanOnce(nullptr, FolderEvent("", true)).downloads, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

TEST_P(SyncJobPlanTest, EventForAVanishedFolderComparesItsNearestExistingParent) {
  SyncedBaseline();
  WriteRemote("a.txt", "alpha 2", kOld + 50);
  WriteRemote("sub/b.txt", "beta 2", kOld + 50);
  // Neither sub/gone/deeper nor sub/gone exists, so the comparison moves up to sub. The edit of
  // a.txt lies outside it and is not planned.
  const PlanWords plan = PlanOnce(nullptr, FolderEvent("sub/gone/deeper", false));
  EXPECT_EQ(plan.downloads, std::vector<std::string>{"sub/b.txt"});
  EXPECT_EQ(Row("a.txt"), kOld);  // outside the swept folder
}

TEST_P(SyncJobPlanTest, CancelledComparisonPlansNothingAndKeepsTheRows) {
  SyncedBaseline();
  RemoveLocal("a.txt");
  // Uncancelled, the missing a.txt would be planned as a remote deletion. The cancelled run ends
  // as unsuccessful, so nothing is swept and a later run can still recognise that deletion.
  const PlanWords plan = PlanOnce(nullptr, nullptr, true);
  EXPECT_TRUE(plan.Empty());
  EXPECT_EQ(Row("a.txt"), kOld);
  EXPECT_EQ(Row("sub/b.txt"), kOld);
}

TEST_P(SyncJobPlanTest, LocalFileThatCannotGoAsideBlocksTheRemoteFolder) {
  // Its conflict name is longer than a name may be, so the rename fails.
  const std::string name(250, 'c');
  // The suffix " - Conflict 1" adds 13 bytes: 250 + 13 = 263, above the 255 bytes that common
  // filesystems allow for a name.
  WriteLocal(name, "a local file", kOld);
  WriteRemote(name + "/in.txt", "inside", kOld);
  WriteRemote("other.txt", "other", kOld);
  int errors = 0;
  const PlanWords plan = PlanOnce(&errors);
  EXPECT_EQ(errors, 1);
  // The blocked folder costs one error and is left out with its contents, while the rest of the
  // run is planned as usual.
  EXPECT_EQ(plan.downloads, std::vector<std::string>{"other.txt"});
  EXPECT_TRUE(plan.uploads.empty()) << Join(plan.uploads);
  std::ifstream kept(Local(name), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "a local file");
}

TEST_P(SyncJobPlanTest, RemoteNamesThatCannotBeLocalNamesAreSkipped) {
  if (GetParam() != Backend::kMemory) GTEST_SKIP() << "planted object names";
  WriteRemote("ok.txt", "fine", kOld);
  // Objects are put directly into the storage to get names that a local folder cannot hold. The
  // trailing slash in the next one makes it a folder.
  PutObject("Sync/..", "a file named dot-dot");
  PutObject("Sync/./", "a folder named dot");
  PutObject("Sync/a\\b", "a backslash is a plain byte here");
  Reopen();  // the listing comes from storage, not from the caches
  ASSERT_EQ(List("/Sync"), (std::vector<std::string>{"..", ".", "a\\b", "ok.txt"}));
  int errors = 0;
  const PlanWords plan = PlanOnce(&errors);
  EXPECT_EQ(plan.downloads, (std::vector<std::string>{"a\\b", "ok.txt"}));
  // One error each for ".." and "."; the backslash name is an ordinary file name on this platform
  // and is downloaded.
  EXPECT_EQ(errors, 2);
  EXPECT_TRUE(plan.remoteDeletions.empty() && plan.localDeletions.empty());
}

// Letter case on a volume that does not tell it apart (played through the port layer).
TEST_P(SyncJobPlanTest, CaseInsensitiveRemoteFolderWithTwoSpellingsIsSkipped) {
  SyncedBaseline();
  // Set after the baseline, so the first run still saw the volume's real answer and only the run
  // under test treats letter case as equal.
  SetCaseSensitivityAnswer(local_.Path().c_str(), false);
  WriteRemote("sub/Report.txt", "one", kOld);
  WriteRemote("sub/report.txt", "two", kOld);
  WriteLocal("sub/new.txt", "new", kOld);
  int errors = 0;
  const PlanWords plan = PlanOnce(&errors);
  // The two spellings count as one error for the folder, not one per file. The whole folder is
  // skipped, so even the unrelated new.txt is not uploaded.
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(plan.Empty()) << Join(plan.uploads) << Join(plan.downloads);
  // The empty plan makes PlanOnce end the run as successful, so this row has to survive a real
  // sweep although its folder was never compared.
  EXPECT_EQ(Row("sub/b.txt"), kOld);
}

TEST_P(SyncJobPlanTest, CaseInsensitiveLocalFolderMatchingARemoteSpellingEndsTheRun) {
  WriteLocal("Docs/a.txt", "a", kOld);
  WriteRemote("docs/a.txt", "a", kOld);
  SetCaseSensitivityAnswer(local_.Path().c_str(), false);
  // Built by hand because PlanRun is expected to throw, and the job still has to be finished as
  // unsuccessful afterwards.
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  SyncJob job(operation, *host_);
  job.Prepare();
  try {
    job.PlanRun();
    FAIL() << "planned across a letter-case conflict";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xLetterCaseConflict);
    EXPECT_EQ(std::string(e.errorDetails.c_str()), "Could not sync local folder \"" + local_.Path() +
                                                       "\" since \"Docs\" and \"docs\" differ only by letter case.");
  }
  job.Finish(false);
}

TEST_P(SyncJobPlanTest, CaseInsensitiveLocalFileMatchingARemoteSpellingIsNotUploaded) {
  WriteLocal("B.txt", "local", kOld);
  WriteRemote("b.txt", "remote", kOld);
  WriteLocal("c.txt", "c", kOld);
  SetCaseSensitivityAnswer(local_.Path().c_str(), false);
  const PlanWords plan = PlanOnce();
  // Unlike a folder, a file that differs only by letter case does not end the run: B.txt stays
  // behind and c.txt still goes up.
  EXPECT_EQ(plan.uploads, std::vector<std::string>{"c.txt"});
}

TEST_P(SyncJobPlanTest, UnreadableStateDatabaseIsMadeAfresh) {
  SyncedBaseline();
  std::ofstream(Local(SyncDB::kFileName), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  // Without rows both copies count as new; equal times record them again.
  EXPECT_TRUE(PlanOnce().Empty());
  EXPECT_EQ(Row("a.txt"), kOld);
}

TEST_P(SyncJobPlanTest, NewFolderStartsWithoutTheOldRows) {
  SyncedBaseline();
  RemoveLocal("a.txt");
  // The fourth argument marks the folder as new. PlanOnce passes false there, so this job is
  // driven by hand.
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, true, 0);
  SyncJob job(operation, *host_);
  job.Prepare();
  ASSERT_TRUE(job.PlanRun());
  // Without the old row the remote file is new here, not deleted locally.
  ASSERT_EQ(job.Plan().downloads->Count(), 1);
  EXPECT_EQ(job.Plan().remoteDeletions.Count(), 0);
  job.Finish(false);
}

TEST_P(SyncJobPlanTest, RowsOfPathsGoneOnBothSidesAreSweptAfterASuccessfulRun) {
  SyncedBaseline();
  RemoveLocal("a.txt");
  RemoveRemote("a.txt");
  EXPECT_TRUE(PlanOnce().Empty());
  // Row gives 0 for a path without a row. The sweep ran because an empty plan counts as a
  // successful run.
  EXPECT_EQ(Row("a.txt"), 0);
  EXPECT_EQ(Row("sub/b.txt"), kOld);
}

class SyncJobListingFaultTest : public SyncJobPlanTest {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which starts the disk from this factory; the cast in
    // FaultDisk relies on it too.
    factory_ = ListingFaultDisk::Factory();
    SyncJobPlanTest::SetUp();
  }
  ListingFaultDisk& FaultDisk() { return static_cast<ListingFaultDisk&>(Disk()); }
};

TEST_P(SyncJobListingFaultTest, AFolderWhoseListingKeepsFailingIsSkippedAndKeepsItsRows) {
  SyncedBaseline();
  RemoveLocal("sub/b.txt");  // a deletion the failed folder must not forget
  WriteRemote("a.txt", "alpha 2", kOld + 50);
  FaultDisk().failPath = "/Sync/sub";
  // Far more failures than one run makes attempts, so the listing never recovers while the run
  // lasts.
  FaultDisk().failures = 1000;
  int errors = 0;
  PlanWords plan = PlanOnce(&errors);
  EXPECT_EQ(plan.downloads, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(plan.uploads.empty() && plan.localDeletions.empty() && plan.remoteDeletions.empty());
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(FaultDisk().failed, 7);  // retryCount 6: seven attempts
  // Six pauses of 5 each, one between every two of the seven attempts; the constructor takes the
  // count first, then the value.
  EXPECT_EQ(host_->pauses, std::vector<int>(6, 5));
  // Rows below the folder survive a successful end of that run.
  FaultDisk().failures = 0;
  {
    // PlanOnce ended the first run as unsuccessful because its plan held a download. Here
    // Finish(true) forces the sweep, the harder test for the rows of the skipped folder.
    QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
    SyncJob job(operation, *host_);
    FaultDisk().failures = 1000;
    job.Prepare();
    ASSERT_TRUE(job.PlanRun());
    job.Finish(true);
  }
  EXPECT_EQ(Row("sub/b.txt"), kOld);
  FaultDisk().failures = 0;
  plan = PlanOnce(&errors);
  // The kept row makes the missing local file a deletion. Had the row been swept, the remote file
  // would look new and be downloaded again.
  EXPECT_EQ(plan.remoteDeletions, std::vector<std::string>{"/Sync/sub/b.txt"});
}

TEST_P(SyncJobListingFaultTest, ListingThatFailsTwiceIsRetried) {
  SyncedBaseline();
  WriteRemote("sub/b.txt", "beta 2", kOld + 50);
  FaultDisk().failPath = "/Sync/sub";
  FaultDisk().failures = 2;
  int errors = 0;
  const PlanWords plan = PlanOnce(&errors);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(plan.downloads, std::vector<std::string>{"sub/b.txt"});
  // The third attempt succeeds, so there are two pauses and no error.
  EXPECT_EQ(host_->pauses, std::vector<int>(2, 5));
}

// GoogleTest does not pass the tests of a base fixture on: only those declared with
// SyncJobListingFaultTest run here.
INSTANTIATE_TEST_SUITE_P(Memory, SyncJobListingFaultTest, ::testing::Values(Backend::kMemory), BackendName);

TEST_P(SyncJobPlanTest, UnavailableVolumeFailsBeforeAnythingChanges) {
  folder_.directoryName.value = "/nonexistent-volume-kd/Sync";
  QueuedSyncOperation operation(folder_, &Disk(), nullptr, false, 0);
  SyncJob job(operation, *host_);
  try {
    job.Prepare();
    FAIL() << "prepared a run on a missing volume";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xDriveNotFound);
    EXPECT_STREQ(e.errorDetails.c_str(), "Sync folder \"/nonexistent-volume-kd/Sync\" is not available");
  }
  // Prepare throws before it makes any folder, so a missing volume is not replaced by an empty
  // directory at its path.
  EXPECT_FALSE(DirectoryExists("/nonexistent-volume-kd"));
}

// Runs every test declared with SyncJobPlanTest once per backend; one that suits a single backend
// has to skip itself by GetParam().
INSTANTIATE_TEST_SUITE_P(Backends, SyncJobPlanTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);
