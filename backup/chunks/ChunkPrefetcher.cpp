/*
 * Runs fetches on a pool of threads that share one map of entries, one queue, one mutex and one
 * condition variable. Plan adds an entry and queues its id; a thread in Run takes the front id
 * once MayStart agrees, works unlocked, then files the result in the entry; Take waits for that
 * result and moves it out. Serial numbers give the plan order and tell a thread whether its entry
 * still exists. Stop joins the threads before it clears the shared state.
 */
#include "backup/chunks/ChunkPrefetcher.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

ChunkPrefetcher::ChunkPrefetcher(Fetch fetch, int64_t reserveBytes, Store store)
    : fetch_(std::move(fetch)), store_(std::move(store)), reserveBytes_(std::max<int64_t>(reserveBytes, 0)) {}

ChunkPrefetcher::StoredFile& ChunkPrefetcher::StoredFile::operator=(StoredFile&& other) noexcept {
  // Without this test a self-assignment would delete the file it is meant to keep.
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

void ChunkPrefetcher::StoredFile::Remove() {
  if (!path_.empty()) std::remove(path_.c_str());
  path_.clear();
}

ChunkPrefetcher::~ChunkPrefetcher() { Stop(); }

void ChunkPrefetcher::SetLimits(const Limits& limits) {
  limits_.chunksInFlight = std::max(limits.chunksInFlight, 0);
  limits_.bytesHeld = std::max<int64_t>(limits.bytesHeld, 0);
}

void ChunkPrefetcher::Plan(int64_t chunkId) {
  if (limits_.chunksInFlight <= 0) return;
  if (threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The threads read this copy under the mutex, because limits_ is changed without it.
      running_ = limits_;
      mostInFlight_ = 0;
      mostHeld_ = 0;
    }
    // Must precede the thread starts: after a Stop the flag is still set, and new threads would
    // return at once.
    stop_.store(false, std::memory_order_release);
    threads_.reserve(size_t(limits_.chunksInFlight));
    for (int i = 0; i < limits_.chunksInFlight; i++) threads_.emplace_back([this] { Run(); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.count(chunkId)) return;
    entries_[chunkId].serial = nextSerial_++;
    queue_.push_back(chunkId);
  }
  changed_.notify_all();
}

int ChunkPrefetcher::PlannedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(entries_.size());
}

bool ChunkPrefetcher::MayStart() const {
  if (queue_.empty() || inFlight_ >= running_.chunksInFlight) return false;
  // One fetch may always run when nothing is held, whatever the limit.
  if (inFlight_ == 0 && heldBytes_ == 0) return true;
  // With a limit of 32 MiB, a reserve of 10 and 5 held, a second fetch may start (5 + 2 * 10 = 25)
  // but a third waits (35).
  return heldBytes_ + int64_t(inFlight_ + 1) * reserveBytes_ <= running_.bytesHeld;
}

void ChunkPrefetcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_.load(std::memory_order_acquire) || MayStart(); });
    if (stop_.load(std::memory_order_acquire)) return;
    const int64_t chunkId = queue_.front();
    queue_.pop_front();
    Entry& entry = entries_[chunkId];
    // Copied because Take may erase the entry while the mutex is released below, leaving the
    // reference dangling.
    const uint64_t serial = entry.serial;
    entry.state = State::kFetching;
    inFlight_++;
    mostInFlight_ = std::max(mostInFlight_, inFlight_);
    mostHeld_ = std::max(mostHeld_, HeldLocked());
    lock.unlock();

    Fetched fetched;
    try {
      fetch_(chunkId, fetched.data, fetched.digest, stop_);
      if (store_) fetched.file = StoredFile(store_(chunkId, fetched.data));
    } catch (KDException& e) {
      // A failed fetch then adds no bytes to heldBytes_.
      fetched.data.Clear();
      fetched.error = std::make_unique<KDException>(e);
    } catch (const std::exception& e) {
      fetched.data.Clear();
      fetched.error = std::make_unique<KDException>(KD_EXCEPTION(xFailed, "Chunk %lld: %s", chunkId, e.what()));
    }

    lock.lock();
    inFlight_--;
    // The chunk may have been dropped (and planned anew) while it was fetched.
    auto it = entries_.find(chunkId);
    // A chunk dropped under serial 3 and planned again as 9 fails this test, so the old result
    // cannot fill the new entry.
    if (it != entries_.end() && it->second.serial == serial && it->second.state == State::kFetching) {
      // Read before the move below empties data; the actual length replaces the reserve that
      // inFlight_ stood for.
      heldBytes_ += int64_t(fetched.data.Length());
      it->second.fetched = std::move(fetched);
      it->second.state = State::kFetched;
      mostHeld_ = std::max(mostHeld_, HeldLocked());
    } else {
      // Freed outside the lock.
      lock.unlock();
      fetched = Fetched();
      lock.lock();
    }
    changed_.notify_all();
  }
}

bool ChunkPrefetcher::Take(int64_t chunkId, Fetched& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.find(chunkId);
  if (it == entries_.end()) return false;
  const uint64_t serial = it->second.serial;
  // Chunks planned before this one were passed over.
  std::vector<Fetched> dropped;
  // The map is ordered by chunk id, not by plan, so the whole of it is searched for older serials.
  for (auto e = entries_.begin(); e != entries_.end();) {
    if (e->second.serial >= serial) {
      ++e;
      continue;
    }
    if (e->second.state == State::kFetched) {
      heldBytes_ -= int64_t(e->second.fetched.data.Length());
      dropped.push_back(std::move(e->second.fetched));
    } else if (e->second.state == State::kPlanned) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), e->first));
    }
    // An entry still being fetched needs no byte correction: its reserve goes when its thread
    // lowers inFlight_.
    e = entries_.erase(e);
  }
  changed_.notify_all();
  // Nothing planned before it is left, so it is the next to start and room is made for it.
  changed_.wait(lock, [&] {
    auto at = entries_.find(chunkId);
    return at == entries_.end() || at->second.state == State::kFetched;
  });
  it = entries_.find(chunkId);
  if (it == entries_.end()) return false;
  heldBytes_ -= int64_t(it->second.fetched.data.Length());
  out = std::move(it->second.fetched);
  entries_.erase(it);
  lock.unlock();
  changed_.notify_all();
  return true;
}

void ChunkPrefetcher::Stop() {
  // The flag is set outside the mutex, so the empty lock that follows lets a thread that has just
  // tested it reach its wait. Otherwise the notify could be missed and join would hang.
  stop_.store(true, std::memory_order_release);
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::map<int64_t, Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped into a local so that files are removed and buffers freed after the mutex is
    // released.
    entries.swap(entries_);
    queue_.clear();
    heldBytes_ = 0;
    inFlight_ = 0;
  }
}

int ChunkPrefetcher::ThreadCount() const { return int(threads_.size()); }

int ChunkPrefetcher::MostInFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mostInFlight_;
}

int64_t ChunkPrefetcher::MostHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mostHeld_;
}
