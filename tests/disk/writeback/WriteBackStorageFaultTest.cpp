// The write-back queue over a format 2.0 disk of s3rver behind the fault proxy. A
// transient fault of a server-side copy (a dropped connection, a 5xx, an answer lost
// after the copy landed; on the copy itself or on its entry) is retried as any transient
// fault, and the disk's copies stay server side; only the storage's answer that it
// cannot copy (501) streams the copy and turns server-side copies off for the disk.
// Refusals of a queued write end as their kind says: those that may pass are retried
// until the storage takes the write, the permanent ones end after the retry count with
// the bytes kept under FailedUploads and an error shown, and the queue moves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "disk/base/KestrelDiskBulk.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "net/http/KestrelHosts.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/disk/support/WriteBackTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/OnlineCheckStandin.h"

namespace {

class WriteBackStorageFaultTest : public ProxiedS3rverTest {
 protected:
  void SetUp() override {
    ProxiedS3rverTest::SetUp();
    bucket_ = NewS3rverBucket();
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    UseOnlineCheckHost(check_->BaseURL());
    SetApplicationEventsSink(&events_);
    settings_ = std::make_unique<TestSettings>();
    config_ = &settings_->AddDisk(bucket_);
    config_->retryCount.Set(2);
    manager_ = std::make_unique<BucketManagerStandIn>(DiskFactory(Backend::kFormat20S3, true));
    disk_ = &manager_->Start(*config_);
    queue_.SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    queue_.Start(disk_);
  }
  void TearDown() override {
    queue_.Shutdown();
    manager_.reset();
    SetApplicationEventsSink(nullptr);
    settings_.reset();
    ProxiedS3rverTest::TearDown();
  }

  bool Drained() {
    return Eventually([&] { return queue_.QueuedCount() == 0; });
  }
  void Write(const std::string& path, const std::string& bytes) {
    StringSource source(bytes);
    queue_.WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, false, false, nullptr, nullptr,
                     nullptr, 0, nullptr);
  }
  // The file's bytes as storage holds them ("-": no such file).
  std::string Stored(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = disk_->GetFileInfo(path.c_str());
    if (!entry) return "-";
    StringSink sink;
    disk_->ReadFile(path.c_str(), StringSink::Write, &sink, true, true, 0);
    return sink.data;
  }
  // Requests through the proxy whose request line holds text (since the last clear).
  int RequestsWith(const std::string& text) {
    const std::vector<std::string> requests = proxy_->Requests();
    return int(std::count_if(requests.begin(), requests.end(),
                             [&](const std::string& r) { return r.find(text) != std::string::npos; }));
  }
  std::vector<RecordingEvents::Report> ReportsOf(int type, const std::string& prefix) {
    std::vector<RecordingEvents::Report> found;
    for (const RecordingEvents::Report& r : events_.Reports())
      if (r.type == type && r.message.compare(0, prefix.size(), prefix) == 0) found.push_back(r);
    return found;
  }
  std::string FailedFolder() { return settings_->CacheFolder() + "/FailedUploads/"; }
  KestrelDiskBulk& Bulk() { return static_cast<KestrelDiskBulk&>(*disk_); }

  std::string bucket_;
  RecordingEvents events_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> manager_;
  KestrelDiskBase* disk_ = nullptr;
  KestrelDiskAsync queue_;
};

