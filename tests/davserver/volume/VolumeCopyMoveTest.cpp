// kd-test-labels: threads
// COPY and MOVE through the write-back queue (the service's default mapping): one table
// of requests with their answer and what the disk stores once the queue has carried them
// out: an existing destination is replaced whole, never merged, also when a file takes
// a folder's place or a folder a file's; a shallow COPY of a folder copies the folder
// alone; a request the disk would refuse is refused before anything is queued. Over a
// refusing disk under the queue: the entry a replace would delete stays when the queue
// gives up a step, or does not get to it in time, and the answer says so; a move-in the
// queue gives up after the answer leaves nothing beside the target. Between two mapped
// disks, each under its write-back queue: a file or a folder tree copied or moved across
// with its bytes and times, the same answers as on one disk, and a copy that fails part
// way, or that the destination's queue gives up or does not reach in time, leaves the
// source whole and nothing on the other disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "davserver/volume/KDCrossDiskCopy.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/davserver/volume/VolumeTestSupport.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

class VolumeCopyMoveTest : public VolumeDiskTest {
 protected:
  void SetUp() override {
    VolumeDiskTest::SetUp();
    ASSERT_NE(manager_->WriteBack(), nullptr);
    ASSERT_EQ(disk_, static_cast<KestrelDiskAPI*>(manager_->WriteBack()));
  }
  // The names in a stored folder.
  std::vector<std::string> StoredNames(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DirectoryList> list = manager_->Disk()->GetDirectoryListing(folder.c_str(), nullptr);
    for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) names.push_back(e->LeafName());
    return names;
  }
};

struct CopyMoveCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // made before ("/" at the end: a folder)
  std::string head;
  int status;
  std::vector<std::pair<std::string, std::string>> stored;  // path and "-", "/" or contents
};

TEST_F(VolumeCopyMoveTest, EachRequestAnswersWhatTheDiskStoresOnceTheQueueRanIt) {
  const std::string dest = "\r\nDestination: http://" + Host() + "/disk";
  const std::vector<CopyMoveCase> cases = {
      {"COPY of a file to a new name",
       {{"/c1/a", "A"}},
       "COPY /disk/c1/a HTTP/1.1" + dest + "/c1/b",
       201,
       {{"/c1/a", "A"}, {"/c1/b", "A"}}},
      {"COPY of a file over a file",
       {{"/c2/a", "A"}, {"/c2/b", "B"}},
       "COPY /disk/c2/a HTTP/1.1" + dest + "/c2/b",
       204,
       {{"/c2/a", "A"}, {"/c2/b", "A"}}},
      {"COPY of a file over a folder",
       {{"/c3/a", "A"}, {"/c3/d/old", "O"}},
       "COPY /disk/c3/a HTTP/1.1" + dest + "/c3/d\r\nOverwrite: T",
       204,
       {{"/c3/a", "A"}, {"/c3/d", "A"}}},
      {"MOVE of a folder over a file",
       {{"/c4/src/f", "F"}, {"/c4/dst", "D"}},
       "MOVE /disk/c4/src HTTP/1.1" + dest + "/c4/dst",
       204,
       {{"/c4/src", "-"}, {"/c4/dst", "/"}, {"/c4/dst/f", "F"}}},
      {"COPY of a folder over a folder replaces it",
       {{"/c5/src/new", "N"}, {"/c5/dst/stale", "S"}},
       "COPY /disk/c5/src HTTP/1.1" + dest + "/c5/dst",
       204,
       {{"/c5/src/new", "N"}, {"/c5/dst/new", "N"}, {"/c5/dst/stale", "-"}}},
      {"MOVE of a folder over a folder replaces it",
       {{"/c6/src/new", "N"}, {"/c6/dst/stale", "S"}},
       "MOVE /disk/c6/src HTTP/1.1" + dest + "/c6/dst",
       204,
       {{"/c6/src", "-"}, {"/c6/dst/new", "N"}, {"/c6/dst/stale", "-"}}},
      {"COPY with Depth 0 copies the folder alone",
       {{"/c7/src/f", "F"}},
       "COPY /disk/c7/src HTTP/1.1" + dest + "/c7/dst\r\nDepth: 0",
       201,
       {{"/c7/src/f", "F"}, {"/c7/dst", "/"}, {"/c7/dst/f", "-"}}},
      {"COPY with Depth 1 of a folder",
       {{"/c8/src/f", "F"}},
       "COPY /disk/c8/src HTTP/1.1" + dest + "/c8/dst\r\nDepth: 1",
       400,
       {{"/c8/dst", "-"}}},
      {"COPY of a file over a folder, Overwrite F",
       {{"/c9/a", "A"}, {"/c9/d/old", "O"}},
       "COPY /disk/c9/a HTTP/1.1" + dest + "/c9/d\r\nOverwrite: F",
       412,
       {{"/c9/d", "/"}, {"/c9/d/old", "O"}}},
      {"MOVE of a folder into itself",
       {{"/c10/src/f", "F"}},
       "MOVE /disk/c10/src HTTP/1.1" + dest + "/c10/src/in",
       403,
       {{"/c10/src/f", "F"}, {"/c10/src/in", "-"}}},
  };
  for (const CopyMoveCase& c : cases) {
    for (const auto& [path, data] : c.files) Put(path, data);
  }
  ASSERT_TRUE(Drained());
  for (const CopyMoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Send(c.head);
    EXPECT_EQ(Status(answer), c.status) << answer;
  }
  ASSERT_TRUE(Drained());
  for (const CopyMoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, expected] : c.stored) EXPECT_EQ(Stored(path), expected) << path;
    // Nothing is left beside the destination.
    const std::string folder = c.stored.front().first.substr(0, c.stored.front().first.find('/', 1));
    for (const std::string& name : StoredNames(folder)) EXPECT_EQ(name.find(".kd-replacing"), std::string::npos);
  }
}

