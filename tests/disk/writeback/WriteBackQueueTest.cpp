// kd-test-labels: threads
// The write-back queue seen from its callers: the checks made when a call is queued, the
// coalescing of attribute changes, the queued view of lookups, listings and reads, which
// calls reach the disk while operations wait and which when they run, the reports,
// ClearQueue and the consistency-check watcher. On the plain test format in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/crypto/KestrelDigest.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

using Texts = std::vector<std::string>;

std::string Joined(const CStr& attributes) { return RecordingDisk::JoinAttributes(attributes); }

class WriteBackQueueTest : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    StartQueue();
    Hold(true);
  }

  // Straight into the disk: a folder.
  void Folder(const std::string& path) {
    Disk().CreateDirectory(path.c_str(), 0);
    Disk().ClearCalls();
  }
  // The queue's view of a path: "none", "dir" or "file <size> <attributes>".
  std::string Seen(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = Queue().GetFileInfo(path.c_str());
    if (!entry) return "none";
    EXPECT_EQ(std::string(entry->path), path);
    if (entry->isDirectory) return "dir";
    return "file " + std::to_string(entry->fileSize) + " " + Joined(entry->attributes);
  }
  // The queue's listing: found, and the entries as "<path>" / "<path>/" sorted.
  Texts Listed(const std::string& path, bool* found = nullptr) {
    bool was = false;
    std::unique_ptr<DirectoryList> list = Queue().GetDirectoryListing(path.c_str(), &was);
    if (found) *found = was;
    Texts names;
    for (DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e))
      names.push_back(std::string(e->path) + (e->isDirectory ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs what is queued and holds the thread again; the calls it made into the disk
  // (lookups left out).
  Texts RunQueued() {
    Disk().ClearCalls();
    Hold(false);
    EXPECT_TRUE(Drained());
    Hold(true);
    return Disk().CallTexts(false);
  }
  // Files of copies in the cache folder.
  int CopyFiles() {
    int n = 0;
    for (const std::string& name : FilesIn(CacheFolder())) n += name.rfind("cf-", 0) == 0;
    return n;
  }
  std::string Attr(const std::string& value) { return Joined(Attributes({{"x", value}})); }
  // The same with the MD5 of a write's contents, which the queue records with the
  // write's attributes.
  std::string Attr(const std::string& value, const std::string& contents) {
    CStr md5;
    MD5Hex(contents.data(), contents.size(), md5);
    return Joined(Attributes({{"x", value}, {"md5", md5.c_str()}}));
  }
};

// Each case queues calls with the thread held, checks the view and which calls reached
// the disk meanwhile, then lets the thread run them and checks what it called and what
// storage holds. Every case has paths of its own.
TEST_F(WriteBackQueueTest, QueuedCallsAndTheirView) {
  const CStr attr1 = Attributes({{"x", "1"}});
  const CStr attr2 = Attributes({{"x", "2"}});
  struct Case {
    const char* name;
    std::function<void()> setup;  // straight into the disk
    std::function<void()> queue;  // through the queue, thread held; checks the view
    Texts queued;                 // what waits afterwards, oldest first
    Texts whileQueued;            // calls that reached the disk meanwhile, lookups included
    Texts executed;               // calls of the thread, lookups left out
    std::function<void()> after;  // once the queue is empty
  };
  const Case cases[] = {
      {"attributes set twice on a queued write change the write",
       [&] { Folder("/a1"); },
       [&] {
         Write("/a1/f", "new");
         Queue().SetAttributes("/a1/f", attr1, 0);
         Queue().SetAttributes("/a1/f", attr2, 0);
         EXPECT_EQ(Seen("/a1/f"), "file 3 " + Attr("2"));
       },
       {"Write /a1/f"},
       {"GetFileInfo /a1/f"},  // the existence check: the write has no attributes of its own
       {"WriteFile /a1/f"},
       [&] {
         EXPECT_EQ(Disk().Calls().back().attributes, Attr("2"));
         EXPECT_EQ(StoredAttributes("/a1/f"), Attr("2"));
       }},
      {"a write takes the attributes of the newest queued SetAttr of its path",
       [&] {
         Folder("/a2");
         Store("/a2/f", "old");
       },
       [&] {
         Queue().SetAttributes("/a2/f", attr1, 0);
         EXPECT_EQ(QueuedTexts(), (Texts{"SetAttr /a2/f"}));
         Write("/a2/f", "newer");
         EXPECT_EQ(Seen("/a2/f"), "file 5 " + Attr("1", "newer"));
       },
       {"Write /a2/f"},
       {"GetFileInfo /a2/f"},
       {"WriteFile /a2/f"},
       [&] {
         EXPECT_EQ(Stored("/a2/f"), "newer");
         EXPECT_EQ(StoredAttributes("/a2/f"), Attr("1", "newer"));
         EXPECT_EQ(Rows("select count(*) from queuedoperations"), (Texts{"0"}));
       }},
      {"the caller's attributes win over a queued SetAttr's",
       [&] {
         Folder("/a3");
         Store("/a3/f", "old");
       },
       [&] {
         Queue().SetAttributes("/a3/f", attr1, 0);
         Write("/a3/f", "new", &attr2);
       },
       {"Write /a3/f"},
       {"GetFileInfo /a3/f"},
       {"WriteFile /a3/f"},
       [&] { EXPECT_EQ(StoredAttributes("/a3/f"), Attr("2", "new")); }},
      {"a directory that exists is not queued and needs no write access; a file's name is refused",
       [&] {
         Folder("/a4");
         Folder("/a4/d");
         Store("/a4/f", "x");
       },
       [&] {
         config_->bucketAccess.Set(1);
         Queue().CreateDirectory("/a4/d", 0);
         Queue().CreateDirectory("", 0);
         EXPECT_EQ(CatchKD([&] { Queue().CreateDirectory("/a4/new", 0); }).code, xAccessDenied);
         config_->bucketAccess.Set(3);
         const KDException e = CatchKD([&] { Queue().CreateDirectory("/a4/f", 0); });
         EXPECT_EQ(e.code, xFileExists);
         EXPECT_EQ(std::string(e.errorDetails.c_str()), "File already exists with same name: /a4/f");
         EXPECT_EQ(CatchKD([&] { Queue().CreateDirectory("/a4/bad/", 0); }).code, xInvalidFilename);
         Queue().CreateDirectory("/a4/new", 0);
         Queue().CreateDirectory("/a4/new", 0);  // the queued directory exists already
         EXPECT_EQ(Seen("/a4/new"), "dir");
       },
       {"CreateDir /a4/new"},
       {"GetFileInfo /a4/d", "GetFileInfo /a4/new", "GetFileInfo /a4/f", "GetFileInfo /a4/new"},
       {"CreateDirectory /a4/new"},
       [&] { EXPECT_EQ(Disk().GetFileInfo("/a4/new")->isDirectory, true); }},
      {"a copy onto an existing destination needs overwrite",
       [&] {
         Folder("/a5");
         Store("/a5/f", "source");
         Store("/a5/g", "target");
       },
       [&] {
         const KDException e = CatchKD([&] { Queue().CopyMovePath("/a5/f", "/a5/g", false, false, false, 0); });
         EXPECT_EQ(e.code, xFileExists);
         EXPECT_EQ(std::string(e.errorDetails.c_str()), "CopyMovePath file destination exists: /a5/g");
         EXPECT_EQ(CatchKD([&] { Queue().CopyMovePath("/a5/none", "/a5/h", false, false, false, 0); }).code,
                   xFileNotFound);
         Queue().CopyMovePath("/a5/f", "/a5/g", true, false, false, 0);
         EXPECT_EQ(Seen("/a5/g"), "file 6 ");
       },
       {"CopyFile /a5/g"},
       {"GetFileInfo /a5/f", "GetFileInfo /a5/g", "GetFileInfo /a5/none", "GetFileInfo /a5/f", "GetFileInfo /a5/g",
        "GetFileInfo /a5/f"},
       {"CopyPath /a5/g <- /a5/f"},
       [&] { EXPECT_EQ(Stored("/a5/g"), "source"); }},
      {"a copy or move that would put a file in a folder's place or a folder in a file's is refused",
       [&] {
         Folder("/a9");
         Folder("/a9/d");
         Store("/a9/d/inner", "inner");
         Store("/a9/f", "file");
       },
       [&] {
         for (const bool move : {false, true}) {
           EXPECT_EQ(CatchKD([&] { Queue().CopyMovePath("/a9/f", "/a9/d", true, move, false, 0); }).code, xFileExists);
           EXPECT_EQ(CatchKD([&] { Queue().CopyMovePath("/a9/d", "/a9/f", true, move, false, 0); }).code, xFileExists);
         }
       },
       {},
       {"GetFileInfo /a9/f", "GetFileInfo /a9/d", "GetFileInfo /a9/d", "GetFileInfo /a9/f", "GetFileInfo /a9/f",
        "GetFileInfo /a9/d", "GetFileInfo /a9/d", "GetFileInfo /a9/f"},
       {},
       [&] {
         EXPECT_EQ(Stored("/a9/f"), "file");
         EXPECT_EQ(Stored("/a9/d/inner"), "inner");
       }},
      {"a file that exists only as a queued write can be deleted",
       [&] { Folder("/a6"); },
       [&] {
         Write("/a6/f", "gone soon");
         Queue().DeletePath("/a6/f", 0, nullptr);
         EXPECT_EQ(Seen("/a6/f"), "none");
         EXPECT_EQ(CatchKD([&] { Queue().DeletePath("/a6/f", 0, nullptr); }).code, xFileNotFound);
       },
       {"Write /a6/f", "DeleteFile /a6/f"},
       {"GetFileInfo /a6/f"},
       {"WriteFile /a6/f", "DeletePath /a6/f"},
       [&] { EXPECT_FALSE(IsStored("/a6/f")); }},
      {"a queued write is seen and read from its copy without storage",
       [&] { Folder("/v1"); },
       [&] {
         Write("/v1/f", "queued bytes", &attr1);
         EXPECT_EQ(Seen("/v1/f"), "file 12 " + Attr("1", "queued bytes"));
         const int requests = Storage().Requests();
         EXPECT_EQ(Read("/v1/f"), "queued bytes");
         EXPECT_EQ(Storage().Requests(), requests);
       },
       {"Write /v1/f"},
       {},
       {"WriteFile /v1/f"},
       [&] { EXPECT_EQ(Read("/v1/f"), "queued bytes"); }},
      {"a moved file is seen under its new name and read from its old object",
       [&] {
         Folder("/v2");
         Folder("/v2/a");
         Folder("/v2/b");
         Store("/v2/a/f", "moved bytes", &attr1);
       },
       [&] {
         Queue().CopyMovePath("/v2/a/f", "/v2/b/g", false, true, false, 0);
         EXPECT_EQ(Seen("/v2/b/g"), "file 11 " + Attr("1"));
         EXPECT_EQ(Seen("/v2/a/f"), "none");
         EXPECT_EQ(Read("/v2/b/g"), "moved bytes");
         EXPECT_EQ(CatchKD([&] { Read("/v2/a/f"); }).code, xFileNotFound);
       },
       {"MoveFile /v2/b/g"},
       {"GetFileInfo /v2/a/f", "GetFileInfo /v2/b/g", "GetFileInfo /v2/a/f", "GetFileInfo /v2/a/f", "ReadFile /v2/a/f"},
       {"MovePath /v2/b/g <- /v2/a/f"},
       [&] {
         EXPECT_EQ(Stored("/v2/b/g"), "moved bytes");
         EXPECT_FALSE(IsStored("/v2/a/f"));
       }},
      {"a write without attributes over a stored file keeps the stored attributes",
       [&] {
         Folder("/v3");
         Store("/v3/f", "old", &attr1);
       },
       [&] {
         Write("/v3/f", "longer now");
         EXPECT_EQ(Seen("/v3/f"), "file 10 " + Attr("1"));
       },
       {"Write /v3/f"},
       {"GetFileInfo /v3/f"},
       {"WriteFile /v3/f"},
       [&] {
         EXPECT_FALSE(Disk().Calls().back().hasAttributes);
         EXPECT_EQ(StoredAttributes("/v3/f"), Attr("1"));
       }},
      {"attributes set before a move travel with the file",
       [&] {
         Folder("/v4");
         Folder("/v4/a");
         Folder("/v4/c");
         Store("/v4/a/f", "data");
       },
       [&] {
         Queue().SetAttributes("/v4/a/f", attr2, 0);
         Queue().CopyMovePath("/v4/a/f", "/v4/c/f", false, true, false, 0);
         EXPECT_EQ(Seen("/v4/c/f"), "file 4 " + Attr("2"));
         EXPECT_EQ(Listed("/v4/c"), (Texts{"/v4/c/f"}));
         EXPECT_EQ(Listed("/v4/a"), (Texts{}));
       },
       {"SetAttr /v4/a/f", "MoveFile /v4/c/f"},
       {"GetFileInfo /v4/a/f", "GetFileInfo /v4/a/f", "GetFileInfo /v4/c/f", "GetFileInfo /v4/a/f",
        "GetFileInfo /v4/a/f", "GetDirectoryListing /v4/c", "GetDirectoryListing /v4/a"},
       {"SetAttributes /v4/a/f", "MovePath /v4/c/f <- /v4/a/f"},
       [&] { EXPECT_EQ(StoredAttributes("/v4/c/f"), Attr("2")); }},
      {"a queued folder lists its queued file without asking storage",
       [&] {},
       [&] {
         Queue().CreateDirectory("/v5", 0);
         Write("/v5/x", "x");
         EXPECT_EQ(Listed("/v5"), (Texts{"/v5/x"}));
         EXPECT_EQ(Seen("/v5/x"), "file 1 ");
       },
       {"CreateDir /v5", "Write /v5/x"},
       {"GetFileInfo /v5"},
       {"CreateDirectory /v5", "WriteFile /v5/x"},
       [&] { EXPECT_EQ(Stored("/v5/x"), "x"); }},
      {"a deleted folder and what it held are gone",
       [&] {
         Folder("/v6");
         Folder("/v6/d");
         Folder("/v6/d/e");
         Store("/v6/d/e/f", "f");
       },
       [&] {
         Queue().DeletePath("/v6/d", 0, nullptr);
         bool found = true;
         EXPECT_EQ(Listed("/v6/d", &found), (Texts{}));
         EXPECT_FALSE(found);
         found = true;
         EXPECT_EQ(Listed("/v6/d/e", &found), (Texts{}));
         EXPECT_FALSE(found);
         EXPECT_EQ(Seen("/v6/d/e/f"), "none");
         EXPECT_EQ(Listed("/v6"), (Texts{}));
       },
       {"DeleteDir /v6/d"},
       {"GetFileInfo /v6/d", "GetDirectoryListing /v6"},
       {"DeletePath /v6/d"},
       [&] { EXPECT_FALSE(IsStored("/v6/d/e/f")); }},
      {"a folder copied onto an existing one merges with what it held",
       [&] {
         Folder("/v7");
         Folder("/v7/s");
         Folder("/v7/t");
         Store("/v7/s/a", "s-a");
         Store("/v7/s/b", "s-b");
         Store("/v7/t/b", "t-b");
         Store("/v7/t/c", "t-c");
       },
       [&] {
         Queue().CopyMovePath("/v7/s", "/v7/t", true, false, false, 0);
         EXPECT_EQ(Listed("/v7/t"), (Texts{"/v7/t/a", "/v7/t/b", "/v7/t/c"}));
         EXPECT_EQ(Read("/v7/t/b"), "s-b");
         EXPECT_EQ(Read("/v7/t/c"), "t-c");
       },
       {"CopyDir /v7/t"},
       {"GetFileInfo /v7/s", "GetFileInfo /v7/t", "GetDirectoryListing /v7/s", "GetDirectoryListing /v7/t",
        "GetFileInfo /v7/s/b", "ReadFile /v7/s/b", "GetFileInfo /v7/s/c", "GetFileInfo /v7/t/c", "ReadFile /v7/t/c"},
       {"CopyPath /v7/t <- /v7/s"},
       [&] {
         EXPECT_EQ(Stored("/v7/t/b"), "s-b");
         EXPECT_EQ(Stored("/v7/t/c"), "t-c");
       }},
      {"a file deleted and written again has only the new attributes",
       [&] {
         Folder("/v8");
         Store("/v8/f", "old", &attr1);
       },
       [&] {
         Queue().DeletePath("/v8/f", 0, nullptr);
         Write("/v8/f", "fresh");
         EXPECT_EQ(Seen("/v8/f"), "file 5 ");
       },
       {"DeleteFile /v8/f", "Write /v8/f"},
       {"GetFileInfo /v8/f"},
       {"DeletePath /v8/f", "WriteFile /v8/f"},
       [&] { EXPECT_EQ(StoredAttributes("/v8/f"), ""); }},
      {"of two queued writes only the second is uploaded, with the first's attributes",
       [&] { Folder("/e1"); },
       [&] {
         Write("/e1/f", "first", &attr1);
         Write("/e1/f", "second");
       },
       {"Write /e1/f", "Write /e1/f"},
       {},
       {"WriteFile /e1/f"},
       [&] {
         EXPECT_EQ(Stored("/e1/f"), "second");
         EXPECT_EQ(StoredAttributes("/e1/f"), Attr("1"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Disk().ClearCalls();
    c.queue();
    EXPECT_EQ(QueuedTexts(), c.queued);
    EXPECT_EQ(Disk().CallTexts(), c.whileQueued);
    EXPECT_EQ(RunQueued(), c.executed);
    c.after();
    EXPECT_EQ(Rows("select count(*) from queuedoperations"), (Texts{"0"}));
    EXPECT_EQ(Rows("select count(*) from cacheentries where type = 3"), (Texts{"0"}));
  }
  EXPECT_TRUE(ReportsOf(1).empty());
  EXPECT_TRUE(ReportsOf(2).empty());
}

// Attributes set while the file's upload runs cannot change that upload: a SetAttr is
// queued after it.
TEST_F(WriteBackQueueTest, AttributesSetDuringTheUploadAreQueuedAfterIt) {
  const CStr attr = Attributes({{"x", "late"}});
  std::atomic<bool> setDuring{false};
  extraHook_ = [&](KestrelDiskAsync::TestPoint point, const char* path) {
    if (point != KestrelDiskAsync::TestPoint::kMidUpload || setDuring.exchange(true)) return;
    Queue().SetAttributes(path, attr, 0);
    EXPECT_EQ(QueuedTexts(), (Texts{"Write /f", "SetAttr /f"}));
  };
  Write("/f", TestBytes(100000));  // read in more than one piece
  EXPECT_EQ(RunQueued(), (Texts{"WriteFile /f", "SetAttributes /f"}));
  EXPECT_TRUE(setDuring.load());
  EXPECT_FALSE(Disk().Calls()[0].hasAttributes);
  EXPECT_EQ(StoredAttributes("/f"), Joined(attr));
}

// A lone empty write waits 5 s for the contents that usually follow; a second write of
// the file meanwhile replaces it.
TEST_F(WriteBackQueueTest, ALoneEmptyWriteWaitsForItsContents) {
  Write("/empty", "");
  EXPECT_EQ(RunQueued(), (Texts{"WriteFile /empty"}));
  const std::vector<int> sleeps = Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), KestrelDiskAsync::kEmptyWriteWaitMs), 1);
  EXPECT_TRUE(IsStored("/empty"));

  std::atomic<bool> written{false};
  Write("/created", "");
  fastSleeper_ = false;
  Queue().SetSleeper([&](int ms) {
    if (ms == KestrelDiskAsync::kEmptyWriteWaitMs && !written.exchange(true)) Write("/created", "contents");
  });
  EXPECT_EQ(RunQueued(), (Texts{"WriteFile /created"}));
  EXPECT_TRUE(written.load());
  EXPECT_EQ(Stored("/created"), "contents");
  EXPECT_TRUE(FilesIn(FailedFolder()).empty());
}

// 45 queued operations, none running: the XML lists 40 and sums the other five; the
// report object holds 41 entries and counts 4 more. An operation that runs is in neither.
TEST_F(WriteBackQueueTest, ReportsListFortyOperationsAndSumTheRest) {
  auto name = [](int i) { return i == 3 ? std::string("/r&<3>") : "/r" + std::to_string(i); };
  int64_t lastFive = 0;
  for (int i = 1; i <= 45; i++) {
    Write(name(i), std::string(size_t(i), 'r'));
    if (i > 40) lastFive += i;
  }
  const std::string xml = Queue().GetOperationReportXML().c_str();
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>"
                      "</activeOperations><queuedOperations><Write><path>/r1</path><size>1</size></Write>",
                      0),
            0u);
  size_t rows = 0;
  for (size_t at = xml.find("<Write><path>"); at != std::string::npos; at = xml.find("<Write><path>", at + 1)) rows++;
  EXPECT_EQ(rows, 40u);
  EXPECT_NE(xml.find("<Write><path>/r&amp;&lt;3></path><size>3</size></Write>"), std::string::npos);
  EXPECT_NE(xml.find("<Write><path>/r40</path><size>40</size></Write>"
                     "<Extra><path>5</path><size>" +
                     std::to_string(lastFive) + "</size></Extra></queuedOperations></operationReport>"),
            std::string::npos);

  std::unique_ptr<OperationReport> report(Queue().GetOperationReport(nullptr));
  EXPECT_EQ(report->Count(), 41);
  EXPECT_EQ(report->extraOperations, 4);
  EXPECT_EQ(report->extraSize, lastFive - 41);
  EXPECT_STREQ(report->First()->path, "/r1");
  EXPECT_EQ(report->First()->opType, int(OperationType::Write));
  EXPECT_EQ(report->First()->maxProgress, 1);
  EXPECT_EQ(report->First()->operationID, 0);

  // A report that comes in full only gains extras.
  OperationReport full;
  for (int i = 0; i < 41; i++) full.AddEntry(OperationType::Read, 7, "/x", 0, 0, 0);
  Queue().GetOperationReport(&full);
  EXPECT_EQ(full.Count(), 41);
  EXPECT_EQ(full.extraOperations, 45);

  // The first write running: it is no longer among the queued ones.
  std::atomic<bool> inUpload{false}, release{false};
  Disk().SetBeforeCall([&](const RecordingDisk::Call& call) {
    if (call.op != "WriteFile" || inUpload) return;
    inUpload = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Hold(false);
  ASSERT_TRUE(Eventually([&] { return inUpload.load(); }));
  const std::string running = Queue().GetOperationReportXML().c_str();
  EXPECT_EQ(running.find("<Write><path>/r1</path>"), std::string::npos);
  EXPECT_NE(running.find("<Extra><path>4</path>"), std::string::npos);
  report.reset(Queue().GetOperationReport(nullptr));
  EXPECT_STREQ(report->First()->path, "/r2");
  EXPECT_EQ(report->extraOperations, 3);
  release = true;
  EXPECT_TRUE(Drained());
}

// ClearQueue drops every waiting operation with its row and copy; the one running
// finishes, and the queue works on afterwards.
TEST_F(WriteBackQueueTest, ClearQueueDropsWaitingOperationsAndTheirCopies) {
  std::atomic<bool> inUpload{false}, release{false};
  Disk().SetBeforeCall([&](const RecordingDisk::Call& call) {
    if (call.path != "/running") return;
    inUpload = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Write("/running", TestBytes(3000));
  Write("/a", "a");
  Queue().CreateDirectory("/d", 0);
  Write("/b", "b");
  Hold(false);
  ASSERT_TRUE(Eventually([&] { return inUpload.load(); }));
  EXPECT_EQ(CopyFiles(), 3);
  Queue().ClearQueue();
  release = true;
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Disk().CallTexts(false), (Texts{"WriteFile /running"}));
  EXPECT_EQ(Stored("/running"), TestBytes(3000));
  EXPECT_EQ(Rows("select count(*) from queuedoperations"), (Texts{"0"}));
  EXPECT_EQ(Rows("select path from cacheentries where type <> 1"), (Texts{"/running"}));
  EXPECT_EQ(CopyFiles(), 1);  // the uploaded one, now the cached copy of /running
  EXPECT_FALSE(IsStored("/a"));
  EXPECT_TRUE(ReportsOf(2).empty());
  EXPECT_TRUE(FilesIn(FailedFolder()).empty());

  Write("/after", "after");
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Stored("/after"), "after");
}

class CountingWatcher : public KestrelDiskAsyncWatcher {
 public:
  void OnConsistencyCheckDone() override { calls++; }
  std::atomic<int> calls{0};
};

// The watcher hears once of every end of a queued consistency check: one that ran, one
// given up (its error reported) and one cancelled, so folder sync never waits for ever.
TEST_F(WriteBackQueueTest, EveryEndOfAConsistencyCheckTellsTheWatcherOnce) {
  CountingWatcher watcher;
  Queue().SetWatcher(&watcher);
  Queue().CheckConsistency(false);
  EXPECT_EQ(RunQueued(), (Texts{"CheckConsistency "}));
  EXPECT_EQ(watcher.calls.load(), 1);

  Disk().Fail("CheckConsistency", KDException(xUnknownEncryptionKey), 1);
  Queue().CheckConsistency(true);
  EXPECT_EQ(RunQueued(), (Texts{"CheckConsistency fix"}));
  EXPECT_EQ(watcher.calls.load(), 2);
  EXPECT_EQ(ReportsOf(2, "Background Operation Failed: ").size(), 1u);

  Disk().Fail("CheckConsistency", KDException(xOperationAborted), 1);
  Queue().CheckConsistency(false);
  EXPECT_EQ(RunQueued(), (Texts{"CheckConsistency "}));
  EXPECT_EQ(watcher.calls.load(), 3);
  Queue().SetWatcher(nullptr);
}

// ArchiveCleanup keeps its day count, -1 included; copies, moves and deletes run in
// their queued order.
TEST_F(WriteBackQueueTest, OtherOperationsRunInQueueOrder) {
  Folder("/o");
  Store("/o/f", "f");
  Queue().ArchiveCleanup(-1);
  Queue().CopyMovePath("/o/f", "/o/g", false, false, false, 0);
  Queue().CopyMovePath("/o/g", "/o/h", false, true, false, 0);
  Queue().DeletePath("/o/f", 0, nullptr);
  Queue().ArchiveCleanup(30);
  EXPECT_EQ(QueuedTexts(),
            (Texts{"ArchiveCleanup -1", "CopyFile /o/g", "MoveFile /o/h", "DeleteFile /o/f", "ArchiveCleanup 30"}));
  EXPECT_EQ(RunQueued(), (Texts{"ArchiveCleanup -1", "CopyPath /o/g <- /o/f", "MovePath /o/h <- /o/g",
                                "DeletePath /o/f", "ArchiveCleanup 30"}));
  EXPECT_EQ(Stored("/o/h"), "f");
  EXPECT_FALSE(IsStored("/o/f"));
  EXPECT_FALSE(IsStored("/o/g"));
}

// A move queued not to replace, behind a queued delete of its target that is given up,
// leaves the target as it was: the moved folder is not merged into it, and stays where
// it was.
TEST_F(WriteBackQueueTest, AMoveBehindAFailedDeleteOfItsTargetReplacesNothing) {
  Folder("/d");
  Store("/d/old", "o");
  Folder("/n");
  Store("/n/new", "n");
  Hold(true);
  Disk().Fail("DeletePath", KD_EXCEPTION(xFileWriteFailed, "refused"), config_->retryCount.value + 1);
  Queue().DeletePath("/d", 0, nullptr);
  Queue().CopyMovePath("/n", "/d", false, true, false, 0);
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Stored("/d/old"), "o");
  EXPECT_FALSE(IsStored("/d/new"));
  EXPECT_EQ(Stored("/n/new"), "n");
}

// A move that names where its source goes back to, given up behind a failed delete of
// its target: the source goes back to that name (or is deleted when none is named), the
// target stays, the failure is reported and thrown to the caller awaiting it. The row
// holds the name in its attributes.
TEST_F(WriteBackQueueTest, AGivenUpMoveOrReturnPutsItsSourceBack) {
  struct Case {
    const char* name;
    const char* origin;  // null: the moved entry goes
  };
  const std::vector<Case> cases = {{"back to its name", "/r/orig"}, {"deleted", nullptr}};
  Folder("/r");
  Folder("/r/d");
  Store("/r/d/old", "o");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder("/r/aside");
    Store("/r/aside/new", "n");
    const size_t failures = ReportsOf(2, "Background Operation Failed: ").size();
    Hold(true);
    Disk().Fail("DeletePath", KD_EXCEPTION(xFileWriteFailed, "refused"), config_->retryCount.value + 1);
    Queue().DeletePath("/r/d", 0, nullptr);
    Queue().MoveOrReturn("/r/aside", "/r/d", c.origin, 0);
    EXPECT_EQ(QueuedTexts(), (Texts{"DeleteDir /r/d", "MoveDir /r/d"}));
    EXPECT_EQ(Rows("select attrset, attributes is not null and length(attributes) > 0 from queuedoperations "
                   "where optype = 15"),
              (Texts{"1|1"}));
    Hold(false);
    EXPECT_EQ(CatchKD([&] { Queue().AwaitLastChange(10000); }).code, xFileExists);
    ASSERT_TRUE(Drained());
    EXPECT_EQ(Stored("/r/d/old"), "o");
    EXPECT_FALSE(IsStored("/r/d/new"));
    EXPECT_FALSE(IsStored("/r/aside/new"));
    if (c.origin) {
      EXPECT_EQ(Stored("/r/orig/new"), "n");
      Disk().DeletePath("/r/orig", 0, nullptr);
    }
    EXPECT_EQ(ReportsOf(2, "Background Operation Failed: ").size(), failures + 2);
  }
  // Refused as it is queued (the target stands in the queue's view): returned at once.
  Folder("/r/aside");
  EXPECT_EQ(CatchKD([&] { Queue().MoveOrReturn("/r/aside", "/r/d", "/r/back", 0); }).code, xFileExists);
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Disk().GetFileInfo("/r/back"));
  EXPECT_FALSE(Disk().GetFileInfo("/r/aside"));
}

