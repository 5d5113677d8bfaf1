// The two sides of a file's backup stream as KFileAccess sees them: the backup engine
// implements IBackupCallback to receive a file and IRestoreCallback to give it back.
// Calls come on the thread that runs KFileAccess; any of them may throw (for example
// xOperationAborted when the user cancels). The stream's layout is in
// docs/backup-stream.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/CStr.h"

class IBackupCallback {
 public:
  virtual ~IBackupCallback() = default;
  // Once, before the first metadata record, only when the file has metadata.
  virtual void BeginStream(int version) = 0;
  virtual void WriteMetadata(const void* bytes, size_t length) = 0;
  // Once, before the first data bytes of a non-empty plain file.
  virtual void EndMetadata() = 0;
  // remaining: the bytes still expected after these.
  virtual void WriteData(const void* bytes, size_t length, int64_t remaining) = 0;
  // The named attribute texts of the file ("attr", "uid", "mtime", ...).
  virtual void SetAttribute(const char* name, const char* value) = 0;
};

class IRestoreCallback {
 public:
  virtual ~IRestoreCallback() = default;
  // The platform code the stream was recorded on and the length of its metadata part
  // (0 when it has none).
  virtual void GetStreamInfo(int& platform, int64_t& metadataLength) = 0;
  // The next metadata bytes; 0 at the end of the metadata part.
  virtual int64_t ReadMetadata(void* buffer, size_t capacity) = 0;
  // The number of data bytes of the file.
  virtual void GetDataSize(int64_t& length) = 0;
  // The next data bytes; 0 at the end.
  virtual int64_t ReadData(void* buffer, size_t capacity) = 0;
  // The stored attribute text of that name, "" when there is none.
  virtual CStr GetAttribute(const char* name) = 0;
};
