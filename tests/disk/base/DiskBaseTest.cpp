// The base operations of an online disk (reads, writes, entries, listings, copies,
// moves, deletes, access, reports, change notices, activity lines, shutdown), run on the
// plain test format and on format 2.0, in memory and on s3rver.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "disk/cache/CacheDB.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "net/http/KestrelHosts.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/SteppingClock.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// Holds an event's fields as plain strings and ints, so a test can compare a whole list of events
// in one EXPECT_EQ. The defaulted operator== covers all five fields, so a wrong source or old path
// fails a test just as a wrong path does. Expected values are written as braces in the order of
// the fields, so reordering the ints would change their meaning without a compile error.
struct SeenEvent {
  std::string path;
  int kind;
  int change;
  int source;
  std::string oldPath;
  bool operator==(const SeenEvent&) const = default;
};

// Keeps the order in which the events came, so comparing with an expected list checks the order as
// well.
std::vector<SeenEvent> Seen(const std::vector<FileChangeEvent>& events) {
  std::vector<SeenEvent> seen;
  for (const FileChangeEvent& e : events) seen.push_back({Str(e.path), e.kind, e.change, e.source, Str(e.oldPath)});
  return seen;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SeenEvent; elsewhere a failed comparison would print raw bytes.
void PrintTo(const SeenEvent& e, std::ostream* os) {
  *os << "{" << e.path << " kind " << e.kind << " change " << e.change << " source " << e.source << " old '"
      << e.oldPath << "'}";
}

class DiskBaseTest : public DiskTest {
 protected:
  // Requests the storage saw so far (the memory back end counts them; -1 on S3).
  int Requests() { return InMemory(GetParam()) ? MemoryStorage().Requests() : -1; }
  // Copies the events before clearing the observer, so the next call returns what was posted in
  // between. Cases also call it without using the result, to drop the notices of their own setup.
  std::vector<SeenEvent> TakeEvents() {
    std::vector<SeenEvent> events = Seen(observer_.Events());
    observer_.Clear();
    return events;
  }
};

// One disk, then every case in turn on paths of its own.
TEST_P(DiskBaseTest, BaseCases) {
  config_->archiveFlag.Set(0);  // no version archive: it would add its own folders and notices
  StartDisk();
  // The cases share one disk, one observer and one activity log and run in the order of the table,
  // so what a case leaves behind is seen by the next. A failed ASSERT returns from its own lambda,
  // so the following cases still run. An exception that escapes a case ends the whole test.
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"the root exists without a request",
       [&] {
         // On S3 both counts are -1 and the comparison holds by itself; it tests something just
         // for the memory back ends.
         const int before = Requests();
         EXPECT_TRUE(PathExists(Disk(), ""));
         EXPECT_EQ(Requests(), before);
         std::unique_ptr<DirectoryEntry> root = Disk().GetFileInfo("");
         ASSERT_NE(root, nullptr);
         EXPECT_TRUE(root->isDirectory);
         EXPECT_STREQ(root->path, "");
         // A path that is not empty and lacks the leading slash gives null, not an exception.
         EXPECT_EQ(Disk().GetFileInfo("no-slash"), nullptr);
       }},
      {"a new file posts created, a replaced one changed",
       [&] {
         Write("/new.txt", "one");
         Write("/new.txt", "two!");
         // There is no TakeEvents() before the writes: the list is exact because the case before
         // this one changes nothing on the disk.
         EXPECT_EQ(TakeEvents(), (std::vector<SeenEvent>{{"/new.txt", kChangeKindFile, kChangeCreated, 1, ""},
                                                         {"/new.txt", kChangeKindFile, kChangeChanged, 1, ""}}));
         EXPECT_EQ(Read("/new.txt"), "two!");
         std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo("/new.txt");
         ASSERT_NE(entry, nullptr);
         // The length of "two!"; an entry left over from "one" would give 3.
         EXPECT_EQ(entry->fileSize, 4);
       }},
      {"a move posts one event with the old path",
       [&] {
         Write("/from.txt", "moving");
         TakeEvents();
         // The third argument allows an existing destination to be replaced, and the fourth makes
         // the copy a move, after which the source is gone.
         Disk().CopyMovePath("/from.txt", "/to.txt", false, true, false, 0);
         EXPECT_EQ(TakeEvents(), (std::vector<SeenEvent>{{"/to.txt", kChangeKindFile, kChangeMoved, 1, "/from.txt"}}));
         EXPECT_FALSE(PathExists(Disk(), "/from.txt"));
         EXPECT_EQ(Read("/to.txt", true), "moving");
       }},
      {"a copy onto itself does nothing",
       [&] {
         Write("/same.txt", "x");
         TakeEvents();
         // Asked for as a move: copying and then deleting the source would lose the file, so the
         // call has to notice that both paths are the same.
         Disk().CopyMovePath("/same.txt", "/same.txt", false, true, false, 0);
         EXPECT_TRUE(TakeEvents().empty());
         EXPECT_EQ(Read("/same.txt"), "x");
       }},
      {"a copy needs overwrite for an existing destination, and a source",
       [&] {
         Write("/c1.txt", "1");
         Write("/c2.txt", "2");
         const KDException exists = CatchKD([&] { Disk().CopyMovePath("/c1.txt", "/c2.txt", false, false, false, 0); });
         EXPECT_EQ(exists.code, xFileExists);
         // This failure names the destination, while the missing source further down is named by
         // its own path, so the details tell which end was at fault.
         EXPECT_EQ(Str(exists.errorDetails), "CopyMovePath file destination exists: /c2.txt");
         Disk().CopyMovePath("/c1.txt", "/c2.txt", true, false, false, 0);
         EXPECT_EQ(Read("/c2.txt", true), "1");
         EXPECT_EQ(Read("/c1.txt", true), "1");
         const KDException missing = CatchKD([&] { Disk().CopyMovePath("/none", "/c3", false, false, false, 0); });
         EXPECT_EQ(missing.code, xFileNotFound);
         EXPECT_EQ(Str(missing.errorDetails), "CopyMovePath: /none");
       }},
      {"a read-only disk refuses writes",
       [&] {
         // Changed while the disk is running: the next write is already refused, and reading stays
         // allowed.
         config_->bucketAccess.Set(1);
         const KDException e = CatchKD([&] { Write("/ro.txt", "x"); });
         EXPECT_EQ(e.code, xAccessDenied);
         EXPECT_EQ(Str(e.errorDetails), "You do not have write access to this online disk");
         EXPECT_FALSE(Disk().HasAccess(kDiskAccessWrite));
         EXPECT_TRUE(Disk().HasAccess(kDiskAccessRead));
         EXPECT_FALSE(PathExists(Disk(), "/ro.txt"));
         // Lets the later cases write again. The checks above are EXPECTs, so this line is reached
         // even when one of them fails.
         config_->bucketAccess.Set(3);
       }},
      {"a cached read writes no line, a read from storage one",
       [&] {
         Write("/logged.txt", "abc");
         Log().Clear();
         EXPECT_EQ(Read("/logged.txt"), "abc");
         // The write left its bytes in the file cache, so the read above did not go to storage and
         // logged nothing.
         EXPECT_TRUE(Log().LinesOfType(OperationType::Read).empty());
         // With the cached copy gone, the next read has to fetch from storage, which is what
         // produces the one line.
         Disk().ClearFileCache();
         EXPECT_EQ(Read("/logged.txt"), "abc");
         const auto lines = Log().LinesOfType(OperationType::Read);
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0].path, "/logged.txt");
         EXPECT_EQ(lines[0].bucket, Str(config_->bucketName.value));
         // Both numbers are the length of "abc".
         EXPECT_EQ(lines[0].size, 3);
         EXPECT_EQ(lines[0].bytes, 3);
         EXPECT_EQ(lines[0].result, "OK");
         // ... and the copy kept by that read serves the next one.
         Log().Clear();
         EXPECT_EQ(Read("/logged.txt"), "abc");
         EXPECT_TRUE(Log().Lines().empty());
       }},
      {"a failed read writes its failure",
       [&] {
         Log().Clear();
         const KDException e = CatchKD([&] { Read("/never-written.txt"); });
         // The plain format finds out from storage, format 2.0 from the listing.
         const int expected = IsFormat20(GetParam()) ? xFileNotFound : xHTTPBadResult;
         EXPECT_EQ(e.code, expected);
         const auto lines = Log().LinesOfType(OperationType::Read);
         ASSERT_EQ(lines.size(), 1u);
         // The result column holds the exception's code string where a successful read has "OK".
         EXPECT_EQ(lines[0].result, Str(e.codeString));
       }},
      {"listings of missing directories are empty",
       [&] {
         // Starts as true, so the false checked below must come from the call. The list itself is
         // not null even for a missing directory, just empty.
         bool found = true;
         std::unique_ptr<DirectoryList> list = Disk().GetDirectoryListing("/missing", &found);
         ASSERT_NE(list, nullptr);
         EXPECT_FALSE(found);
         EXPECT_EQ(list->Count(), 0);
       }},
      {"directories: create, list, copy, delete",
       [&] {
         MakeDirectory("/d");
         MakeDirectory("/d");  // exists: nothing to do
         MakeDirectory("/d/sub");
         Write("/d/a.txt", "A");
         Write("/d/sub/b.txt", "BB");
         // An existing directory is accepted silently, but a file of that name is an error, and so
         // is a trailing slash.
         EXPECT_EQ(CatchKD([&] { MakeDirectory("/d/a.txt"); }).code, xFileExists);
         EXPECT_EQ(CatchKD([&] { MakeDirectory("/d/"); }).code, xInvalidFilename);
         TakeEvents();
         Disk().CopyMovePath("/d", "/e", false, false, false, 0);
         // The new directories announce themselves; the copy ends with its own notice.
         EXPECT_EQ(TakeEvents(), (std::vector<SeenEvent>{{"/e", kChangeKindDirectory, kChangeCreated, 1, ""},
                                                         {"/e/sub", kChangeKindDirectory, kChangeCreated, 1, ""},
                                                         {"/e", kChangeKindDirectory, kChangeChanged, 1, "/d"}}));
         EXPECT_EQ(Read("/e/sub/b.txt", true), "BB");
         EXPECT_EQ(Read("/e/a.txt", true), "A");
         Disk().DeletePath("/d", 0, nullptr);
         // Observers get one notice for the top of the tree and none for the files and the
         // subdirectory deleted with it.
         EXPECT_EQ(TakeEvents(), (std::vector<SeenEvent>{{"/d", kChangeKindDirectory, kChangeDeleted, 1, ""}}));
         EXPECT_FALSE(PathExists(Disk(), "/d"));
         EXPECT_FALSE(PathExists(Disk(), "/d/a.txt"));
         // One line for /d and one for /d/sub. The count is exact because the log was last cleared
         // in the failed read case and no directory has been deleted since.
         EXPECT_EQ(Log().LinesOfType(OperationType::DeleteDir).size(), 2u);
       }},
      {"a folder cannot be copied into itself",
       [&] {
         MakeDirectory("/loop");
         // The destination lies inside the source, so a copy walking the tree could meet its own
         // output. The refusal must come before the inner directory is created.
         const KDException e = CatchKD([&] { Disk().CopyMovePath("/loop", "/loop/inner", false, false, false, 0); });
         EXPECT_EQ(e.code, xInvalidDirectory);
         EXPECT_FALSE(PathExists(Disk(), "/loop/inner"));
       }},
      {"the root cannot be deleted",
       [&] {
         // The empty path names the root, and both ways of deleting refuse it with the same code;
         // a path that merely does not exist gives xFileNotFound.
         EXPECT_EQ(CatchKD([&] { Disk().DeleteDirectoryTree("", nullptr, 0, nullptr); }).code, xInvalidDirectory);
         EXPECT_EQ(CatchKD([&] { Disk().DeletePath("", 0, nullptr); }).code, xInvalidDirectory);
         EXPECT_EQ(CatchKD([&] { Disk().DeletePath("/gone", 0, nullptr); }).code, xFileNotFound);
       }},
      {"attributes travel with copies",
       [&] {
         CStr attributes;
         attributes.SetPair("mtime", "1234");
         StringSource source("with attributes");
         // 15 is the length of "with attributes"; the size passed here has to change together with
         // the text.
         Disk().WriteFile("/attr.txt", 15, StringSource::Read, &source, false, false, &attributes, nullptr, nullptr, 0,
                          nullptr);
         Disk().CopyMovePath("/attr.txt", "/attr-copy.txt", false, false, false, 0);
         // Without the cached listing the entry has to be built from what is stored, so the check
         // below shows that the copy saved the attribute.
         Disk().ClearDirectoryCache();
         std::unique_ptr<DirectoryEntry> copy = Disk().GetFileInfo("/attr-copy.txt");
         ASSERT_NE(copy, nullptr);
         EXPECT_STREQ(copy->GetAttribute("mtime"), "1234");
       }},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure inside run(), as the cases share one test name.
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST_P(DiskBaseTest, ACancelledTreeDeleteStopsAndKeepsWhatWasDeleted) {
  StartDisk();
  MakeDirectory("/tree");
  for (int i = 0; i < 4; i++) Write("/tree/f" + std::to_string(i), "x");
  // The flag goes up once the second file is gone (seen in the activity lines, one per
  // deleted file).
  std::atomic<bool> cancel{false};
  // Still 2 at the end if no further file was deleted once the flag was up; with four files
  // written, two must remain.
  int deletes = 0;
  const KDException e = CatchKD([&] {
    // Raises the flag from inside the delete itself, on the second DeleteFile line, so the cancel
    // lands at a fixed point and needs no second thread or timing. The line is recorded by the
    // base class first.
    struct FlagAfterTwo : RecordingActivityLog {
      std::atomic<bool>* flag;
      int* count;
      void LogOperation(int64_t runID, int opType, const char* bucket, const char* path, int64_t size, int64_t bytes,
                        int64_t start, int duration, const char* result, const char* details) override {
        RecordingActivityLog::LogOperation(runID, opType, bucket, path, size, bytes, start, duration, result, details);
        if (opType == OperationType::DeleteFile && ++*count == 2) flag->store(true);
      }
    } log;
    // Neither pointer has an initial value, so both are set before the disk can call the log.
    log.flag = &cancel;
    log.count = &deletes;
    Disk().SetLogger(&log);
    try {
      Disk().DeleteDirectoryTree("/tree", &cancel, 0, nullptr);
    } catch (...) {
      // The log is a local of this lambda. The disk must get the fixture's log back on the
      // throwing path as well as the normal one, or it would keep a pointer to a destroyed object.
      Disk().SetLogger(&Log());
      throw;
    }
    Disk().SetLogger(&Log());
  });
  EXPECT_EQ(e.code, xOperationAborted);
  EXPECT_EQ(deletes, 2);
  EXPECT_EQ(List("/tree").size(), 2u);
  // The directory goes after its contents, so an aborted delete leaves it in place with the files
  // that remain.
  EXPECT_TRUE(PathExists(Disk(), "/tree"));
}

