/*
 * Puts a bounded queue of batches between a folder walk and the collector that consumes it. The
 * walk thread reports to an inner collector, which packs entries into batches and queues them
 * through Publish; Deliver fetches them with Take and replays each entry to the caller's
 * collector. One mutex guards the queue and the end and stop flags, with a condition variable for
 * each direction. A stop travels backwards: StopAndJoin sets the flags, the walk meets them at its
 * next entry or in Publish, and the thread is joined.
 */
#include "backup/search/BackupSearchRelay.h"

#include <cstring>
#include <string_view>
#include <system_error>

#include "foundation/base/KDException.h"

// The walk thread's side: entries go into batches, a full batch to the delivering thread.
class BackupSearchRelay::Collector : public BackupSearchFileFinder {
 public:
  explicit Collector(BackupSearchRelay& relay) : relay_(relay) {}

  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override {
    Add(folder, entry, reason, false, stop);
  }
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override {
    Add(folder, entry, reason, true, stop);
    // The real collector answers later, on the delivering thread; its refusal comes back to the
    // walk through stopping_.
    return true;
  }

  // Hands over the last batch; false when the walk is to stop.
  bool Flush() { return !batch_ || batch_->entries.empty() || relay_.Publish(std::move(batch_)); }

 private:
  void Add(const char* folder, const KFoundFile& found, int reason, bool directory, bool& stop) {
    // Checked for each entry without the lock, so a stop is noticed before the batch is full.
    // Relaxed order is enough because no other data is read on the strength of this flag.
    if (relay_.stopping_.load(std::memory_order_relaxed)) {
      stop = true;
      return;
    }
    if (!batch_) {
      batch_ = std::make_unique<Batch>();
      batch_->entries.reserve(kBatchEntries);
      batch_->texts.reserve(kBatchEntries * 32);
      // Offsets count from the start of one batch's texts, so the previous batch's folder cannot
      // be reused.
      folderAt_ = kNoFolder;
    }
    std::string& texts = batch_->texts;
    const std::string_view folderText(folder ? folder : "");
    // Consecutive entries of one folder share its text: for files x and y in /a, texts holds
    // "/a\0x\0y\0", folderAt is 0 for both and nameAt is 3, then 5.
    if (folderAt_ == kNoFolder || std::string_view(texts.data() + folderAt_) != folderText) {
      folderAt_ = uint32_t(texts.size());
      texts.append(folderText).push_back('\0');
    }
    Entry& e = batch_->entries.emplace_back();
    e.attributes = found.fileAttributes;
    e.size = found.fileSize;
    e.deviceID = found.deviceID;
    e.deviceFileID = found.deviceFileID;
    e.modifiedTime = found.modifiedTime;
    e.createTime = found.createTime;
    e.lastAccessTime = found.lastAccessTime;
    e.uid = found.uid;
    e.gid = found.gid;
    e.nLinks = found.nLinks;
    e.reason = reason;
    e.directory = directory;
    e.folderAt = folderAt_;
    e.nameAt = uint32_t(texts.size());
    texts.append(found.fileName).push_back('\0');
    if (batch_->entries.size() >= kBatchEntries && !relay_.Publish(std::move(batch_))) stop = true;
  }

  static constexpr uint32_t kNoFolder = UINT32_MAX;

  BackupSearchRelay& relay_;
  std::unique_ptr<Batch> batch_;
  uint32_t folderAt_ = kNoFolder;
};

BackupSearchRelay::BackupSearchRelay(Walk walk) : walk_(std::move(walk)) {
  const FsIdentity identity = CurrentFsIdentity();
  try {
    // Started in the body, when the members declared after thread_, the lock and the queue among
    // them, are already constructed.
    thread_ = std::thread([this, identity] { Run(identity); });
  } catch (const std::system_error&) {
    walkedHere_ = true;
    ended_ = true;
  }
}

BackupSearchRelay::~BackupSearchRelay() { StopAndJoin(); }

void BackupSearchRelay::Run(const FsIdentity& identity) {
  if (!AdoptFsIdentity(identity)) {
    // The thread's ids are not the caller's: it reads nothing, Deliver walks instead.
    std::lock_guard<std::mutex> guard(lock_);
    walkedHere_ = true;
    ended_ = true;
    filled_.notify_one();
    return;
  }
  bool result = false;
  std::exception_ptr failure;
  Collector collector(*this);
  try {
    result = walk_(collector);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // The entries found before a failure are delivered before it.
    if (!collector.Flush()) result = false;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  std::lock_guard<std::mutex> guard(lock_);
  result_ = result;
  failure_ = failure;
  ended_ = true;
  filled_.notify_one();
}

bool BackupSearchRelay::Publish(std::unique_ptr<Batch> batch) {
  std::unique_lock<std::mutex> guard(lock_);
  drained_.wait(guard, [&] { return ready_.size() < kMaxBatches || stop_; });
  if (stop_) return false;
  ready_.push_back(std::move(batch));
  filled_.notify_one();
  return true;
}

std::unique_ptr<BackupSearchRelay::Batch> BackupSearchRelay::Take() {
  std::unique_lock<std::mutex> guard(lock_);
  filled_.wait(guard, [&] { return !ready_.empty() || ended_; });
  // An empty queue here means the walk has ended: batches still waiting at that point are handed
  // out before null is.
  if (ready_.empty()) return nullptr;
  // The walk thread waits for room only at kMaxBatches, so taking from a shorter queue needs no
  // wake-up.
  const bool wasFull = ready_.size() >= kMaxBatches;
  std::unique_ptr<Batch> batch = std::move(ready_.front());
  ready_.pop_front();
  if (wasFull) drained_.notify_one();
  return batch;
}

void BackupSearchRelay::StopAndJoin() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    drained_.notify_all();
  }
  // Not joinable when no thread was started or an earlier call joined it, which lets the
  // destructor follow Deliver.
  if (thread_.joinable()) thread_.join();
}

bool BackupSearchRelay::Deliver(BackupSearchFileFinder& collector) {
  KD_ASSERT(!delivered_);
  delivered_ = true;
  KFoundFile found;
  try {
    while (std::unique_ptr<Batch> batch = Take()) {
      const char* texts = batch->texts.data();
      for (const Entry& e : batch->entries) {
        const char* name = texts + e.nameAt;
        std::memcpy(found.fileName, name, std::strlen(name) + 1);
        found.fileAttributes = e.attributes;
        found.fileSize = e.size;
        found.deviceID = e.deviceID;
        found.deviceFileID = e.deviceFileID;
        found.modifiedTime = e.modifiedTime;
        found.createTime = e.createTime;
        found.lastAccessTime = e.lastAccessTime;
        found.uid = e.uid;
        found.gid = e.gid;
        found.nLinks = e.nLinks;
        bool stop = false;
        const char* folder = texts + e.folderAt;
        if (e.directory) {
          if (!collector.OnDirectory(folder, found, e.reason, stop)) stop = true;
        } else {
          collector.OnFile(folder, found, e.reason, stop);
        }
        if (stop) {
          StopAndJoin();
          return false;
        }
      }
    }
  } catch (...) {
    StopAndJoin();
    throw;
  }
  // After the join walkedHere_, failure_ and result_ can be read without the lock.
  StopAndJoin();
  // Nothing was queued in this case, so walking from the start reports no entry twice.
  if (walkedHere_) return walk_(collector);
  if (failure_) std::rethrow_exception(failure_);
  return result_;
}