// A caller awaits the operation it queued last: carried out, given up (its failure
// thrown), dropped by ClearQueue, or not reached in time; another thread's operations
// are not its own, and a stopping queue lets it go.
TEST_F(WriteBackQueueTest, ACallerAwaitsTheOperationItQueuedLast) {
  Folder("/w");
  Store("/w/f", "f");
  EXPECT_TRUE(Queue().AwaitLastChange(0));  // nothing queued by this thread
  Queue().CopyMovePath("/w/f", "/w/g", false, false, false, 0);
  EXPECT_FALSE(Queue().AwaitLastChange(20));  // held
  Queue().CopyMovePath("/w/f", "/w/h", false, false, false, 0);
  // Queued on another thread: this thread still awaits /w/h.
  std::thread([&] { Queue().DeletePath("/w/f", 0, nullptr); }).join();
  Hold(false);
  EXPECT_TRUE(Queue().AwaitLastChange(10000));
  EXPECT_EQ(Stored("/w/h"), "f");
  EXPECT_TRUE(Queue().AwaitLastChange(0));  // awaited already
  ASSERT_TRUE(Drained());

  Store("/w/k", "k");
  Disk().Fail("MovePath", KD_EXCEPTION(xFileWriteFailed, "refused"), config_->retryCount.value + 1);
  Queue().CopyMovePath("/w/k", "/w/m", false, true, false, 0);
  EXPECT_EQ(CatchKD([&] { Queue().AwaitLastChange(10000); }).code, xFileWriteFailed);
  EXPECT_EQ(Stored("/w/k"), "k");

  Hold(true);
  Queue().CreateDirectory("/w/cleared", 0);
  Queue().ClearQueue();
  Hold(false);
  EXPECT_TRUE(CatchKD([&] { Queue().AwaitLastChange(10000); }).FindCode(xOperationAborted));
  ASSERT_TRUE(Drained());

  Hold(true);
  Queue().CreateDirectory("/w/stopped", 0);
  std::atomic<bool> awaited{false};
  GuardedThread waiter([&] {
    Queue().CreateDirectory("/w/stopped2", 0);
    EXPECT_FALSE(Queue().AwaitLastChange(60000));
    awaited = true;
  });
  EXPECT_TRUE(Eventually([&] { return Queue().QueuedCount() == 2; }));
  Queue().Shutdown();  // lets the waiter go, and returns once it has left
  waiter.join();
  EXPECT_TRUE(awaited.load());
}

