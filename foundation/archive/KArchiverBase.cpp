#include "foundation/archive/KArchiverBase.h"

#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {
// Larger writes go to the libraries in pieces of this size (their lengths are int).
constexpr size_t kMaxWrite = size_t(1) << 30;
}  // namespace

int KArchiverBase::GetDefaultPartSize(int64_t) const { return 4096; }

CStr KArchiverBase::SystemErrorText(int error) {
  char buffer[256];
  return CStr(strerror_r(error, buffer, sizeof buffer));
}

void KArchiverBase::Open(const char* path, ArchiveMode openMode) {
  KD_ASSERT(this->mode == ArchiveMode::Closed);
  KD_ASSERT(!isPartOpen);
  KD_ASSERT(path);
  KD_ASSERT(openMode != ArchiveMode::Closed);
  archivePath = path;
  bytesRead = 0;
  bytesWritten = 0;
  OpenArchive(openMode);
  mode = openMode;
}

void KArchiverBase::BeginPart() {
  KD_ASSERT(mode == ArchiveMode::Write);
  KD_ASSERT(!isPartOpen);
  KD_ASSERT(archiveFileHandle != NULL);
  BeginArchivePart();
  isPartOpen = true;
}

void KArchiverBase::Write(const void* data, size_t length) {
  KD_ASSERT(mode == ArchiveMode::Write);
  KD_ASSERT(isPartOpen);
  KD_ASSERT(archiveFileHandle != NULL);
  KD_ASSERT(data || length == 0);
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const size_t n = length < kMaxWrite ? length : kMaxWrite;
    WriteArchive(bytes, static_cast<unsigned>(n));
    bytesWritten += static_cast<int64_t>(n);
    bytes += n;
    length -= n;
  }
}

void KArchiverBase::EndPart() {
  KD_ASSERT(mode == ArchiveMode::Write);
  KD_ASSERT(isPartOpen);
  KD_ASSERT(archiveFileHandle != NULL);
  EndArchivePart();
  isPartOpen = false;
}

int KArchiverBase::Read(void* buffer, int capacity) {
  KD_ASSERT(mode == ArchiveMode::Read);
  KD_ASSERT(archiveFileHandle != NULL);
  KD_ASSERT(buffer && capacity > 0);
  const int n = ReadArchive(buffer, capacity);
  bytesRead += n;
  return n;
}

void KArchiverBase::Close() {
  if (isPartOpen) {
    try {
      EndPart();
    } catch (KDException& e) {
      KD_REPORT(2, kReportError, e, "Error");
    }
  }
  if (mode == ArchiveMode::Closed) {
    KD_ASSERT(!archiveFileHandle);
    return;
  }
  KD_ASSERT(archiveFileHandle);
  const ArchiveMode closedMode = mode;
  mode = ArchiveMode::Closed;
  isPartOpen = false;  // a part whose end failed is gone with the file
  CloseArchive(closedMode);
  if (closedMode == ArchiveMode::Write) VerifyArchive();
}