// The queue itself refuses what its disk would refuse later: a file over a folder and a
// folder over a file, whatever the overwrite flag says.
TEST_F(VolumeCopyMoveTest, TheQueueRefusesAKindChangeUpFront) {
  Put("/k/file", "F");
  Put("/k/folder/inner", "I");
  ASSERT_TRUE(Drained());
  for (const bool move : {false, true}) {
    EXPECT_THROW(Disk().CopyMovePath("/k/file", "/k/folder", true, move, false, 0), KDException);
    EXPECT_THROW(Disk().CopyMovePath("/k/folder", "/k/file", true, move, false, 0), KDException);
  }
  EXPECT_EQ(manager_->WriteBack()->QueuedCount(), 0);
  EXPECT_EQ(Stored("/k/file"), "F");
  EXPECT_EQ(Stored("/k/folder/inner"), "I");
}

// The volume over the write-back queue of a recording disk in memory, whose calls a test
// makes fail.
class VolumeQueuedReplaceTest : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    StartQueue();
    server_ = std::make_unique<KDServer>(50);
    server_->SetOnlineCheck([] { return true; });
    server_->AddListenSocket("127.0.0.1", 0);
    server_->AddDiskMapping(&Queue(), "/disk", false);
    server_->Start();
    port_ = server_->ListenPort(0);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    WriteBackTest::TearDown();
  }
  // Straight into the disk: the folders of the path (a "/" at its end: a folder), then the file.
  void Make(const std::string& path, const std::string& data) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      Disk().CreateDirectory(path.substr(0, slash).c_str(), 0);
    if (path.back() != '/') Store(path, data);
    Disk().ClearCalls();
  }
  // "-" absent, "/" a folder, else a file's contents, as the disk stores it.
  std::string Holds(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    if (!entry) return "-";
    if (entry->isDirectory) return "/";
    StringSink sink;
    Disk().ReadFile(path.c_str(), StringSink::Write, &sink, true, true, 0);
    return sink.data;
  }
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DirectoryList> list = Disk().GetDirectoryListing(folder.c_str(), nullptr);
    for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) names.push_back(e->LeafName());
    return names;
  }

  std::unique_ptr<KDServer> server_;
  int port_ = 0;
};

struct QueuedReplaceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // made before ("/" at the end: a folder)
  std::string method, source, destination, headers;
  std::string refused;                                      // the disk's call that fails every time the queue tries it
  std::vector<std::pair<std::string, std::string>> stored;  // path and "-", "/" or contents
};

