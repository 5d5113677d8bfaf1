// kd-test-labels: threads
// Deleting an online disk of the user's own S3 account: a bucket on s3rver behind the
// fault proxy, which refuses chosen deletions. Pauses are recorded by the task's sleeper,
// or wait on a clock that only the test moves; the network's state is the test's answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/BucketNames.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelLog.h"
#include "service/tasks/DeleteBucketTask.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingEvents.h"

namespace {

// What the task showed each time it asked for the network.
struct Probe {
  bool allowCached;
  bool counting;
  int found;
  int deleted;
  bool operator==(const Probe&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Probe& p) {
  return out << "{" << p.allowCached << "," << p.counting << "," << p.found << "," << p.deleted << "}";
}

std::vector<int> Seconds(int from, int to) {
  std::vector<int> pauses;
  for (int s = from; s <= to; s++) pauses.push_back(s * 1000);
  return pauses;
}

class DeleteBucketTaskTest : public S3rverTest {
 protected:
  static void SetUpTestSuite() { proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port()); }
  static void TearDownTestSuite() { proxy_.reset(); }

  void SetUp() override {
    S3rverTest::SetUp();
    proxy_->Clear();
    bucket_ = NewBucket();
    direct_ = NewS3Request(bucket_);
    for (const char* name : {"a", "b", "stuck"}) PutObject(*direct_, name, std::string("bytes of ") + name);
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    SetApplicationEventsSink(&events_);
    task_ = std::make_unique<DeleteBucketTask>();
    task_->SetOnlineProbe([this](bool allowCached) { return Asked(allowCached); });
  }
  void TearDown() override {
    task_.reset();
    SetApplicationEventsSink(nullptr);
    S3rverTest::TearDown();
  }

  void Start() { task_->Start(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, bucket_.c_str(), nullptr); }
  void RecordPauses() {
    task_->SetSleeper([this](int ms) {
      std::lock_guard<std::mutex> guard(lock_);
      pauses_.push_back(ms);
    });
  }
  void Refuse(const std::string& object) {
    proxy_->Add(R"([{"match": "DELETE /)" + bucket_ + "/" + object +
                R"( ", "fault": "status", "code": 403, "times": -1}])");
  }
  // Requests through the proxy whose request line begins with the text.
  int Requests(const std::string& head) {
    int n = 0;
    for (const std::string& line : proxy_->Requests()) n += line.rfind(head, 0) == 0;
    return n;
  }
  bool Reported(const std::string& text) {
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }
  bool BucketExists() { return NewS3Request("")->BucketExists(bucket_.c_str()); }

  // The online probe: records what the task shows, then answers online_.
  bool Asked(bool allowCached) {
    OperationReport report;
    task_->FillOperationReport(report);
    std::lock_guard<std::mutex> guard(lock_);
    probes_.push_back({allowCached, task_->IsCounting(), task_->ObjectsFound(), task_->ObjectsDeleted()});
    const OperationReportEntry* entry = report.First();
    if (!entry || report.Count() != 1 || entry->opType != OperationType::DeleteBucket ||
        entry->operationID != task_->GetOperationID() || entry->path != std::string(task_->DisplayName().c_str()) ||
        entry->maxProgress != task_->ObjectsFound() || entry->totalProgress != task_->ObjectsDeleted())
      badEntries_++;
    return online_;
  }

  static inline std::unique_ptr<FaultProxy> proxy_;
  std::string bucket_;
  std::unique_ptr<S3Request> direct_;
  RecordingEvents events_;
  std::unique_ptr<DeleteBucketTask> task_;
  std::mutex lock_;
  std::vector<Probe> probes_;  // guarded by lock_
  std::vector<int> pauses_;    // guarded by lock_
  int badEntries_ = 0;         // guarded by lock_
  std::atomic<bool> online_{true};
};

