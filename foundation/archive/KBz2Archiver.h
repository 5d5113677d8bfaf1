// KBz2Archiver: a part archive as bzip2 streams one after the other, one per part.
// Threads: an archiver belongs to the one thread that uses it.
#pragma once

#include <memory>

#include "foundation/archive/KArchiverBase.h"

class KBz2Archiver : public KArchiverBase {
 public:
  KBz2Archiver() = default;
  ~KBz2Archiver() override;

  int GetDefaultPartSize(int64_t totalSize) const override;

 protected:
  void OpenArchive(ArchiveMode openMode) override;
  void BeginArchivePart() override;
  void WriteArchive(const void* data, unsigned length) override;
  void EndArchivePart() override;
  int ReadArchive(void* buffer, int capacity) override;
  void CloseArchive(ArchiveMode closedMode) override;
  std::unique_ptr<KArchiverBase> NewReader() const override { return std::make_unique<KBz2Archiver>(); }

 private:
  bool AtFileEnd();

  void* bzFileHandle = nullptr;  // the stream of the part being written or read
  int unusedLength = 0;          // bytes of unusedBuffer read beyond the last stream's end
  std::unique_ptr<char[]> unusedBuffer;
};