TEST_F(VolumeQueuedReplaceTest, TheReplacedEntryStaysWhenTheQueueGivesUpAStep) {
  const std::vector<QueuedReplaceCase> cases = {
      {"COPY of a file over a folder, the new entry not made",
       {{"/r1/a", "A"}, {"/r1/d/old", "O"}},
       "COPY",
       "/r1/a",
       "/r1/d",
       "",
       "CopyPath",
       {{"/r1/a", "A"}, {"/r1/d", "/"}, {"/r1/d/old", "O"}}},
      {"MOVE of a folder over a folder, the new entry not made",
       {{"/r2/src/new", "N"}, {"/r2/dst/stale", "S"}},
       "MOVE",
       "/r2/src",
       "/r2/dst",
       "",
       "MovePath",
       {{"/r2/src/new", "N"}, {"/r2/dst/stale", "S"}, {"/r2/dst/new", "-"}}},
      {"COPY with Depth 0 of a folder over a file, the new folder not made",
       {{"/r3/src/f", "F"}, {"/r3/dst", "D"}},
       "COPY",
       "/r3/src",
       "/r3/dst",
       "Depth: 0\r\n",
       "CreateDirectory",
       {{"/r3/src/f", "F"}, {"/r3/dst", "D"}}},
      {"MOVE of a folder over a folder, the old one not deleted",
       {{"/r4/src/new", "N"}, {"/r4/dst/stale", "S"}},
       "MOVE",
       "/r4/src",
       "/r4/dst",
       "",
       "DeletePath",
       {{"/r4/src/new", "N"}, {"/r4/dst/stale", "S"}, {"/r4/dst/new", "-"}}},
  };
  for (const QueuedReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, data] : c.files) Make(path, data);
    Disk().Fail(c.refused, KD_EXCEPTION(xFileWriteFailed, "refused by the test"), config_->retryCount.value + 1);
    const HttpReply reply = Exchange(
        port_, c.method, "/disk" + c.source,
        "Destination: http://127.0.0.1:" + std::to_string(port_) + "/disk" + c.destination + "\r\n" + c.headers);
    EXPECT_GE(reply.status, 500) << reply.head;
    ASSERT_TRUE(Drained());
    Disk().ClearScript();
    for (const auto& [path, expected] : c.stored) EXPECT_EQ(Holds(path), expected) << path;
    const std::string folder = c.source.substr(0, c.source.find('/', 1));
    for (const std::string& name : Names(folder)) EXPECT_EQ(name.find(".kd-replacing"), std::string::npos);
  }
}

// A queue that does not get to the new entry in time: 503, and once it runs, the new
// entry is undone and both sides stand as before.
TEST_F(VolumeQueuedReplaceTest, AReplaceTheQueueDoesNotReachInTimeChangesNothing) {
  server_->SetQueuedStepWait(100);
  Make("/t/a", "A");
  Make("/t/d/old", "O");
  Make("/t/src/f", "F");
  Hold(true);
  const std::string to = "Destination: http://127.0.0.1:" + std::to_string(port_) + "/disk/t/d\r\n";
  const HttpReply copy = Exchange(port_, "COPY", "/disk/t/a", to);
  EXPECT_EQ(copy.status, 503) << copy.head;
  EXPECT_FALSE(copy.Header("Retry-After").empty());
  const HttpReply move = Exchange(port_, "MOVE", "/disk/t/src", to);
  EXPECT_EQ(move.status, 503) << move.head;
  Hold(false);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Holds("/t/a"), "A");
  EXPECT_EQ(Holds("/t/d/old"), "O");
  EXPECT_EQ(Holds("/t/src/f"), "F");
  for (const std::string& name : Names("/t")) EXPECT_EQ(name.find(".kd-replacing"), std::string::npos);
  // With time enough, the same replace goes through.
  server_->SetQueuedStepWait(KDServer::kQueuedStepWaitMs);
  EXPECT_EQ(Exchange(port_, "COPY", "/disk/t/a", to).status, 204);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Holds("/t/d"), "A");
}

