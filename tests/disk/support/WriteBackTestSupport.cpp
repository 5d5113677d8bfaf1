/*
 * Runs a write-back queue over a recording disk and shows what reached the bucket, the cache
 * folders and the database. StartQueue keeps an existing disk but makes a new queue, so a test can
 * stop one queue and start another on the same disk. Write and Read go through the queue, while
 * Store and Stored bypass it. Tests steer the queue by holding it, shortening its sleeps and
 * adding hooks.
 */
#include "tests/disk/support/WriteBackTestSupport.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "tests/disk/support/CacheTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/OnlineCheckStandin.h"

void WriteBackTest::SetUpTestSuite() { check_ = std::make_unique<OnlineCheckStandin>(); }

void WriteBackTest::TearDownTestSuite() { check_.reset(); }

void WriteBackTest::SetUp() {
  NetTest::SetUp();
  check_->Use();
  SetApplicationEventsSink(&events_);
  settings_ = std::make_unique<TestSettings>();
  config_ = &settings_->AddDisk("queued-disk");
}

void WriteBackTest::TearDown() {
  // The queue and disk go first, since they may still use the event sink, the online check and the
  // settings released below.
  StopAll();
  SetApplicationEventsSink(nullptr);
  online_.Stop();
  settings_.reset();
  NetTest::TearDown();
}

KestrelDiskBase* WriteBackTest::NewRecordingDisk(const BucketConfig&) {
  auto* disk = new RecordingDisk();
  disk->SetRetrySleeper([](int) {});
  return disk;
}

KestrelDiskAsync& WriteBackTest::StartQueue() {
  // Skipped when a queue is restarted; the disk and its recorded calls carry over.
  if (!manager_) {
    manager_ = std::make_unique<BucketManagerStandIn>(factory_ ? factory_ : NewRecordingDisk);
    manager_->Start(*config_);
    AnyDisk().SetOnlineCheck(&online_);
  }
  queue_ = std::make_unique<KestrelDiskAsync>();
  if (fastSleeper_) {
    // A requested wait of 5000 ms is recorded as 5000 but takes about 200 microseconds. The hook
    // runs outside the lock, so it may call Sleeps().
    queue_->SetSleeper([this](int ms) {
      {
        std::lock_guard<std::mutex> guard(sleepsLock_);
        sleeps_.push_back(ms);
      }
      if (sleepHook_) sleepHook_(ms);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
  }
  // The hook keeps this pointer, so it never reads queue_, which the test thread may be resetting.
  KestrelDiskAsync* queue = queue_.get();
  queue_->SetTestHook([this, queue](KestrelDiskAsync::TestPoint point, const char* path) {
    if (extraHook_) extraHook_(point, path);
    if (point != KestrelDiskAsync::TestPoint::kTaking) return;
    while (held_.load() && !queue->StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  queue_->Start(&AnyDisk());
  return *queue_;
}

void WriteBackTest::StopQueue() {
  if (queue_) queue_->Shutdown();
  queue_.reset();
}

void WriteBackTest::StopAll() {
  // The queue works on the manager's disk, so it has to be gone before the manager is.
  StopQueue();
  manager_.reset();
}

bool WriteBackTest::Drained() {
  return Eventually([&] { return queue_->QueuedCount() == 0; });
}

void WriteBackTest::Write(const std::string& path, const std::string& data, const CStr* attributes) {
  StringSource source(data);
  queue_->WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, attributes, nullptr,
                    nullptr, 0, nullptr);
}

std::string WriteBackTest::Read(const std::string& path) {
  StringSink sink;
  queue_->ReadFile(path.c_str(), StringSink::Write, &sink, false, false, 0);
  return sink.data;
}

void WriteBackTest::Store(const std::string& path, const std::string& data, const CStr* attributes) {
  StringSource source(data);
  Disk().WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, attributes, nullptr,
                   nullptr, 0, nullptr);
  // Keeps this preparation out of the recorded calls; earlier records go as well.
  Disk().ClearCalls();
}

std::string WriteBackTest::Stored(const std::string& path) {
  return Storage().Get(PlainFormat::FileObject(path.c_str())).data;
}

bool WriteBackTest::IsStored(const std::string& path) { return Storage().Has(PlainFormat::FileObject(path.c_str())); }

std::string WriteBackTest::StoredAttributes(const std::string& path) {
  return Storage().Get(PlainFormat::FileObject(path.c_str()) + PlainFormat::kAttributesSuffix).data;
}

std::vector<std::string> WriteBackTest::QueuedTexts() {
  std::vector<std::string> texts;
  for (const QueuedOperation& op : queue_->QueuedOperations()) {
    const OperationTypeInfo* info = FindOperationType(op.optype);
    texts.push_back(std::string(info ? info->name : "?") + " " + op.path.c_str());
  }
  return texts;
}

std::vector<int> WriteBackTest::Sleeps() {
  std::lock_guard<std::mutex> guard(sleepsLock_);
  return sleeps_;
}

std::vector<RecordingEvents::Report> WriteBackTest::ReportsOf(int type, const std::string& prefix) {
  std::vector<RecordingEvents::Report> found;
  for (const RecordingEvents::Report& r : events_.Reports())
    if (r.type == type && r.message.compare(0, prefix.size(), prefix) == 0) found.push_back(r);
  return found;
}

std::string WriteBackTest::CacheFolder() {
  return settings_->CacheFolder() + "/" + config_->bucketName.value.c_str() + "/";
}

std::string WriteBackTest::FailedFolder() { return settings_->CacheFolder() + "/FailedUploads/"; }

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that does not exist gives an empty list, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> WriteBackTest::Rows(const char* sql) { return QueryRows(Disk().Database(), sql); }
