#include "foundation/archive/KArchiverBase.h"

#include <cstdio>
#include <cstring>
#include <vector>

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

template <class F>
void KArchiverBase::Writing(F&& step) {
  try {
    step();
  } catch (KDException& e) {
    if (!writeFailure) writeFailure = e;
    throw;
  }
}

void KArchiverBase::RemoveAbandonedFile() noexcept {
  if (mode == ArchiveMode::Write && !archivePath.IsEmpty()) std::remove(archivePath.c_str());
}

void KArchiverBase::Open(const char* path, ArchiveMode openMode) {
  KD_ASSERT(this->mode == ArchiveMode::Closed);
  KD_ASSERT(!isPartOpen);
  KD_ASSERT(path);
  KD_ASSERT(openMode != ArchiveMode::Closed);
  archivePath = path;
  bytesRead = 0;
  bytesWritten = 0;
  writeFailure.reset();
  OpenArchive(openMode);
  mode = openMode;
}

void KArchiverBase::BeginPart() {
  KD_ASSERT(mode == ArchiveMode::Write);
  KD_ASSERT(!isPartOpen);
  KD_ASSERT(archiveFileHandle != NULL);
  Writing([&] { BeginArchivePart(); });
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
    Writing([&] { WriteArchive(bytes, static_cast<unsigned>(n)); });
    bytesWritten += static_cast<int64_t>(n);
    bytes += n;
    length -= n;
  }
}

void KArchiverBase::EndPart() {
  KD_ASSERT(mode == ArchiveMode::Write);
  KD_ASSERT(isPartOpen);
  KD_ASSERT(archiveFileHandle != NULL);
  Writing([&] { EndArchivePart(); });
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
  if (closedMode != ArchiveMode::Write) {
    CloseArchive(closedMode);
    return;
  }
  try {
    CloseArchive(closedMode);
  } catch (KDException& e) {
    if (!writeFailure) writeFailure = e;
  }
  if (writeFailure) {
    // Data is missing from the archive, whatever its file looks like: it must not be used.
    std::remove(archivePath.c_str());
    KDException e = *writeFailure;
    writeFailure.reset();
    e.AddLocation(__FILE__, __LINE__, "");
    throw e;
  }
  try {
    VerifyArchive();
  } catch (KDException& e) {
    // What was written does not read back: the file must not be taken for the archive.
    std::remove(archivePath.c_str());
    KD_RETHROW(e);
  }
  ArchiveVerified();
}

int64_t KArchiverBase::ReadBackWritten() {
  std::unique_ptr<KArchiverBase> reader = NewReader();
  reader->Open(archivePath.c_str(), ArchiveMode::Read);
  std::vector<char> buffer(size_t(1) << 20);
  while (reader->Read(buffer.data(), int(buffer.size())) > 0) {
  }
  reader->Close();
  return reader->BytesRead();
}

// Reads the new archive back, every part to its end, and compares the byte count.
void KArchiverBase::VerifyArchive() {
  int64_t readBack = 0;
  try {
    readBack = ReadBackWritten();
  } catch (KDException& e) {
    if (e.code == xFileOpenFailed)
      KD_THROW(xFileOpenFailed, "Failed to open newly created archive for verification \"%s\": %s (%d)", archivePath,
               e.errorDetails, e.code);
    KD_THROW(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)", archivePath,
             e.errorDetails, e.code);
  }
  if (readBack != bytesWritten)
    KD_THROW(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)", archivePath,
             CStr::Format("%lld of %lld bytes read back", readBack, bytesWritten), 0);
}