TEST_F(WriteBackStorageFaultTest, ATransientFaultOfAServerSideCopyIsRetriedAndCopiesStayServerSide) {
  const std::string bytes = TestBytes(150000, 4);
  queue_.CreateDirectory("/c", 0);
  Write("/c/source.bin", bytes);
  ASSERT_TRUE(Drained());
  const std::string copyPut = "PUT /" + bucket_ + "/FILES/";
  struct Case {
    const char* name;
    bool onEntry;       // the fault hits the copy's entry (its pointer), else the copy itself
    std::string fault;  // once
  };
  const std::vector<Case> cases = {
      {"a 503 on the copy", false, R"("fault": "status", "code": 503)"},
      {"the copy's answer cut off part-way", false, R"("fault": "dropdown", "after": 10)"},
      {"the copy landed, its answer lost", false, R"("fault": "land")"},
      {"a 500 on the copy's entry", true, R"("fault": "status", "code": 500)"},
      {"a 503 on the copy's entry", true, R"("fault": "status", "code": 503)"},
      {"a dropped connection on the copy's entry", true, R"("fault": "drop", "after": 0)"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string leaf = "copy" + std::to_string(++serial);
    const std::string match = c.onEntry ? "/file/" + leaf + "/" : copyPut;
    proxy_->Clear();
    proxy_->Add(R"([{"match": ")" + match + R"(", )" + c.fault + "}]");
    queue_.CopyMovePath("/c/source.bin", ("/c/" + leaf).c_str(), false, false, false, 0);
    ASSERT_TRUE(Drained());
    EXPECT_EQ(Stored("/c/" + leaf), bytes);
    EXPECT_TRUE(Bulk().FastCopyEnabled());
    // The fault was met: the request it hit was made again.
    EXPECT_GE(RequestsWith(match), 2);
    EXPECT_TRUE(ReportsOf(kReportError, "").empty());
  }
  EXPECT_TRUE(ReportsOf(kReportWarning, "Fast File Copy failed").empty());

  // The storage answers it cannot copy: streamed, and so are the disk's later copies.
  proxy_->Clear();
  proxy_->Add(R"([{"match": ")" + copyPut + R"(", "fault": "status", "code": 501}])");
  queue_.CopyMovePath("/c/source.bin", "/c/streamed", false, false, false, 0);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Stored("/c/streamed"), bytes);
  EXPECT_FALSE(Bulk().FastCopyEnabled());
  EXPECT_EQ(ReportsOf(kReportWarning, "Fast File Copy failed").size(), 1u);
  EXPECT_TRUE(ReportsOf(kReportError, "").empty());
}

TEST_F(WriteBackStorageFaultTest, ARefusalOfAQueuedWriteEndsAsItsKindSays) {
  struct Case {
    const char* name;
    std::string fault;  // on the entry of the write, "times" times
    int times;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {"501 Not Implemented", R"("fault": "status", "code": 501)", -1, true},
      {"505 HTTP Version Not Supported", R"("fault": "status", "code": 505)", -1, true},
      {"400 Bad Request", R"("fault": "status", "code": 400)", -1, true},
      {"403 Forbidden", R"("fault": "status", "code": 403)", -1, true},
      {"500 Internal Server Error", R"("fault": "status", "code": 500)", 5, false},
      {"503 Service Unavailable", R"("fault": "status", "code": 503)", 5, false},
      {"504 Gateway Timeout", R"("fault": "status", "code": 504)", 5, false},
      {"408 Request Timeout", R"("fault": "status", "code": 408)", 5, false},
      {"429 Too Many Requests", R"("fault": "status", "code": 429)", 5, false},
      {"a dropped connection", R"("fault": "drop", "after": 0)", 5, false},
  };
  const int attempts = config_->retryCount.value + 1;
  queue_.CreateDirectory("/w", 0);
  ASSERT_TRUE(Drained());
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++serial);
    const std::string leaf = "f" + n + ".txt";
    const std::string bytes = "bytes of " + n;
    proxy_->Clear();
    proxy_->Add(R"([{"match": "/file/)" + leaf + R"(/", )" + c.fault + R"(, "times": )" + std::to_string(c.times) +
                "}]");
    const size_t errorsBefore = ReportsOf(kReportError, "Background Operation Failed: ").size();
    const size_t keptBefore = FilesIn(FailedFolder()).size();
    Write("/w/" + leaf, bytes);
    Write("/w/next" + n, "after " + n);  // never waits behind a permanent refusal
    ASSERT_TRUE(Drained());
    const int tries = RequestsWith("/file/" + leaf + "/");
    EXPECT_EQ(Stored("/w/next" + n), "after " + n);
    if (c.permanent) {
      EXPECT_EQ(tries, attempts);
      EXPECT_EQ(Stored("/w/" + leaf), "-");
      EXPECT_EQ(ReportsOf(kReportError, "Background Operation Failed: ").size(), errorsBefore + 1);
      const std::vector<std::string> kept = FilesIn(FailedFolder());
      ASSERT_EQ(kept.size(), keptBefore + 1);
      bool found = false;
      for (const std::string& name : kept)
        if (name.size() > leaf.size() && name.compare(name.size() - leaf.size(), leaf.size(), leaf) == 0) {
          found = true;
          EXPECT_EQ(ReadWholeFile(FailedFolder() + name), bytes);
        }
      EXPECT_TRUE(found);
    } else {
      EXPECT_EQ(tries, c.times + 1);
      EXPECT_EQ(Stored("/w/" + leaf), bytes);
      EXPECT_EQ(ReportsOf(kReportError, "Background Operation Failed: ").size(), errorsBefore);
      EXPECT_EQ(FilesIn(FailedFolder()).size(), keptBefore);
    }
  }
}

}  // namespace
