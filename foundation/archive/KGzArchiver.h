// KGzArchiver: a part archive as one gzip stream, each part ending at a full flush.
// Reading takes one or more gzip members and refuses anything else after them.
// Threads: an archiver belongs to the one thread that uses it.
#pragma once

#include "foundation/archive/KArchiverBase.h"

class KGzArchiver : public KArchiverBase {
 public:
  KGzArchiver() = default;
  ~KGzArchiver() override;

 protected:
  void OpenArchive(ArchiveMode openMode) override;
  void BeginArchivePart() override;
  void WriteArchive(const void* data, unsigned length) override;
  void EndArchivePart() override;
  int ReadArchive(void* buffer, int capacity) override;
  void CloseArchive(ArchiveMode closedMode) override;
  std::unique_ptr<KArchiverBase> NewReader() const override { return std::make_unique<KGzArchiver>(); }

 private:
  struct Reader;

  // zlib's text and code for a library error, the system's for an I/O error.
  CStr ErrorText(void* file, int* number) const;
};
