// Whole sync runs in the three directions: a temporary local folder against s3rver, both
// trees, the rows and the plan checked after each; a further run then plans nothing.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backup/jobs/SimpleBackupSyncUtilities.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "sync/events/QueuedSyncOperation.h"
#include "sync/job/SyncJob.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/S3rverPeer.h"
#include "tests/support/TestChild.h"
#include "tests/support/TestRoot.h"
#include "tests/sync/job/SyncJobTestSupport.h"

namespace fs = std::filesystem;

// Each scenario empties both trees, may sync a known baseline, applies one change and runs the
// job, then compares a sorted text of the plan, both trees and the stored rows with its table
// entry. The tests after the table use a hook that makes one step of putting a download in place
// fail, and check what survives and what the next run plans. Iterations share the fixture's
// folder, disk and local root, so each begins with FreshTrees. Changes come after the baseline
// run, because the rows it writes are what tell a deletion or an edit from a file not seen before.
class SyncJobScenarioTest : public SyncRunTest {};

// ---- the table of scenarios

struct Scenario {
  const char* name;
  int direction;  // 0 two-way, 1 upload only, 2 download only
  bool baseline;  // start from the synced baseline
  std::function<void(SyncJobScenarioTest&)> change;
  // In the form PlanOf builds: sorted, joined by commas, folders ending in a slash. A folder to be
  // made locally is not listed itself: rd/s.txt gives only "down rd/s.txt", while an upload of
  // d/y.txt also names "up d/".
  const char* plan;  // of the first run
  SyncTree local;    // the trees once the runs are done
  SyncTree remote;
  // Two where a local file was moved aside to a conflict name: the first run renames it, and its
  // upload comes in the run after.
  int runs = 1;           // runs before the one that must plan nothing
  bool eventRun = false;  // every run is a non-rescan event run of the root
  // Called between the comparison of trees and rows and the further run, so it sees the rows as
  // the counted runs left them.
  std::function<void(SyncJobScenarioTest&)> check = nullptr;
};

// No name exists on both sides and there is no baseline. Two-way therefore copies each file
// across, while a one-way run deletes what only its target has.
void FirstSync(SyncJobScenarioTest& t) {
  t.WriteLocal("x.txt", "x", SyncJobTest::kOld);
  t.WriteLocal("d/y.txt", "yy", SyncJobTest::kOld);
  t.WriteRemote("r.txt", "remote", SyncJobTest::kOld);
  t.WriteRemote("rd/s.txt", "remote s", SyncJobTest::kOld);
}
// The local edit has the later time, +70 against +50, yet two-way still gives the name a.txt to
// the remote bytes and keeps the local ones in a conflict copy. The later time does not decide.
void BothEdited(SyncJobScenarioTest& t) {
  t.WriteLocal("a.txt", "alpha local", SyncJobTest::kOld + 70);
  t.WriteRemote("a.txt", "alpha remote", SyncJobTest::kOld + 50);
}
// Equal bytes under different times: no transfer may be planned, but the row has to move on from
// the baseline's time.
void BothEditedAlike(SyncJobScenarioTest& t) {
  t.WriteLocal("a.txt", "alpha same", SyncJobTest::kOld + 70);
  t.WriteRemote("a.txt", "alpha same", SyncJobTest::kOld + 50);
}
// The expected value differs from the baseline's kOld and from the local kOld + 70, so it shows
// that the row took the remote time.
void RowHasRemoteTime(SyncJobScenarioTest& t) { EXPECT_EQ(t.Row("a.txt"), SyncJobTest::kOld + 50); }
void DeletedRemotely(SyncJobScenarioTest& t) { t.RemoveRemote("a.txt"); }
void FolderDeletedLocally(SyncJobScenarioTest& t) { t.RemoveLocal("sub"); }
void FolderDeletedRemotely(SyncJobScenarioTest& t) { t.RemoveRemote("sub"); }