// The queue gives up the delete of the replaced entry only after the request was answered
// (202), so the new entry's move-in behind it is refused then too: the new entry goes
// back to the moved source, or away for a copy, and nothing stays beside the target.
TEST_F(VolumeQueuedReplaceTest, AMoveInRefusedAfterTheAnswerLeavesNothingBeside) {
  const std::vector<QueuedReplaceCase> cases = {
      {"COPY of a file over a folder",
       {{"/u1/a", "A"}, {"/u1/d/old", "O"}},
       "COPY",
       "/u1/a",
       "/u1/d",
       "",
       "/u1/d",
       {{"/u1/a", "A"}, {"/u1/d", "/"}, {"/u1/d/old", "O"}}},
      {"MOVE of a folder over a folder",
       {{"/u2/src/new", "N"}, {"/u2/dst/stale", "S"}},
       "MOVE",
       "/u2/src",
       "/u2/dst",
       "",
       "/u2/dst",
       {{"/u2/src/new", "N"}, {"/u2/dst/stale", "S"}, {"/u2/dst/new", "-"}}},
      {"MOVE of a file over a folder",
       {{"/u3/f", "F"}, {"/u3/dst/stale", "S"}},
       "MOVE",
       "/u3/f",
       "/u3/dst",
       "",
       "/u3/dst",
       {{"/u3/f", "F"}, {"/u3/dst/stale", "S"}}},
  };
  for (const QueuedReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, data] : c.files) Make(path, data);
    // The delete of the target (c.refused names it) is refused, the first time only once
    // the answer is in.
    std::promise<void> answered;
    std::shared_future<void> answer = answered.get_future().share();
    struct Release {
      std::promise<void>& promise;
      bool done = false;
      void operator()() {
        if (!done) promise.set_value();
        done = true;
      }
      ~Release() { (*this)(); }
    } release{answered};
    const size_t failuresBefore = ReportsOf(2, "Background Operation Failed: Move").size();
    Disk().SetBeforeCall([answer, target = c.refused](const RecordingDisk::Call& call) {
      if (call.op != "DeletePath" || call.path != target) return;
      answer.wait();
      throw KD_EXCEPTION(xFileWriteFailed, "refused by the test");
    });
    const std::string to =
        "Destination: http://127.0.0.1:" + std::to_string(port_) + "/disk" + c.destination + "\r\n" + c.headers;
    // A queue too slow to make the new entry in time answers 503 and undoes it: asked
    // again with more time.
    HttpReply reply;
    for (int wait = 250;; wait *= 4) {
      server_->SetQueuedStepWait(wait);
      reply = Exchange(port_, c.method, "/disk" + c.source, to);
      if (reply.status != 503 || wait > KDServer::kQueuedStepWaitMs) break;
      ASSERT_TRUE(Drained());
    }
    EXPECT_EQ(reply.status, 202) << reply.head;
    release();
    ASSERT_TRUE(Drained());
    Disk().SetBeforeCall({});
    for (const auto& [path, expected] : c.stored) EXPECT_EQ(Holds(path), expected) << path;
    const std::string folder = c.source.substr(0, c.source.find('/', 1));
    for (const std::string& name : Names(folder)) EXPECT_EQ(name.find(".kd-replacing"), std::string::npos);
    // The failure is still reported.
    EXPECT_EQ(ReportsOf(2, "Background Operation Failed: Move").size(), failuresBefore + 1);
  }
}

