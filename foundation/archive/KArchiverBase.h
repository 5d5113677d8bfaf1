// KArchiverBase: one compressed archive file written as a sequence of parts and read
// back as one continuous byte stream; KGzArchiver, KZipArchiver and KBz2Archiver
// implement it. Threads: an archiver belongs to the one thread that uses it.
//
// Writing: Open(path, Write); for every part BeginPart, Write..., EndPart; Close, which
// verifies the new archive by reading it back as Read does. Reading: Open(path, Read);
// Read until it returns 0; Close. An archiver destroyed while still writing (Close never
// called) removes its file, so no complete-looking archive is left behind.
// Layouts are described in docs/part-archives.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

enum class ArchiveMode { Closed = 0, Read = 1, Write = 2 };

class KArchiverBase {
 public:
  KArchiverBase() = default;
  virtual ~KArchiverBase() = default;
  KArchiverBase(const KArchiverBase&) = delete;
  KArchiverBase& operator=(const KArchiverBase&) = delete;

  // Part size in bytes for data of the given total size.
  virtual int GetDefaultPartSize(int64_t totalSize) const;

  void Open(const char* path, ArchiveMode mode);
  // Ends an open part, closes the file and, after writing, verifies the archive by
  // reading it back through Read and comparing the byte count with BytesWritten. When
  // a write, a part's end or the verification failed, Close removes the file and throws.
  void Close();
  void BeginPart();
  void Write(const void* data, size_t length);
  void EndPart();
  // Fills up to capacity bytes; 0 only at the end of the archive. Damaged or truncated
  // archives throw xFileDecompressFailed.
  int Read(void* buffer, int capacity);

  ArchiveMode Mode() const noexcept { return mode; }
  const CStr& ArchivePath() const noexcept { return archivePath; }
  int64_t BytesRead() const noexcept { return bytesRead; }
  int64_t BytesWritten() const noexcept { return bytesWritten; }

 protected:
  // Opens archivePath for the mode and sets archiveFileHandle, or throws.
  virtual void OpenArchive(ArchiveMode openMode) = 0;
  virtual void BeginArchivePart() = 0;
  virtual void WriteArchive(const void* data, unsigned length) = 0;
  virtual void EndArchivePart() = 0;
  virtual int ReadArchive(void* buffer, int capacity) = 0;
  // Closes the library handle of an archive opened in closedMode; archiveFileHandle is
  // null afterwards, also when it throws.
  virtual void CloseArchive(ArchiveMode closedMode) = 0;
  // A new closed archiver of the same kind, to read back what this one wrote.
  virtual std::unique_ptr<KArchiverBase> NewReader() const = 0;
  // Reads the archive just written and closed back as Read does, to its end; the bytes
  // it holds. Throws what opening and reading throw. By default through NewReader.
  virtual int64_t ReadBackWritten();
  // The archive just written read back whole; Close returns next.
  virtual void ArchiveVerified() {}

  // strerror of an error number, safe on any thread.
  static CStr SystemErrorText(int error);
  // For the destructors: an archive abandoned while writing is removed.
  void RemoveAbandonedFile() noexcept;

  CStr archivePath;
  void* archiveFileHandle = nullptr;
  ArchiveMode mode = ArchiveMode::Closed;
  bool isPartOpen = false;
  int64_t bytesRead = 0;
  int64_t bytesWritten = 0;

 private:
  void VerifyArchive();
  // Remembers the first failure while writing; Close throws it.
  template <class F>
  void Writing(F&& step);

  std::optional<KDException> writeFailure;
};
