// KZipArchiver: a part archive as a zip file of one deflated entry per part, named by
// the part's offset ("%010lld"), with the global comment "DB". Entries carry the zip64
// forms, so archives past 4 GiB and past 65,535 parts read back.
// Threads: an archiver belongs to the one thread that uses it.
#pragma once

#include "foundation/archive/KArchiverBase.h"

class KZipArchiver : public KArchiverBase {
 public:
  KZipArchiver() = default;
  ~KZipArchiver() override;

  // The smallest of 4096, 8192 ... 131072 that cuts the data into fewer than 65535
  // parts, else 262144.
  int GetDefaultPartSize(int64_t totalSize) const override;

 protected:
  void OpenArchive(ArchiveMode openMode) override;
  void BeginArchivePart() override;
  void WriteArchive(const void* data, unsigned length) override;
  void EndArchivePart() override;
  int ReadArchive(void* buffer, int capacity) override;
  void CloseArchive(ArchiveMode closedMode) override;
  std::unique_ptr<KArchiverBase> NewReader() const override { return std::make_unique<KZipArchiver>(); }

 private:
  [[noreturn]] void ThrowReadFailed(int result) const;

  struct Reader;
  uint64_t entriesWritten = 0;
};
