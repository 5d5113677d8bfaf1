// COPY and MOVE through the write-back queue (the service's default mapping): one table
// of requests with their answer and what the disk stores once the queue has carried them
// out: an existing destination is replaced whole, never merged, also when a file takes
// a folder's place or a folder a file's; a shallow COPY of a folder copies the folder
// alone; a request the disk would refuse is refused before anything is queued. Over a
// refusing disk under the queue: the entry a replace would delete stays when the queue
// gives up a step, or does not get to it in time, and the answer says so; a move-in the
// queue gives up after the answer leaves nothing beside the target.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/davserver/volume/VolumeTestSupport.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/disk/support/WriteBackTestSupport.h"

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
  std::string refused;  // the disk's call that fails every time the queue tries it
  std::vector<std::pair<std::string, std::string>> stored;  // path and "-", "/" or contents
};

TEST_F(VolumeQueuedReplaceTest, TheReplacedEntryStaysWhenTheQueueGivesUpAStep) {
  const std::vector<QueuedReplaceCase> cases = {
      {"COPY of a file over a folder, the new entry not made",
       {{"/r1/a", "A"}, {"/r1/d/old", "O"}},
       "COPY", "/r1/a", "/r1/d", "",
       "CopyPath",
       {{"/r1/a", "A"}, {"/r1/d", "/"}, {"/r1/d/old", "O"}}},
      {"MOVE of a folder over a folder, the new entry not made",
       {{"/r2/src/new", "N"}, {"/r2/dst/stale", "S"}},
       "MOVE", "/r2/src", "/r2/dst", "",
       "MovePath",
       {{"/r2/src/new", "N"}, {"/r2/dst/stale", "S"}, {"/r2/dst/new", "-"}}},
      {"COPY with Depth 0 of a folder over a file, the new folder not made",
       {{"/r3/src/f", "F"}, {"/r3/dst", "D"}},
       "COPY", "/r3/src", "/r3/dst", "Depth: 0\r\n",
       "CreateDirectory",
       {{"/r3/src/f", "F"}, {"/r3/dst", "D"}}},
      {"MOVE of a folder over a folder, the old one not deleted",
       {{"/r4/src/new", "N"}, {"/r4/dst/stale", "S"}},
       "MOVE", "/r4/src", "/r4/dst", "",
       "DeletePath",
       {{"/r4/src/new", "N"}, {"/r4/dst/stale", "S"}, {"/r4/dst/new", "-"}}},
  };
  for (const QueuedReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, data] : c.files) Make(path, data);
    Disk().Fail(c.refused, KD_EXCEPTION(xFileWriteFailed, "refused by the test"), config_->retryCount.value + 1);
    const HttpReply reply = Exchange(port_, c.method, "/disk" + c.source,
                                     "Destination: http://127.0.0.1:" + std::to_string(port_) + "/disk" +
                                         c.destination + "\r\n" + c.headers);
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
       "COPY", "/u1/a", "/u1/d", "",
       "/u1/d",
       {{"/u1/a", "A"}, {"/u1/d", "/"}, {"/u1/d/old", "O"}}},
      {"MOVE of a folder over a folder",
       {{"/u2/src/new", "N"}, {"/u2/dst/stale", "S"}},
       "MOVE", "/u2/src", "/u2/dst", "",
       "/u2/dst",
       {{"/u2/src/new", "N"}, {"/u2/dst/stale", "S"}, {"/u2/dst/new", "-"}}},
      {"MOVE of a file over a folder",
       {{"/u3/f", "F"}, {"/u3/dst/stale", "S"}},
       "MOVE", "/u3/f", "/u3/dst", "",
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

}  // namespace