// The main path on a format 2.0 disk in memory: calls queued while the thread is held
// show in the queue's view, then run in order and leave what the disk itself reads.
class WriteBackFormat20Test : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    factory_ = [](const BucketConfig&) -> KestrelDiskBase* {
      auto* disk = new AdvMemoryDisk();
      disk->SetRetrySleeper([](int) {});
      return disk;
    };
    StartQueue();
    Hold(true);
  }
  // The disk's own view, its caches emptied first.
  std::string StoredOnDisk(const std::string& path) {
    AnyDisk().ClearDirectoryCache();
    AnyDisk().ClearFileCache();
    if (!AnyDisk().GetFileInfo(path.c_str())) return "<none>";
    StringSink sink;
    AnyDisk().ReadFile(path.c_str(), StringSink::Write, &sink, false, false, 0);
    return sink.data;
  }
};

TEST_F(WriteBackFormat20Test, QueuedOperationsRunInOrder) {
  const CStr attributes = Attributes({{"x", "1"}});
  Queue().CreateDirectory("/o", 0);
  Write("/o/f", "first");
  Queue().SetAttributes("/o/f", attributes, 0);
  Queue().CopyMovePath("/o/f", "/o/g", false, false, false, 0);
  Queue().CopyMovePath("/o/g", "/o/h", false, true, false, 0);
  Write("/o/f", "second");
  Write("/o/gone", "soon deleted");
  Queue().DeletePath("/o/gone", 0, nullptr);
  EXPECT_FALSE(QueuedTexts().empty());
  EXPECT_EQ(Read("/o/f"), "second");
  EXPECT_EQ(StoredOnDisk("/o"), "<none>");

  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(StoredOnDisk("/o/f"), "second");
  EXPECT_EQ(StoredOnDisk("/o/h"), "first");
  EXPECT_EQ(StoredOnDisk("/o/g"), "<none>");
  EXPECT_EQ(StoredOnDisk("/o/gone"), "<none>");
  std::unique_ptr<DirectoryEntry> h = AnyDisk().GetFileInfo("/o/h");
  ASSERT_TRUE(h);
  const char* x = h->GetAttribute("x");
  EXPECT_STREQ(x ? x : "<none>", "1");
}

}  // namespace
