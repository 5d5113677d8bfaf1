#include "backup/chunks/BlockDecoderPool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupData.h"
#include "foundation/crypto/MD5Hasher.h"

bool BlockMatchesDigest(const CStr& data, int64_t hash1, int64_t hash2) {
  MD5Hasher hasher;
  hasher.Update(data.c_str(), data.Length());
  uint8_t digest[16];
  hasher.Final(digest);
  return DigestHalf(digest) == hash1 && DigestHalf(digest + 8) == hash2;
}

BlockDecoderPool::BlockDecoderPool(int threads, int64_t bytesHeld) : bytesHeld_(std::max<int64_t>(bytesHeld, 0)) {
  if (threads <= 1) return;
  try {
    for (int i = 0; i < threads; i++) {
      threads_.emplace_back([this] { Run(); });
      pthread_setname_np(threads_.back().native_handle(), "BlockDecoders");
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    KD_THROW(xFailed, "Could not start thread BlockDecoders: %s", e.what());
  }
}

BlockDecoderPool::~BlockDecoderPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int64_t BlockDecoderPool::CountOf(const Job& job) {
  if (job.error || job.size <= 0) return 0;
  const bool compressed = (uint8_t(job.chunk[unsigned(job.offset)]) & ChunkManager::kRecordCompressed) != 0;
  return compressed ? ChunkManager::kMaxBlockSize : std::min(job.size, ChunkManager::kMaxBlockSize);
}

bool BlockDecoderPool::ForThreads(const Job& job) {
  return !job.error && job.size > 0 &&
         (uint8_t(job.chunk[unsigned(job.offset)]) & ChunkManager::kRecordCompressed) != 0;
}

bool BlockDecoderPool::HasRoom(int recordSize) const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.empty() || waiting_ + std::max(recordSize, 0) <= bytesHeld_;
}

void BlockDecoderPool::Queue(std::unique_ptr<Job> job) {
  KD_ASSERT(job != nullptr);
  const bool failed = job->error != nullptr;
  const bool forThreads = ForThreads(*job);
  const int64_t record = failed ? 0 : std::max(job->size, 0);
  int wake = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    waiting_ += record;
    mostWaiting_ = std::max(mostWaiting_, waiting_);
    // The first job of an empty queue is the next one taken, and its taker decodes it
    // when no thread has: a thread is woken for it only once another job follows (a
    // small file's one block costs no hand-over and wake-up).
    if (forThreads && !entries_.empty()) {
      const Entry& front = entries_.front();
      wake = entries_.size() == 1 && front.state == State::kQueued && front.forThreads ? 2 : 1;
    }
    entries_.push_back({std::move(job), failed ? State::kDone : State::kQueued, record, 0, forThreads});
  }
  for (int i = 0; i < wake && !threads_.empty(); i++) work_.notify_one();
}

void BlockDecoderPool::Decode(Job& job, BlockRecordDecoder& decoder) {
  try {
    decoder.Decode(reinterpret_cast<const uint8_t*>(job.chunk.c_str()) + job.offset, job.size, job.key, job.data);
    if (job.checkDigest) job.digestMatches = BlockMatchesDigest(job.data, job.hash1, job.hash2);
  } catch (KDException& e) {
    job.data = CStr();
    job.error = std::make_unique<KDException>(e);
  } catch (const std::exception& e) {
    job.data = CStr();
    job.error = std::make_unique<KDException>(KD_EXCEPTION(xFailed, "Block decoding: %s", e.what()));
  }
  // The chunk is no longer needed: it may go as soon as nobody else holds it.
  job.chunk = CStr();
  job.key = CStr();
}

BlockDecoderPool::Entry* BlockDecoderPool::StartableQueued() {
  for (Entry& entry : entries_) {
    if (entry.state != State::kQueued || !entry.forThreads) continue;
    // Nothing decoded or being decoded: one job may always start.
    if (held_ == 0 || held_ + CountOf(*entry.job) <= bytesHeld_) return &entry;
    return nullptr;
  }
  return nullptr;
}

bool BlockDecoderPool::AnyQueued() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.state == State::kQueued && e.forThreads; });
}

void BlockDecoderPool::Start(Entry& entry) {
  entry.state = State::kDecoding;
  entry.counted = CountOf(*entry.job);
  held_ += entry.counted;
  mostHeld_ = std::max(mostHeld_, held_);
}

void BlockDecoderPool::Finish(Entry& entry) {
  held_ -= entry.counted;
  entry.counted = int64_t(entry.job->data.Length());
  held_ += entry.counted;
  mostHeld_ = std::max(mostHeld_, held_);
  waiting_ -= entry.record;
  entry.record = 0;
  entry.state = State::kDone;
}

void BlockDecoderPool::MadeRoom() {
  if (roomWaiters_ > 0) work_.notify_one();
}

std::unique_ptr<BlockDecoderPool::Job> BlockDecoderPool::Take() {
  std::unique_lock<std::mutex> lock(lock_);
  if (entries_.empty()) return nullptr;
  Entry& first = entries_.front();
  if (first.state == State::kQueued) {
    // Not started yet: the caller decodes it rather than wait for a thread, whatever the
    // room. The block is the caller's at once, so the decoders' output leaves it out.
    first.state = State::kDecoding;
    Job& job = *first.job;
    lock.unlock();
    Decode(job, ownDecoder_);
    lock.lock();
    waiting_ -= first.record;
    first.record = 0;
    first.state = State::kDone;
  } else {
    done_.wait(lock, [&first] { return first.state == State::kDone; });
  }
  std::unique_ptr<Job> job = std::move(first.job);
  held_ -= first.counted;
  entries_.pop_front();
  MadeRoom();
  return job;
}

void BlockDecoderPool::Clear() {
  std::deque<Entry> dropped;
  {
    std::unique_lock<std::mutex> lock(lock_);
    // Jobs no thread has started are never started now.
    for (Entry& entry : entries_)
      if (entry.state == State::kQueued) entry.state = State::kDone;
    done_.wait(lock, [this] {
      return std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.state == State::kDecoding; });
    });
    dropped.swap(entries_);
    held_ = 0;
    waiting_ = 0;
  }
}

int BlockDecoderPool::QueuedCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return int(entries_.size());
}

int64_t BlockDecoderPool::MostHeld() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mostHeld_;
}

int64_t BlockDecoderPool::MostWaiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mostWaiting_;
}

void BlockDecoderPool::Run() {
  BlockRecordDecoder decoder;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    Entry* entry = nullptr;
    while (!stopping_ && (entry = StartableQueued()) == nullptr) {
      // A job that waits for the decoders' output to make room is woken for by Take.
      const bool forRoom = AnyQueued();
      roomWaiters_ += forRoom;
      work_.wait(lock);
      roomWaiters_ -= forRoom;
    }
    if (stopping_) return;
    Start(*entry);
    Job& job = *entry->job;
    lock.unlock();
    Decode(job, decoder);
    lock.lock();
    // Entries only leave the deque once done, and a deque keeps its elements in place
    // when others leave its front.
    Finish(*entry);
    done_.notify_all();
  }
}