// Two disks in memory, each under its write-back queue: "/a" (the fixture's queue) and
// "/b" (a second disk of the same settings with a queue of its own).
class VolumeCrossDiskTest : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    StartQueue();
    otherConfig_ = &settings_->AddDisk("second-disk");
    other_ = std::make_unique<BucketManagerStandIn>(NewRecordingDisk);
    other_->Start(*otherConfig_);
    Other().SetOnlineCheck(&online_);
    otherQueue_ = std::make_unique<KestrelDiskAsync>();
    otherQueue_->SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    KestrelDiskAsync* queue = otherQueue_.get();
    otherQueue_->SetTestHook([this, queue](KestrelDiskAsync::TestPoint point, const char*) {
      if (point != KestrelDiskAsync::TestPoint::kTaking) return;
      while (otherHeld_.load() && !queue->StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    otherQueue_->Start(&Other());
    server_ = std::make_unique<KDServer>(50);
    server_->SetOnlineCheck([] { return true; });
    server_->AddListenSocket("127.0.0.1", 0);
    server_->AddDiskMapping(&Queue(), "/a", false);
    server_->AddDiskMapping(otherQueue_.get(), "/b", false);
    server_->Start();
    port_ = server_->ListenPort(0);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    otherHeld_.store(false);
    if (otherQueue_) otherQueue_->Shutdown();
    otherQueue_.reset();
    other_.reset();
    WriteBackTest::TearDown();
  }

  RecordingDisk& Other() { return static_cast<RecordingDisk&>(*other_->Disk()); }
  // The disk of "/a" or "/b" below its queue.
  RecordingDisk& On(char mapping) { return mapping == 'a' ? Disk() : Other(); }
  // Straight into the disk of "/a" or "/b" ("a/x/f"): the folders of the path (a "/" at
  // its end: a folder), then the file, with "mtime" from the table's time.
  void Make(const std::string& where, const std::string& data) {
    RecordingDisk& disk = On(where[0]);
    const std::string path = where.substr(1);
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      disk.CreateDirectory(path.substr(0, slash).c_str(), 0);
    if (path.back() != '/') {
      const CStr attributes = Attributes({{"mtime", std::to_string(kSourceTime)}});
      StringSource source(data);
      disk.WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, &attributes,
                     nullptr, nullptr, 0, nullptr);
    }
    disk.ClearCalls();
  }
  // "-" absent, "/" a folder, else a file's contents, as the disk of "/a" or "/b" stores it.
  std::string Holds(const std::string& where) {
    RecordingDisk& disk = On(where[0]);
    const std::string path = where.substr(1);
    std::unique_ptr<DirectoryEntry> entry = disk.GetFileInfo(path.c_str());
    if (!entry) return "-";
    if (entry->isDirectory) return "/";
    StringSink sink;
    disk.ReadFile(path.c_str(), StringSink::Write, &sink, true, true, 0);
    return sink.data;
  }
  // The names in a folder of "/a" or "/b" ("b/x").
  std::vector<std::string> NamesIn(const std::string& where) {
    std::vector<std::string> names;
    std::unique_ptr<DirectoryList> list = On(where[0]).GetDirectoryListing(where.substr(1).c_str(), nullptr);
    for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) names.push_back(e->LeafName());
    return names;
  }
  bool BothDrained() {
    return Eventually([&] { return Queue().QueuedCount() == 0 && otherQueue_->QueuedCount() == 0; });
  }
  HttpReply Request(const std::string& method, const std::string& source, const std::string& destination,
                    const std::string& headers = "") {
    return Exchange(port_, method, source,
                    "Destination: http://127.0.0.1:" + std::to_string(port_) + destination + "\r\n" + headers);
  }

  static constexpr int64_t kSourceTime = 1600000000;
  BucketConfig* otherConfig_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> other_;
  std::unique_ptr<KestrelDiskAsync> otherQueue_;
  std::atomic<bool> otherHeld_{false};
  std::unique_ptr<KDServer> server_;
  int port_ = 0;
};

struct CrossCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // "a/..." or "b/..." made before
  std::string method, source, destination, headers;
  int status;
  std::vector<std::pair<std::string, std::string>> stored;  // "a/..." or "b/...": "-", "/" or contents
};