// Built on first use: the trees of the support file are made by then, whatever order the
// program's objects were linked, and so initialised, in.
const std::vector<Scenario>& Scenarios() {
  static const SyncTree kFirstSyncBoth = {{"x.txt", "x"},      {"d/", ""},  {"d/y.txt", "yy"},
                                          {"r.txt", "remote"}, {"rd/", ""}, {"rd/s.txt", "remote s"}};
  static const SyncTree kLocalOnly = {{"x.txt", "x"}, {"d/", ""}, {"d/y.txt", "yy"}};
  static const SyncTree kRemoteOnly = {{"r.txt", "remote"}, {"rd/", ""}, {"rd/s.txt", "remote s"}};
  // The conflict suffix goes before the extension, so a.txt becomes "a - Conflict 1.txt"; a name
  // without one, such as clash, becomes "clash - Conflict 1".
  static const SyncTree kConflictKept =
      With(kBaseline, {{"a.txt", "alpha remote"}, {"a - Conflict 1.txt", "alpha local"}});

  // The same change functions return in the three blocks, which shows the effect of the direction.
  // RemoteEdit gives "down a.txt" in two-way and download only, but "up a.txt" in upload only,
  // where the unchanged local file overwrites the remote edit.
  static const std::vector<Scenario> scenarios = {
      // Two-way.
      {"FirstSync", 0, false, FirstSync, "down r.txt, down rd/s.txt, up d/, up d/y.txt, up x.txt", kFirstSyncBoth,
       kFirstSyncBoth},
      {"RemoteEdit", 0, true, RemoteEdit, "down a.txt", kRemoteEdited, kRemoteEdited},
      {"LocalEdit", 0, true, LocalEdit, "up a.txt", kLocalEdited, kLocalEdited},
      {"BothEdited", 0, true, BothEdited, "down a.txt (conflict)", kConflictKept, kConflictKept, 2},
      {"BothEditedAlike", 0, true, BothEditedAlike, "", With(kBaseline, {{"a.txt", "alpha same"}}),
       With(kBaseline, {{"a.txt", "alpha same"}}), 1, false, RowHasRemoteTime},
      {"DeletedLocally", 0, true, DeletedLocally, "del-remote a.txt", kNoA, kNoA},
      {"DeletedRemotely", 0, true, DeletedRemotely, "del-local a.txt", kNoA, kNoA},
      {"FolderDeletedLocally", 0, true, FolderDeletedLocally, "del-remote sub/, del-remote sub/b.txt", kNoSub, kNoSub},
      {"FolderDeletedRemotely", 0, true, FolderDeletedRemotely, "del-local sub/, del-local sub/b.txt", kNoSub, kNoSub},
      {"RemoteFileWhereALocalFolderIs",
       0,
       false,
       [](SyncJobScenarioTest& t) {
         // The local folder keeps the name and the remote file takes the conflict name on both
         // sides. Its download already uses the new name, so one run settles everything.
         t.WriteLocal("clash/in.txt", "inside", SyncJobTest::kOld);
         t.WriteRemote("clash", "a remote file", SyncJobTest::kOld);
       },
       "down clash - Conflict 1, up clash/, up clash/in.txt",
       {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a remote file"}},
       {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a remote file"}}},
      {"LocalFileWhereARemoteFolderIs",
       0,
       false,
       [](SyncJobScenarioTest& t) {
         // Here the local file gives way to the remote folder. The renamed file is missing from
         // the first plan and reaches the remote side in the second run.
         t.WriteLocal("clash", "a local file", SyncJobTest::kOld);
         t.WriteRemote("clash/in.txt", "inside", SyncJobTest::kOld);
       },
       "down clash/in.txt",
       {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a local file"}},
       {{"clash/", ""}, {"clash/in.txt", "inside"}, {"clash - Conflict 1", "a local file"}},
       2},
      {"EmptyFiles",
       0,
       false,
       [](SyncJobScenarioTest& t) {
         // A file of zero bytes has to arrive as a file, not be taken for a missing one or for
         // nothing to copy.
         t.WriteLocal("up.txt", "", SyncJobTest::kOld);
         t.WriteRemote("down.txt", "", SyncJobTest::kOld);
       },
       "down down.txt, up up.txt",
       {{"up.txt", ""}, {"down.txt", ""}},
       {{"up.txt", ""}, {"down.txt", ""}}},
      {"FilesEmptied", 0, true,
       [](SyncJobScenarioTest& t) {
         // Emptying a file counts as an edit, not as a deletion. Each side empties a different
         // file, so one run covers both transfers without a conflict.
         t.WriteLocal("a.txt", "", SyncJobTest::kOld + 70);
         t.WriteRemote("sub/b.txt", "", SyncJobTest::kOld + 50);
       },
       "down sub/b.txt, up a.txt", With(kBaseline, {{"a.txt", ""}, {"sub/b.txt", ""}}),
       With(kBaseline, {{"a.txt", ""}, {"sub/b.txt", ""}})},
      {"LetterCaseOnAVolumeThatIgnoresIt", 0, true,
       [](SyncJobScenarioTest& t) {
         // Fixes the answer for the local root, so the case does not depend on the volume the
         // tests run on. FreshTrees clears it before the next scenario.
         SetCaseSensitivityAnswer(t.local_.Path().c_str(), false);
         // These two names cannot both exist on such a volume. The run leaves the contents of sub
         // alone: neither file comes down, new.txt is not uploaded and the row of sub/b.txt stays
         // at kOld, so the two expected trees differ.
         t.WriteRemote("sub/Report.txt", "one", SyncJobTest::kOld);
         t.WriteRemote("sub/report.txt", "two", SyncJobTest::kOld);
         t.WriteLocal("sub/new.txt", "new", SyncJobTest::kOld);
       },
       "", With(kBaseline, {{"sub/new.txt", "new"}}),
       With(kBaseline, {{"sub/Report.txt", "one"}, {"sub/report.txt", "two"}}), 1, false,
       [](SyncJobScenarioTest& t) { EXPECT_EQ(t.Row("sub/b.txt"), SyncJobTest::kOld); }},
      {"NonRescanEventRun", 0, true,
       [](SyncJobScenarioTest& t) {
         // Both files change, but an event for the root without a rescan does not reach into sub.
         // Only a.txt comes down; sub/b.txt keeps its old local bytes and its row at kOld. The
         // further run is of the same kind, so it plans nothing either.
         t.WriteRemote("a.txt", "alpha 2", SyncJobTest::kOld + 50);
         t.WriteRemote("sub/b.txt", "beta 2", SyncJobTest::kOld + 50);
       },
       "down a.txt", kRemoteEdited, With(kRemoteEdited, {{"sub/b.txt", "beta 2"}}), 1, true,
       [](SyncJobScenarioTest& t) { EXPECT_EQ(t.Row("sub/b.txt"), SyncJobTest::kOld); }},
      // Upload only: the remote tree follows the local one.
      {"UploadOnlyFirstSync", 1, false, FirstSync,
       "del-remote r.txt, del-remote rd/, del-remote rd/s.txt, up d/, up d/y.txt, up x.txt", kLocalOnly, kLocalOnly},
      {"UploadOnlyRemoteEdit", 1, true, RemoteEdit, "up a.txt", kBaseline, kBaseline},
      {"UploadOnlyLocalEdit", 1, true, LocalEdit, "up a.txt", kLocalEdited, kLocalEdited},
      {"UploadOnlyBothEdited", 1, true, BothEdited, "up a.txt", With(kBaseline, {{"a.txt", "alpha local"}}),
       With(kBaseline, {{"a.txt", "alpha local"}})},
      {"UploadOnlyBothEditedAlike", 1, true, BothEditedAlike, "", With(kBaseline, {{"a.txt", "alpha same"}}),
       With(kBaseline, {{"a.txt", "alpha same"}}), 1, false, RowHasRemoteTime},
      {"UploadOnlyDeletedLocally", 1, true, DeletedLocally, "del-remote a.txt", kNoA, kNoA},
      {"UploadOnlyDeletedRemotely", 1, true, DeletedRemotely, "up a.txt", kBaseline, kBaseline},
      {"UploadOnlyFolderDeletedLocally", 1, true, FolderDeletedLocally, "del-remote sub/, del-remote sub/b.txt", kNoSub,
       kNoSub},
      {"UploadOnlyFolderDeletedRemotely", 1, true, FolderDeletedRemotely, "up sub/, up sub/b.txt", kBaseline,
       kBaseline},
      // Download only: the local tree follows the remote one.
      {"DownloadOnlyFirstSync", 2, false, FirstSync,
       "del-local d/, del-local d/y.txt, del-local x.txt, down r.txt, down rd/s.txt", kRemoteOnly, kRemoteOnly},
      {"DownloadOnlyRemoteEdit", 2, true, RemoteEdit, "down a.txt", kRemoteEdited, kRemoteEdited},
      {"DownloadOnlyLocalEdit", 2, true, LocalEdit, "down a.txt", kBaseline, kBaseline},
      {"DownloadOnlyBothEdited", 2, true, BothEdited, "down a.txt", With(kBaseline, {{"a.txt", "alpha remote"}}),
       With(kBaseline, {{"a.txt", "alpha remote"}})},
      {"DownloadOnlyBothEditedAlike", 2, true, BothEditedAlike, "", With(kBaseline, {{"a.txt", "alpha same"}}),
       With(kBaseline, {{"a.txt", "alpha same"}}), 1, false, RowHasRemoteTime},
      {"DownloadOnlyDeletedLocally", 2, true, DeletedLocally, "down a.txt", kBaseline, kBaseline},
      {"DownloadOnlyDeletedRemotely", 2, true, DeletedRemotely, "del-local a.txt", kNoA, kNoA},
      {"DownloadOnlyFolderDeletedLocally", 2, true, FolderDeletedLocally, "down sub/b.txt", kBaseline, kBaseline},
      {"DownloadOnlyFolderDeletedRemotely", 2, true, FolderDeletedRemotely, "del-local sub/, del-local sub/b.txt",
       kNoSub, kNoSub},
  };
  return scenarios;
}

// A failed ASSERT inside a helper leaves only that helper, so the loop goes on to the later
// scenarios; the trace tells which one a failure belongs to.
TEST_P(SyncJobScenarioTest, ScenariosInTheThreeDirections) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    FreshTrees();
    // The folder settings outlive an iteration, so the direction of the previous scenario is
    // undone before the baseline run. The tested direction is set once the baseline exists.
    folder_.syncDirection.value = dsTwoWay;
    if (s.baseline) SyncedBaseline();
    folder_.syncDirection.value = DirectionSetting(s.direction);
    s.change(*this);
    // RunOnce takes ownership of its event, so each run needs a new one; null stands for a run
    // without an event.
    auto event = [&]() { return s.eventRun ? FolderEvent("", false) : nullptr; };
    const Outcome first = RunOnce(event());
    EXPECT_EQ(first.plan, s.plan);
    // Starts at 1 because the run above counts as the first: with runs = 1 the body is skipped,
    // with runs = 2 it executes once.
    for (int run = 1; run < s.runs; ++run) RunOnce(event());
    EXPECT_EQ(LocalTree(), s.local) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), s.remote) << Describe(RemoteTree());
    // Skips paths whose bytes differ between the sides, so it also holds for scenarios that end
    // with unequal trees.
    ExpectRowsOfSyncedFiles();
    if (s.check) s.check(*this);
    // A row left wrong by the earlier runs would show here as a repeated transfer, deletion or
    // conflict.
    EXPECT_EQ(RunOnce(event()).plan, "") << "a further run";
    EXPECT_EQ(LocalTree(), s.local);
  }
}

