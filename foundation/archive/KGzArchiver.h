// KGzArchiver: a part archive as one gzip stream, each part ending at a full flush.
// Reading takes one or more gzip members and refuses anything else after them.
// Threads: an archiver belongs to the one thread that uses it; while writing it may run
// helper threads of its own (deflating parts, and reading what is written back to verify
// it), which it stops by Close or its destructor.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/archive/KArchiverBase.h"

// The deflated parts of the last archive written with this cache that read back whole,
// found by their content. Every part is deflated on a stream of its own, so a part met
// again is written as the bytes it was deflated to then: the archive's bytes are the same
// as without the cache. A database written again after a few changes is then deflated
// only where it changed. Any thread; archivers that share one may write at once (the one
// closed last is kept).
class KGzPartCache {
 public:
  // Holds at most this many deflated bytes; parts beyond them are deflated every time.
  explicit KGzPartCache(size_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}
  static constexpr size_t kDefaultMaxBytes = size_t(64) << 20;

  size_t Parts() const;
  size_t Bytes() const;
  // Forgets every part; an archive being written keeps the parts it started with.
  void Clear();

 private:
  friend class KGzArchiver;
  struct Generation;

  std::shared_ptr<const Generation> Current() const;
  void Replace(std::shared_ptr<const Generation> next);

  const size_t maxBytes_;
  mutable std::mutex lock_;
  std::shared_ptr<const Generation> current_;  // guarded by lock_
};

class KGzArchiver : public KArchiverBase {
 public:
  // Writing deflates up to this many parts at once (the caller's thread and helpers);
  // 0: the CPUs the process may use, at most kDefaultThreadsCap. With a cache, parts it holds are
  // not deflated again, and it is given this archive's parts once the archive read back.
  explicit KGzArchiver(int threads = 0, std::shared_ptr<KGzPartCache> cache = nullptr);
  ~KGzArchiver() override;

  static constexpr int kDefaultThreadsCap = 8;
  // Parts are gathered until this many bytes are waiting, then deflated together; a part
  // longer than this is deflated on the caller's thread as it is written.
  static constexpr size_t kBatchBytes = size_t(1) << 20;

 protected:
  void OpenArchive(ArchiveMode openMode) override;
  void BeginArchivePart() override;
  void WriteArchive(const void* data, unsigned length) override;
  void EndArchivePart() override;
  int ReadArchive(void* buffer, int capacity) override;
  void CloseArchive(ArchiveMode closedMode) override;
  std::unique_ptr<KArchiverBase> NewReader() const override { return std::make_unique<KGzArchiver>(threads_); }
  int64_t ReadBackWritten() override;
  void ArchiveVerified() override;

 private:
  struct Reader;
  struct Writer;
  struct Follower;

  int threads_;
  std::shared_ptr<KGzPartCache> cache_;
  // This archive's parts, for the cache once the archive read back.
  std::shared_ptr<const KGzPartCache::Generation> written_;
  // Reads the file back while it is written; null when reading back waits for Close.
  std::unique_ptr<Follower> follower_;
};