TEST_F(VolumeCrossDiskTest, ACopyOrMoveToTheOtherDiskIsMadeThere) {
  const std::string big = TestBytes(size_t(CrossDiskCopy::kBufferedBytes) * 3 + 12345);
  const std::vector<CrossCase> cases = {
      {"COPY of a file", {{"a/x1/f", "F"}}, "COPY", "/a/x1/f", "/b/f1", "", 201, {{"a/x1/f", "F"}, {"b/f1", "F"}}},
      {"MOVE of a file", {{"a/x2/f", "F"}}, "MOVE", "/a/x2/f", "/b/f2", "", 201, {{"a/x2/f", "-"}, {"b/f2", "F"}}},
      {"COPY of a file larger than the copy's buffer",
       {{"a/x3/big", big}},
       "COPY",
       "/a/x3/big",
       "/b/big",
       "",
       201,
       {{"a/x3/big", big}, {"b/big", big}}},
      {"COPY of a folder tree",
       {{"b/t4/src/one", "1"}, {"b/t4/src/sub/two", "2"}, {"b/t4/src/empty/", ""}},
       "COPY",
       "/b/t4/src",
       "/a/t4",
       "",
       201,
       {{"b/t4/src/one", "1"}, {"a/t4/one", "1"}, {"a/t4/sub/two", "2"}, {"a/t4/empty", "/"}}},
      {"MOVE of a folder tree",
       {{"a/t5/src/one", "1"}, {"a/t5/src/sub/two", "2"}},
       "MOVE",
       "/a/t5/src",
       "/b/t5",
       "",
       201,
       {{"a/t5/src", "-"}, {"b/t5/one", "1"}, {"b/t5/sub/two", "2"}}},
      {"COPY of a folder with Depth 0",
       {{"a/t6/src/one", "1"}},
       "COPY",
       "/a/t6/src",
       "/b/t6",
       "Depth: 0\r\n",
       201,
       {{"a/t6/src/one", "1"}, {"b/t6", "/"}, {"b/t6/one", "-"}}},
      {"MOVE of a folder with Depth 0",
       {{"a/t7/src/one", "1"}},
       "MOVE",
       "/a/t7/src",
       "/b/t7",
       "Depth: 0\r\n",
       400,
       {{"a/t7/src/one", "1"}, {"b/t7", "-"}}},
      {"COPY of a file over a file",
       {{"a/x8/f", "new"}, {"b/x8/f", "old"}},
       "COPY",
       "/a/x8/f",
       "/b/x8/f",
       "",
       204,
       {{"a/x8/f", "new"}, {"b/x8/f", "new"}}},
      {"MOVE of a folder over a folder replaces it whole",
       {{"a/t9/src/new", "N"}, {"b/t9/dst/stale", "S"}},
       "MOVE",
       "/a/t9/src",
       "/b/t9/dst",
       "",
       204,
       {{"a/t9/src", "-"}, {"b/t9/dst/new", "N"}, {"b/t9/dst/stale", "-"}}},
      {"MOVE of a file over a folder, Overwrite F",
       {{"a/x10/f", "F"}, {"b/x10/d/old", "O"}},
       "MOVE",
       "/a/x10/f",
       "/b/x10/d",
       "Overwrite: F\r\n",
       412,
       {{"a/x10/f", "F"}, {"b/x10/d/old", "O"}}},
      {"COPY into a missing folder", {{"a/x11/f", "F"}}, "COPY", "/a/x11/f", "/b/none/f", "", 409, {{"b/none", "-"}}},
      {"MOVE of a disk's root", {}, "MOVE", "/a", "/b/root", "", 403, {{"b/root", "-"}}},
      {"COPY onto the other disk's root", {{"a/x13/f", "F"}}, "COPY", "/a/x13/f", "/b/", "", 403, {{"a/x13/f", "F"}}},
      {"MOVE of a missing source", {}, "MOVE", "/a/none", "/b/x14", "", 404, {{"b/x14", "-"}}},
  };
  for (const CrossCase& c : cases)
    for (const auto& [path, data] : c.files) Make(path, data);
  for (const CrossCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = Request(c.method, c.source, c.destination, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
  }
  ASSERT_TRUE(BothDrained());
  for (const CrossCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, expected] : c.stored) EXPECT_EQ(Holds(path), expected) << path;
  }
  // The copies keep the sources' times; nothing is left beside a replaced target.
  for (const std::string path : {"/f1", "/t5/sub/two", "/x8/f"}) {
    std::unique_ptr<DirectoryEntry> copy = Other().GetFileInfo(path.c_str());
    ASSERT_NE(copy, nullptr) << path;
    EXPECT_EQ(copy->GetMTime(0), kSourceTime) << path;
  }
  for (const std::string& name : NamesIn("b/t9")) EXPECT_EQ(name.find(".kd-replacing"), std::string::npos);
}

// What a disk would refuse is refused before anything is made: a destination disk that
// may only be read answers as a request of its own would, and so does a move off such a
// disk; the lock of a destination on the other disk wants its token.
TEST_F(VolumeCrossDiskTest, TheDestinationDisksRulesHold) {
  Make("a/r/f", "F");
  Make("b/r/keep", "K");
  otherConfig_->bucketAccess.Set(kDiskAccessRead);
  for (const std::string method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    const HttpReply reply = Request(method, "/a/r/f", "/b/r/f");
    EXPECT_EQ(reply.status, 500) << reply.head;
    EXPECT_NE(reply.body.find("xAccessDenied"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body, Exchange(port_, "PUT", "/b/r/put", "", "x").body);
  }
  const HttpReply off = Request("MOVE", "/b/r/keep", "/a/r/keep");
  EXPECT_EQ(off.status, 500) << off.head;
  otherConfig_->bucketAccess.Set(kDiskAccessRead | kDiskAccessWrite);
  ASSERT_TRUE(BothDrained());
  EXPECT_EQ(Holds("a/r/f"), "F");
  EXPECT_EQ(NamesIn("b/r"), std::vector<std::string>{"keep"});
  EXPECT_EQ(Holds("a/r/keep"), "-");

  // A lock on the destination's folder of the other disk.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  const HttpReply locked = Exchange(port_, "LOCK", "/b/r", "Depth: infinity\r\nTimeout: Second-600\r\n", body);
  ASSERT_EQ(locked.status, 200) << locked.head;
  const std::string token = locked.Header("Lock-Token");
  const HttpReply refused = Request("COPY", "/a/r/f", "/b/r/f");
  EXPECT_EQ(refused.status, 423) << refused.head;
  EXPECT_NE(refused.body.find("<a:href>/b/r</a:href>"), std::string::npos) << refused.body;
  // The token is the destination's: tagged with the locked folder.
  const HttpReply allowed = Request("COPY", "/a/r/f", "/b/r/f", "If: </b/r> (" + token + ")\r\n");
  EXPECT_EQ(allowed.status, 201) << allowed.head << allowed.body;
  ASSERT_TRUE(BothDrained());
  EXPECT_EQ(Holds("b/r/f"), "F");
}

struct CrossFailureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // "a/..." or "b/..." made before
  std::string method, source, destination;
  char failingDisk;     // whose disk (below its queue) refuses
  std::string refused;  // the call it refuses
  int times;            // how often (more than the queue's retries: given up)
  int status;
  std::vector<std::pair<std::string, std::string>> stored;
};

