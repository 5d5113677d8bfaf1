// kd-test-labels: threads
// Writes and deletes of one object name: uploads of a name one after the other, a delete
// during an upload that returns at once and wins, also when the upload fails after its
// PUT landed; in memory and on s3rver behind the fault proxy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "disk/base/LockingStorageRequest.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"

namespace {

using namespace std::chrono_literals;

// A one-way signal between two threads, waited for with a limit.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    wake_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    return wake_.wait_for(guard, 10s, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool open_ = false;
};

// A body that stops at its first pull until let through.
struct HeldSource {
  std::string data;
  size_t at = 0;
  Gate pulled;
  Gate release;
  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<HeldSource*>(self);
    if (source->at == 0) {
      source->pulled.Open();
      source->release.Wait();
    }
    const size_t n = std::min(size_t(maximum), source->data.size() - source->at);
    std::memcpy(buffer, source->data.data() + source->at, n);
    source->at += n;
    *count = int(n);
    return true;
  }
};

// A delete issued while the name is being written: answers whether it returned while
// the write was still held.
template <class Request>
bool DeleteDuringWrite(Request& storage, const char* name, HeldSource& source, int& writeCode) {
  GuardedThread writer([&] {
    writeCode = ThrownCode([&] {
      storage.WriteFile(name, int64_t(source.data.size()), HeldSource::Read, &source, false, nullptr, nullptr);
    });
  });
  EXPECT_TRUE(source.pulled.Wait());
  auto deleted = std::async(std::launch::async, [&] { storage.DeleteFile(name); });
  const bool returned = deleted.wait_for(10s) == std::future_status::ready;
  source.release.Open();
  writer.join();
  deleted.get();
  return returned;
}

TEST(LockingStorageRequest, ADeleteDuringAnUploadWinsAlsoWhenTheUploadFails) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the write fails after it landed" : "the write succeeds");
    LockingStorageRequest<MemoryStorageRequest> storage;
    storage.Put("doc", "old version");
    if (fails) storage.FailWrites({MemoryStorageRequest::HTTPError(503)}, true);
    HeldSource source;
    source.data = "new version";
    int writeCode = -1;
    EXPECT_TRUE(DeleteDuringWrite(storage, "doc", source, writeCode));
    EXPECT_EQ(writeCode, fails ? xHTTPBadResult : 0);
    EXPECT_FALSE(storage.Has("doc"));
    EXPECT_EQ(storage.NameLocks().InUse(), 0u);
  }
  // Without a delete a landed write that failed stays as it is.
  LockingStorageRequest<MemoryStorageRequest> storage;
  storage.FailWrites({MemoryStorageRequest::HTTPError(503)}, true);
  StringSource body("landed");
  EXPECT_EQ(ThrownCode([&] { storage.WriteFile("doc", 6, StringSource::Read, &body, false, nullptr, nullptr); }),
            xHTTPBadResult);
  EXPECT_EQ(storage.Get("doc").data, "landed");
}

TEST(LockingStorageRequest, UploadsOfOneNameNeverOverlapAndOfDifferentNamesDo) {
  LockingStorageRequest<MemoryStorageRequest> storage;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  storage.OnWriteStart([&](const std::string& name) {
    if (name != "same") return;
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(1ms);
  });
  storage.OnWriteBody([&](const std::string& name) {
    if (name == "same") --inside;
  });
  std::vector<GuardedThread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        StringSource body(TestBytes(1000, t * 100 + i));
        storage.WriteFile("same", 1000, StringSource::Read, &body, false, nullptr, nullptr);
      }
    });
  }
  for (GuardedThread& w : writers) w.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(storage.NameLocks().InUse(), 0u);

  // Two names: each write waits inside until the other one has come in too.
  LockingStorageRequest<MemoryStorageRequest> parallel;
  std::atomic<int> entered{0};
  std::atomic<bool> overlapped{true};
  parallel.OnWriteStart([&](const std::string&) {
    entered++;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (entered.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        overlapped = false;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  GuardedThread a([&] {
    StringSource body("a");
    parallel.WriteFile("a", 1, StringSource::Read, &body, false, nullptr, nullptr);
  });
  GuardedThread b([&] {
    StringSource body("b");
    parallel.WriteFile("b", 1, StringSource::Read, &body, false, nullptr, nullptr);
  });
  a.join();
  b.join();
  EXPECT_TRUE(overlapped.load());
}

// On s3rver, the reply of the PUT cut by the fault proxy after the object was stored.
class LockingOnS3rver : public NetTest {};

TEST_F(LockingOnS3rver, ADeleteDuringAnUploadWhoseReplyIsLostLeavesNoObject) {
  const std::string bucket = NewS3rverBucket();
  FaultProxy proxy(SharedS3rver().Port());
  PointS3At(proxy.Port(), S3rverPeer::kXmlNamespace);
  LockingStorageRequest<S3Request> storage;
  storage.SetCredentials(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey);
  storage.HTTP().SetRetrySleeper([](int) {});
  storage.HTTP().SetAllow100Continue(false);  // the first byte back is the PUT's reply
  storage.SetPauseSleeper([](int) {});
  storage.SetBucket(bucket.c_str(), true);

  // Matched by request line: the PUT's head may reach the proxy after the delete's.
  proxy.Add(R"([{"match": "PUT /", "fault": "land"}])");
  HeldSource source;
  source.data = "uploaded while deleted";
  int writeCode = 0;
  EXPECT_TRUE(DeleteDuringWrite(storage, "doc.txt", source, writeCode));
  EXPECT_NE(writeCode, 0) << proxy.HeadsJSON();
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  EXPECT_FALSE(NewS3Request(bucket)->CheckObjectExists("doc.txt"));
  EXPECT_EQ(storage.NameLocks().InUse(), 0u);
}

}  // namespace
