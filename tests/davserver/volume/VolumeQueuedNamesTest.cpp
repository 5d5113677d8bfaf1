// A name whose DELETE or MOVE away the write-back queue still holds (the storage refusing
// every request meanwhile) is free for the next write at once: PUT, MKCOL, COPY and MOVE
// onto it are answered as on a free name, never as if a folder stood there, and once the
// storage takes requests again the disk stores what the answers said, in their order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "tests/davserver/volume/VolumeFixture.h"

namespace {

class VolumeQueuedNamesTest : public VolumeDiskTest {
 protected:
  void SetUp() override {
    // The queue's retry pauses shortened (never skipped: the thread yields to the proxy).
    writeBackSleeper_ = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5))); };
    VolumeDiskTest::SetUp();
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

struct QueuedNameStep {
  std::string head;
  std::string body;
  int status;
};

struct QueuedNameCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;   // stored before ("/" at the end: a folder)
  std::vector<QueuedNameStep> steps;                        // sent while the storage refuses everything
  std::vector<std::pair<std::string, std::string>> stored;  // path and "-", "/" or contents, once it accepts
};

TEST_F(VolumeQueuedNamesTest, AQueuedDeleteOrMoveFreesTheNameAtOnce) {
  const auto to = [this](const std::string& path) { return "\r\nDestination: http://" + Host() + "/disk" + path; };
  const std::vector<QueuedNameCase> cases = {
      {"PUT after a queued DELETE",
       {{"/q1/b", "old"}},
       {{"DELETE /disk/q1/b HTTP/1.1", "", 204},
        {"GET /disk/q1/b HTTP/1.1", "", 404},
        {"PUT /disk/q1/b HTTP/1.1", "new", 201},
        {"GET /disk/q1/b HTTP/1.1", "", 200}},
       {{"/q1/b", "new"}}},
      {"MKCOL after a queued DELETE",
       {{"/q2/b", "old"}},
       {{"DELETE /disk/q2/b HTTP/1.1", "", 204}, {"MKCOL /disk/q2/b HTTP/1.1", "", 201}},
       {{"/q2/b", "/"}}},
      {"COPY with Overwrite F after a queued DELETE",
       {{"/q3/a", "A"}, {"/q3/b", "old"}},
       {{"DELETE /disk/q3/b HTTP/1.1", "", 204},
        {"COPY /disk/q3/a HTTP/1.1" + to("/q3/b") + "\r\nOverwrite: F", "", 201}},
       {{"/q3/a", "A"}, {"/q3/b", "A"}}},
      {"MOVE after a queued DELETE",
       {{"/q4/a", "A"}, {"/q4/b", "old"}},
       {{"DELETE /disk/q4/b HTTP/1.1", "", 204}, {"MOVE /disk/q4/a HTTP/1.1" + to("/q4/b"), "", 201}},
       {{"/q4/a", "-"}, {"/q4/b", "A"}}},
      {"MOVE with Overwrite F after a queued DELETE",
       {{"/q5/a", "A"}, {"/q5/b", "old"}},
       {{"DELETE /disk/q5/b HTTP/1.1", "", 204},
        {"MOVE /disk/q5/a HTTP/1.1" + to("/q5/b") + "\r\nOverwrite: F", "", 201}},
       {{"/q5/a", "-"}, {"/q5/b", "A"}}},
      {"PUT after a queued MOVE away",
       {{"/q6/b", "old"}},
       {{"MOVE /disk/q6/b HTTP/1.1" + to("/q6/c"), "", 201},
        {"PROPFIND /disk/q6/b HTTP/1.1\r\nDepth: 0", "", 404},
        {"PUT /disk/q6/b HTTP/1.1", "new", 201}},
       {{"/q6/b", "new"}, {"/q6/c", "old"}}},
      {"MKCOL after a queued MOVE away",
       {{"/q7/b", "old"}},
       {{"MOVE /disk/q7/b HTTP/1.1" + to("/q7/c"), "", 201}, {"MKCOL /disk/q7/b HTTP/1.1", "", 201}},
       {{"/q7/b", "/"}, {"/q7/c", "old"}}},
      {"COPY with Overwrite F after a queued MOVE away",
       {{"/q8/a", "A"}, {"/q8/b", "old"}},
       {{"MOVE /disk/q8/b HTTP/1.1" + to("/q8/c"), "", 201},
        {"COPY /disk/q8/a HTTP/1.1" + to("/q8/b") + "\r\nOverwrite: F", "", 201}},
       {{"/q8/a", "A"}, {"/q8/b", "A"}, {"/q8/c", "old"}}},
      {"MOVE after a queued MOVE away",
       {{"/q9/a", "A"}, {"/q9/b", "old"}},
       {{"MOVE /disk/q9/b HTTP/1.1" + to("/q9/c"), "", 201}, {"MOVE /disk/q9/a HTTP/1.1" + to("/q9/b"), "", 201}},
       {{"/q9/a", "-"}, {"/q9/b", "A"}, {"/q9/c", "old"}}},
      {"PUT after a queued DELETE of a folder",
       {{"/q10/d/inner", "I"}},
       {{"DELETE /disk/q10/d HTTP/1.1", "", 204}, {"PUT /disk/q10/d HTTP/1.1", "file now", 201}},
       {{"/q10/d", "file now"}}},
      {"MKCOL after a queued DELETE of a folder",
       {{"/q11/d/inner", "I"}},
       {{"DELETE /disk/q11/d HTTP/1.1", "", 204}, {"MKCOL /disk/q11/d HTTP/1.1", "", 201}},
       {{"/q11/d", "/"}, {"/q11/d/inner", "-"}}},
      {"PUT after a queued MOVE away of a folder",
       {{"/q12/d/inner", "I"}},
       {{"MOVE /disk/q12/d HTTP/1.1" + to("/q12/e"), "", 201}, {"PUT /disk/q12/d HTTP/1.1", "file now", 201}},
       {{"/q12/d", "file now"}, {"/q12/e/inner", "I"}}},
  };
  for (const QueuedNameCase& c : cases)
    for (const auto& [path, data] : c.files) Put(path, data);
  ASSERT_TRUE(Drained());

  // Every request to the storage refused until the end.
  Proxy().Add(R"([{"match": " /", "fault": "status", "code": 503, "times": -1}])");
  for (const QueuedNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QueuedNameStep& step : c.steps) {
      const std::string answer = Send(step.head, step.body);
      EXPECT_EQ(Status(answer), step.status) << step.head << "\n" << answer;
    }
  }
  EXPECT_GT(manager_->WriteBack()->QueuedCount(), 0);
  Proxy().Clear();
  ASSERT_TRUE(Drained());
  for (const QueuedNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, expected] : c.stored) EXPECT_EQ(Stored(path), expected) << path;
    const std::string folder = c.stored.front().first.substr(0, c.stored.front().first.find('/', 1));
    for (const std::string& name : StoredNames(folder)) EXPECT_EQ(name.find(".kd-replacing"), std::string::npos);
  }
}

}  // namespace