TEST_P(DiskBaseTest, ReportsListRunningOperations) {
  StartDisk();
  // The object puts itself on the disk's list of running operations for as long as it lives, and
  // that is what the reports below show.
  ActiveOperation operation(&Disk().ActiveOperations(), OperationType::Write, "/a <b>.txt");
  operation.SetProgress(5, 10);
  const std::string xml = Str(Disk().GetOperationReportXML());
  // The '<' of the path is escaped as &lt; while the '>' stays as it is, and the element takes its
  // name from the operation type.
  EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations><Write id=\"" +
                     std::to_string(operation.GetOperationID()) +
                     "\"><path>/a &lt;b>.txt</path><elapsedTime>0</elapsedTime><progress>5</progress>"
                     "<maxprogress>10</maxprogress></Write></activeOperations></operationReport>");
  std::unique_ptr<OperationReport> report(Disk().GetOperationReport(nullptr));
  ASSERT_EQ(report->Count(), 1);
  EXPECT_EQ(report->First()->maxProgress, 10);
  // Cancelling sets a mark that the operation has to look at itself. It stays on the list until
  // its object is destroyed, so the disk is still busy afterwards.
  Disk().CancelOperation(operation.GetOperationID());
  EXPECT_TRUE(operation.IsCancelled());
  EXPECT_TRUE(Disk().IsBusy());
}