TEST_F(VolumeCrossDiskTest, ACopyThatFailsPartWayLeavesTheSourceWholeAndNothingOnTheOtherDisk) {
  // More refusals than either queue's retries: the operation is given up.
  ASSERT_EQ(config_->retryCount.value, otherConfig_->retryCount.value);
  const int givenUp = config_->retryCount.value + 1;
  const std::vector<CrossFailureCase> cases = {
      {"MOVE of a tree whose second file cannot be read",
       {{"a/p1/src/one", "1"}, {"a/p1/src/two", "2"}},
       "MOVE",
       "/a/p1/src",
       "/b/p1",
       'a',
       "ReadFile",
       1,
       500,
       {{"a/p1/src/one", "1"}, {"a/p1/src/two", "2"}, {"b/p1", "-"}}},
      {"MOVE of a tree whose file the other disk's queue gives up",
       {{"a/p2/src/one", "1"}, {"a/p2/src/two", "2"}},
       "MOVE",
       "/a/p2/src",
       "/b/p2",
       'b',
       "WriteFile",
       givenUp,
       500,
       {{"a/p2/src/one", "1"}, {"a/p2/src/two", "2"}, {"b/p2", "-"}}},
      {"MOVE of a file the other disk's queue gives up",
       {{"b/p3/f", "F"}},
       "MOVE",
       "/b/p3/f",
       "/a/p3",
       'a',
       "WriteFile",
       givenUp,
       500,
       {{"b/p3/f", "F"}, {"a/p3", "-"}}},
      {"COPY of a tree over a folder, a file given up",
       {{"a/p4/src/one", "1"}, {"b/p4/dst/old", "O"}},
       "COPY",
       "/a/p4/src",
       "/b/p4/dst",
       'b',
       "WriteFile",
       givenUp,
       500,
       {{"a/p4/src/one", "1"}, {"b/p4/dst/old", "O"}, {"b/p4/dst/one", "-"}}},
      {"COPY of a tree whose file cannot be read",
       {{"b/p5/src/one", "1"}},
       "COPY",
       "/b/p5/src",
       "/a/p5",
       'b',
       "ReadFile",
       1,
       500,
       {{"b/p5/src/one", "1"}, {"a/p5", "-"}}},
  };
  for (const CrossFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, data] : c.files) Make(path, data);
    // The first file of a tree goes through; the refusals begin with the next.
    const bool afterFirst = c.refused == "ReadFile" && c.files.size() > 1;
    RecordingDisk& failing = On(c.failingDisk);
    if (afterFirst) {
      failing.SetBeforeCall([](const RecordingDisk::Call& call) {
        if (call.op == "ReadFile" && call.path.find("/two") != std::string::npos)
          throw KD_EXCEPTION(xFileReadFailed, "refused by the test");
      });
    } else {
      failing.Fail(c.refused, KD_EXCEPTION(xFileWriteFailed, "refused by the test"), c.times);
    }
    const HttpReply reply = Request(c.method, c.source, c.destination);
    EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
    ASSERT_TRUE(BothDrained());
    failing.SetBeforeCall({});
    failing.ClearScript();
    for (const auto& [path, expected] : c.stored) EXPECT_EQ(Holds(path), expected) << path;
    const std::string where = c.destination.substr(1);
    for (const std::string& name : NamesIn(where.substr(0, where.rfind('/'))))
      EXPECT_EQ(name.find(".kd-replacing"), std::string::npos) << name;
  }
}