TEST_F(DeleteBucketTaskTest, ThreeObjectsAreCountedThenDeletedOneByOneAndTheBucketGoes) {
  RecordPauses();
  Start();
  task_->Join();

  const std::vector<Probe> expected = {
      {true, true, 0, 0},  {true, true, 1, 0},  {true, true, 2, 0},   // counting
      {true, false, 3, 0}, {true, false, 3, 1}, {true, false, 3, 2},  // deleting
  };
  EXPECT_EQ(probes_, expected);
  EXPECT_EQ(badEntries_, 0) << "each probe saw one DeleteBucket entry: display name, deleted of found";
  EXPECT_EQ(task_->DisplayName(), GetBucketDisplayName(bucket_.c_str(), S3rverPeer::kAccessKey, atAmazonPersonal));
  EXPECT_EQ(task_->ObjectsFound(), 3);
  EXPECT_EQ(task_->ObjectsDeleted(), 3);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(Requests("DELETE /" + bucket_ + " "), 1);
  EXPECT_FALSE(BucketExists());
  EXPECT_TRUE(events_.Reports().empty());

  OperationReport report;
  task_->FillOperationReport(report);
  EXPECT_EQ(report.Count(), 0u) << "an ended task shows nothing";
  EXPECT_EQ(task_->GetTaskType(), kTaskTypeDeleteBucket);
}

TEST_F(DeleteBucketTaskTest, AnObjectRefusedElevenTimesIsSkippedAfter55SecondsOfPausesAndTheBucketStays) {
  Refuse("stuck");
  RecordPauses();
  Start();
  task_->Join();

  EXPECT_EQ(Requests("DELETE /" + bucket_ + "/stuck "), 11);
  ASSERT_EQ(pauses_.size(), 20u);
  const std::vector<int> objectPauses(pauses_.begin(), pauses_.begin() + 10);
  EXPECT_EQ(objectPauses, Seconds(1, 10)) << "55 s in all before the object is skipped";
  int fresh = 0;
  for (const Probe& p : probes_) fresh += !p.allowCached;
  EXPECT_EQ(fresh, 10) << "after each pause the network is probed afresh";
  EXPECT_TRUE(Reported("Error while deleting online disk object: stuck"));
  EXPECT_EQ(task_->ObjectsFound(), 3);
  EXPECT_EQ(task_->ObjectsDeleted(), 2);

  // The bucket still holds the object: its deletion fails 11 times, then the task ends.
  EXPECT_EQ(Requests("DELETE /" + bucket_ + " "), 11);
  EXPECT_EQ(std::vector<int>(pauses_.begin() + 10, pauses_.end()), Seconds(1, 10));
  EXPECT_TRUE(Reported("Error occurred while deleting online disk"));
  EXPECT_TRUE(BucketExists());
}

TEST_F(DeleteBucketTaskTest, AFailingListingEndsTheRunBeforeTheBucketIsTried) {
  proxy_->Add(R"([{"match": "GET /)" + bucket_ + R"(?prefix=", "fault": "status", "code": 403, "times": -1}])");
  RecordPauses();
  Start();
  task_->Join();
  EXPECT_EQ(task_->ObjectsFound(), 0);
  EXPECT_EQ(Requests("DELETE "), 0);
  EXPECT_TRUE(Reported("Error occurred while deleting online disk"));
  EXPECT_FALSE(task_->IsCounting());
  EXPECT_TRUE(BucketExists());
}

// A stop while the task pauses: the pauses wait on a clock that never moves, so only the
// stop can end them.
struct StopCase {
  const char* name;
  bool online;
  int deleteAttempts;  // of the refused object
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class DeleteBucketStopTest : public DeleteBucketTaskTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DeleteBucketStopTest, StopEndsThePauseWithoutWaitingItOutAndTheBucketIsTriedOnce) {
  ManualClock clock;
  online_ = GetParam().online;
  Refuse("stuck");
  Start();
  ASSERT_TRUE(clock.AwaitWaiters(1));

  // The clock stands still: a Stop that waited out the pause would never end (the hang
  // guard then moves the clock so the test can go on).
  std::future<void> stopped = std::async(std::launch::async, [this] { task_->Stop(); });
  const bool prompt =
      Eventually([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.Advance(60000);
  EXPECT_TRUE(prompt) << "Stop waited out the pause";

  EXPECT_EQ(Requests("DELETE /" + bucket_ + "/stuck "), GetParam().deleteAttempts);
  EXPECT_EQ(Requests("DELETE /" + bucket_ + " "), 1) << "the bucket is tried once after the stop";
  EXPECT_TRUE(Reported("Error occurred while deleting online disk"));
  EXPECT_TRUE(BucketExists());
}

INSTANTIATE_TEST_SUITE_P(Pauses, DeleteBucketStopTest,
                         ::testing::Values(StopCase{"PausedAfterARefusedDeletion", true, 1},
                                           StopCase{"WaitingForTheNetworkWhileCounting", false, 0}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