TEST_P(DiskBaseTest, ANetworkFailureProbesTheOnlineCheckFirst) {
  if (!InMemory(GetParam())) GTEST_SKIP() << "the failure is injected into the memory back end";
  OnlineCheckStandin check;
  StartDisk();
  Write("/before.txt", "x");
  // Drops the line of the successful write, so the single Write line expected at the end belongs
  // to the failed one.
  Log().Clear();
  MemoryStorage().FailWrites({KD_EXCEPTION(xConnectFailed, "refused (test)")}, false);
  // The caller gets the injected connection failure, whatever the probe found out.
  EXPECT_EQ(CatchKD([&] { Write("/offline.txt", "x"); }).code, xConnectFailed);
  bool probed = false;
  for (const SeenRequest& r : SeenRequests(check.Standin())) probed |= r.path == "/check.txt";
  EXPECT_TRUE(probed);
  const auto lines = Log().LinesOfType(OperationType::Write);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].result, "xConnectFailed");
  EXPECT_EQ(lines[0].details, "refused (test)");
}

TEST_P(DiskBaseTest, ShutdownGivesUpOnOperationsThatIgnoreTheirCancel) {
  if (!InMemory(GetParam())) GTEST_SKIP() << "clock time only";
  StartDisk();
  // Stays registered until the test returns, so nothing during Shutdown() can end it.
  ActiveOperation stubborn(&Disk().ActiveOperations(), OperationType::Read, "/stuck");
  {
    SteppingClock clock;
    Disk().Shutdown();
    // The whole wait has to pass, because the operation is still listed when it runs out and
    // Shutdown() can return by giving up alone.
    EXPECT_GE(clock.Elapsed(), KestrelDiskBase::kShutdownWaitMs);
  }
  EXPECT_TRUE(stubborn.IsCancelled());
}

