// KGzArchiver: a part archive as one gzip stream, each part ending at a full flush.
// Reading takes one or more gzip members and refuses anything else after them.
// Threads: an archiver belongs to the one thread that uses it; while writing it may run
// helper threads of its own (deflating parts, and reading what is written back to verify
// it), which it stops by Close or its destructor.
#pragma once

#include <memory>

#include "foundation/archive/KArchiverBase.h"

class KGzArchiver : public KArchiverBase {
 public:
  // Writing deflates up to this many parts at once (the caller's thread and helpers);
  // 0: the machine's cores, at most kDefaultThreadsCap.
  explicit KGzArchiver(int threads = 0);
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

 private:
  struct Reader;
  struct Writer;
  struct Follower;

  int threads_;
  // Reads the file back while it is written; null when reading back waits for Close.
  std::unique_ptr<Follower> follower_;
};