// A destination queue that does not carry out the copy in time: the move answers 503,
// and once the queue runs, the copy is undone and the source stands as before.
TEST_F(VolumeCrossDiskTest, AMoveTheOtherQueueDoesNotReachInTimeChangesNothing) {
  Make("a/q/f", "F");
  Make("a/q/src/one", "1");
  server_->SetQueuedStepWait(100);
  otherHeld_.store(true);
  const HttpReply file = Request("MOVE", "/a/q/f", "/b/f");
  EXPECT_EQ(file.status, 503) << file.head;
  EXPECT_FALSE(file.Header("Retry-After").empty());
  const HttpReply tree = Request("MOVE", "/a/q/src", "/b/src");
  EXPECT_EQ(tree.status, 503) << tree.head;
  otherHeld_.store(false);
  ASSERT_TRUE(BothDrained());
  EXPECT_EQ(Holds("a/q/f"), "F");
  EXPECT_EQ(Holds("a/q/src/one"), "1");
  EXPECT_TRUE(NamesIn("b").empty());
  // With time enough, the same move goes through.
  server_->SetQueuedStepWait(KDServer::kQueuedStepWaitMs);
  EXPECT_EQ(Request("MOVE", "/a/q/src", "/b/src").status, 201);
  ASSERT_TRUE(BothDrained());
  EXPECT_EQ(Holds("a/q/src"), "-");
  EXPECT_EQ(Holds("b/src/one"), "1");
}

// The other disk's mapping is removed while a move onto it waits for that disk's queue:
// the move ends with 503 at its next step instead of going on writing to a disk its owner
// is about to delete; what it made is removed, and the source stays whole.
TEST_F(VolumeCrossDiskTest, AMoveEndsWhenTheOtherDiskIsBeingRemoved) {
  Make("a/g/src/one", "1");
  Make("a/g/src/two", "2");
  Make("a/g/src/three", "3");
  otherHeld_.store(true);
  HttpReply reply;
  GuardedThread mover([&] { reply = Request("MOVE", "/a/g/src", "/b/g"); });
  // The move waits for the other queue to make its folder.
  const bool queued = Eventually([&] { return otherQueue_->QueuedCount() > 0; });
  GuardedThread remover([&] { server_->RemoveDiskMapping(otherQueue_.get()); });
  const bool removing = Eventually([&] { return server_->RemovalsInProgress() == 1; });
  otherHeld_.store(false);
  mover.join();
  remover.join();
  ASSERT_TRUE(queued && removing);
  EXPECT_EQ(reply.status, 503) << reply.head;
  EXPECT_EQ(reply.body, "The online disk is being removed");
  ASSERT_TRUE(BothDrained());
  for (const auto& [path, data] : {std::pair{"a/g/src/one", "1"}, {"a/g/src/two", "2"}, {"a/g/src/three", "3"}})
    EXPECT_EQ(Holds(path), data) << path;
  EXPECT_EQ(Holds("b/g"), "-");
  EXPECT_EQ(Other().Count("WriteFile"), 0);
}

// A source file that does not hold the size it was listed with (it changed between the
// listing and the read) fails the copy, shorter or longer, and nothing is stored.
TEST_F(VolumeCrossDiskTest, ASourceOfAnotherSizeThanListedFailsTheCopy) {
  Make("a/s/f", "hello");
  for (const int64_t listed : {3, 7}) {
    SCOPED_TRACE(listed);
    DirectoryEntry entry("/s/f", false, listed, kSourceTime, 0);
    CrossDiskCopy copy(Disk(), Other(), -1);
    try {
      copy.Make(entry, "/f", false);
      ADD_FAILURE() << "copied";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xFileReadFailed) << e.errorDetails.c_str();
    }
    EXPECT_EQ(Holds("b/f"), "-");
  }
  // Listed as it is, it is copied.
  DirectoryEntry entry("/s/f", false, 5, kSourceTime, 0);
  CrossDiskCopy(Disk(), Other(), -1).Make(entry, "/f", false);
  EXPECT_EQ(Holds("b/f"), "hello");
}

}  // namespace