TEST_P(DiskBaseTest, ShutdownReturnsWhenOperationsEnd) {
  StartDisk();
  std::atomic<bool> started{false};
  GuardedThread worker([&] {
    ActiveOperation operation(&Disk().ActiveOperations(), OperationType::Read, "/slow");
    // Set after the operation is registered. If the test did not wait for it, Shutdown() could run
    // first, find nothing to cancel and prove nothing.
    started = true;
    while (!operation.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  Disk().Shutdown();  // cancels the operation, which then ends
  // Checked before the join, so it shows that Shutdown() itself waited for the operation; after
  // the join it would hold in any case.
  EXPECT_FALSE(Disk().IsBusy());
  worker.join();
}

TEST_P(DiskBaseTest, RemoteChangesDropWhatTheCachesHold) {
  StartDisk();
  MakeDirectory("/shared");
  Write("/shared/doc.txt", "mine");
  // Another computer replaces the file behind the caches' back.
  ReplaceInStorage("/shared/doc.txt", "theirs");
  config_->cacheCheckInterval.Set(-1);  // the copy would never be checked again
  Disk().Files().SetCheckInterval(-1);
  // Shows that the old copy is still being served, so the new text read after the notice can be
  // put down to the notice.
  EXPECT_EQ(Read("/shared/doc.txt"), "mine");
  FileChangeEvent notice("/shared/doc.txt", kChangeKindFile, kChangeChanged, kChangeSourceRemote);
  // Drops the notices of the setup, so the count at the end is of the remote change alone: it is
  // passed on to observers once.
  observer_.Clear();
  manager_->ApplyRemoteChange(notice);
  EXPECT_EQ(Read("/shared/doc.txt"), "theirs");
  EXPECT_EQ(observer_.Events().size(), 1u);
}

// A notice names the disk's root "/"; its cached listing is kept under "". A listing
// that holds changes of this computer not yet announced is listed again and stays to be
// announced; a clean one is dropped.
TEST_P(DiskBaseTest, ARemoteChangeOfTheRootDropsItsListing) {
  StartDisk();
  Write("/top.txt", "mine");
  // Announces the write, which leaves the listing clean; the next line makes sure a listing of the
  // root is in the cache.
  Disk().Directories().FlushDirtyDirectories();
  Disk().GetDirectoryListing("/", nullptr);
  // Without this check the null expected after the notice could also mean that the listing was
  // never cached.
  ASSERT_NE(Disk().Database().GetCacheEntry(""), nullptr);
  const FileChangeEvent notice("/", kChangeKindDirectory, kChangeChanged, kChangeSourceRemote);
  manager_->ApplyRemoteChange(notice);
  EXPECT_EQ(Disk().Database().GetCacheEntry(""), nullptr);

  // This write is not flushed, so the listing is dirty and the same notice now has to keep the
  // row.
  Write("/second.txt", "mine too");
  ASSERT_TRUE(Disk().Database().GetCacheEntry("")->dirty);
  manager_->ApplyRemoteChange(notice);
  CacheEntryPtr row = Disk().Database().GetCacheEntry("");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->dirty);
  EXPECT_EQ(row->lastCheck, 0);  // listed again at its next use
  const std::vector<std::string> names = List("");
  for (const char* name : {"second.txt", "top.txt"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // Listing again must not wipe the mark, or the change made here would not be announced to other
  // computers.
  EXPECT_TRUE(Disk().Database().GetCacheEntry("")->dirty);
}

// Each test above runs once per back end; those that inject a failure or step the clock skip
// themselves where the storage is not in memory.
INSTANTIATE_TEST_SUITE_P(Backends, DiskBaseTest,
                         ::testing::Values(Backend::kMemory, Backend::kS3, Backend::kCF, Backend::kFormat20Memory,
                                           Backend::kFormat20S3, Backend::kFormat20CF),
                         BackendName);

}  // namespace