INSTANTIATE_TEST_SUITE_P(S3, SyncJobScenarioTest, ::testing::Values(Backend::kS3), BackendName);

// A remote folder deleted here while a file in it changed there: the changed file comes
// down and stays on both sides, whether or not its download succeeds this run; the rest
// of the folder is deleted remotely.
TEST_P(SyncJobScenarioTest, ARemoteFolderWithADownloadPlannedBelowItIsNotDeletedWhole) {
  for (const bool downloadFails : {false, true}) {
    SCOPED_TRACE(downloadFails ? "the download fails" : "the download succeeds");
    FreshTrees();
    // This file stays unchanged remotely and is the one to be deleted. Being equal on both sides,
    // it leaves the baseline's plan empty and still gets its row.
    WriteLocal("sub/c.txt", "gamma", kOld);
    WriteRemote("sub/c.txt", "gamma", kOld);
    SyncedBaseline();
    RemoveLocal("sub");
    WriteRemote("sub/b.txt", "beta 2", kOld + 50);
    // Compared with the path the hook receives, so the fault strikes this one file.
    const std::string target = Local("sub/b.txt");
    if (downloadFails)
      SetRestoreFolderFaultHook([target](RestoreFolderStep step, const char* path) {
        // A nonzero result makes the step fail with that error number; 0 lets it go ahead.
        return step == RestoreFolderStep::kRename && target == path ? EIO : 0;
      });
    // The plan still names sub/ as a remote deletion. The tree check below shows that the folder
    // itself survives, because sub/b.txt has to remain in it.
    EXPECT_EQ(RunOnce().plan, "del-remote sub/, del-remote sub/c.txt, down sub/b.txt");
    // Has to be cleared before the next run, or the repeated download would fail as well.
    SetRestoreFolderFaultHook(nullptr);
    const SyncTree both = {{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta 2"}};
    EXPECT_EQ(RemoteTree(), both) << Describe(RemoteTree());
    if (downloadFails) {
      // The failed download is planned again and sub/b.txt is not taken for deleted, although it
      // is still absent locally.
      EXPECT_EQ(RunOnce().plan, "down sub/b.txt");
    }
    EXPECT_EQ(LocalTree(), both) << Describe(LocalTree());
    EXPECT_EQ(RemoteTree(), both) << Describe(RemoteTree());
    EXPECT_EQ(RunOnce().plan, "");
    EXPECT_EQ(LocalTree(), both);
  }
}

// A download that cannot be put in place leaves the user's file as it was, keeps the
// row, and leaves no temporary file; the next run brings the file without a conflict copy.
TEST_P(SyncJobScenarioTest, ADownloadThatCannotBePutInPlaceLosesNothing) {
  const struct {
    const char* name;
    RestoreFolderStep step;
  } cases[] = {{"the temporary file cannot be made", RestoreFolderStep::kCreate},
               {"the temporary file cannot be written", RestoreFolderStep::kWrite},
               {"the rename into place fails", RestoreFolderStep::kRename}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTrees();
    SyncedBaseline();
    RemoteEdit(*this);
    const std::string root = local_.Path();
    // The hook holds c by reference, which works because it is removed again within the same
    // iteration.
    SetRestoreFolderFaultHook([&c, root](RestoreFolderStep step, const char* path) {
      // rfind with position 0 is a prefix test: the chosen step fails for paths that begin with
      // the local root, and for no others.
      return step == c.step && std::string(path).rfind(root, 0) == 0 ? EIO : 0;
    });
    const Outcome failed = RunOnce();
    SetRestoreFolderFaultHook(nullptr);
    EXPECT_EQ(failed.plan, "down a.txt");
    // LocalTree lists everything under the root but the database, so a leftover temporary file
    // would break this equality just as changed bytes would.
    EXPECT_EQ(LocalTree(), kBaseline) << Describe(LocalTree());
    // With the row still at kOld, the unchanged local file matches it and only the remote side, at
    // kOld + 50, looks edited. That is why the next plan is a plain download without "(conflict)".
    EXPECT_EQ(Row("a.txt"), kOld);
    EXPECT_EQ(RunOnce().plan, "down a.txt");
    EXPECT_EQ(LocalTree(), kRemoteEdited) << Describe(LocalTree());
    EXPECT_EQ(RunOnce().plan, "");
  }
}
