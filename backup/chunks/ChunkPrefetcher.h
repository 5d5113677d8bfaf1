// ChunkPrefetcher: fetches the chunks a restore is about to read on threads of its own
// while the worker decodes what it has. The worker plans chunk ids in the order it will
// need them; the threads fetch them in that order, at most chunksInFlight at once and only
// while the bytes held (fetched and not yet taken, plus a reserve of reserveBytes for
// each fetch under way) stay within bytesHeld; one fetch may always run when nothing is
// held. A fetch is one attempt: its bytes and their MD5, or what it threw, wait until the
// worker takes them, so a failure surfaces where the worker's own fetch would have thrown
// it. Taking a chunk drops the chunks planned before it and not taken (their files were
// passed over). With a store, a fetch also stores what it brought (the restore's cache
// file, under a name of its own), and a file not taken is removed with what was fetched.
//
// Threads: Plan, Take, Stop, SetLimits and the counters belong to one thread (the vault's
// worker); the fetch function runs on the prefetch threads, several at once. Stop (also
// the destructor) ends every fetch at its next piece, joins the threads and frees what is
// held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"

class ChunkPrefetcher {
 public:
  struct Limits {
    int chunksInFlight = 4;
    int64_t bytesHeld = int64_t(32) << 20;
  };
  // One attempt at a chunk: appends its bytes to data and hashes each into digest once;
  // throws a KDException on failure, and should stop soon (any exception) once stop is
  // set.
  using Fetch = std::function<void(int64_t chunkId, CStr& data, MD5Hasher& digest, const std::atomic<bool>& stop)>;
  // After a fetch, on its thread: stores the bytes in a file of the answered path; throws
  // a KDException on failure, leaving no file behind.
  using Store = std::function<std::string(int64_t chunkId, const CStr& data)>;
  // A file a store wrote: removed when it goes, unless its path was released.
  class StoredFile {
   public:
    StoredFile() = default;
    explicit StoredFile(std::string path) : path_(std::move(path)) {}
    StoredFile(StoredFile&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
    StoredFile& operator=(StoredFile&& other) noexcept;
    ~StoredFile() { Remove(); }
    const std::string& Path() const { return path_; }
    std::string Release() { return std::exchange(path_, std::string()); }

   private:
    void Remove();
    std::string path_;
  };
  // What a fetch brought: the bytes, their digest and the file they were stored in (when
  // there is a store), or the exception the fetch or the store threw.
  struct Fetched {
    CStr data;
    MD5Hasher digest;
    std::unique_ptr<KDException> error;
    StoredFile file;
  };

  ChunkPrefetcher(Fetch fetch, int64_t reserveBytes, Store store = nullptr);
  ~ChunkPrefetcher();
  ChunkPrefetcher(const ChunkPrefetcher&) = delete;
  ChunkPrefetcher& operator=(const ChunkPrefetcher&) = delete;

  // Takes effect at the next Plan after a Stop (or the first); chunksInFlight 0 turns
  // prefetching off.
  void SetLimits(const Limits& limits);
  const Limits& GetLimits() const { return limits_; }
  // Appends the chunk to the plan unless it is planned and not yet taken; starts the
  // threads on first use.
  void Plan(int64_t chunkId);
  // Chunks planned and not yet taken.
  int PlannedCount() const;
  // Waits until the planned chunk has been fetched and hands over what the fetch brought;
  // false at once when it is not planned.
  bool Take(int64_t chunkId, Fetched& out);
  // Ends the fetches, joins the threads and forgets the plan.
  void Stop();

  // Seams: threads running, the most fetches seen under way at once, and the most bytes
  // seen held (as counted against bytesHeld) since the last Stop.
  int ThreadCount() const;
  int MostInFlight() const;
  int64_t MostHeld() const;

 private:
  enum class State { kPlanned, kFetching, kFetched };
  struct Entry {
    uint64_t serial = 0;  // plan order
    State state = State::kPlanned;
    Fetched fetched;
  };

  void Run();
  // A planned chunk may start now (mutex_ held).
  bool MayStart() const;
  int64_t HeldLocked() const { return heldBytes_ + int64_t(inFlight_) * reserveBytes_; }

  const Fetch fetch_;
  const Store store_;
  const int64_t reserveBytes_;
  Limits limits_;  // worker thread; copied into running_ when the threads start
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, Entry> entries_;  // guarded by mutex_
  std::deque<int64_t> queue_;         // planned, not yet started, in plan order; guarded by mutex_
  uint64_t nextSerial_ = 0;           // guarded by mutex_
  Limits running_;                    // guarded by mutex_
  int inFlight_ = 0;                  // guarded by mutex_
  int64_t heldBytes_ = 0;             // fetched bytes not yet taken; guarded by mutex_
  int mostInFlight_ = 0;              // guarded by mutex_
  int64_t mostHeld_ = 0;              // guarded by mutex_
  std::vector<std::thread> threads_;  // worker thread
};
