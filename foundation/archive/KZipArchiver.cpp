#include "foundation/archive/KZipArchiver.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cerrno>
#include <cstdio>

#include "foundation/base/KDException.h"

namespace {

constexpr int kMaxEntries = 65535;
const char* const kGlobalComment = "DB";

zipFile Zip(void* handle) { return static_cast<zipFile>(handle); }
unzFile Unz(void* handle) { return static_cast<unzFile>(handle); }

bool CanOpenForReading(const char* path) {
  FILE* file = std::fopen(path, "rbe");
  if (!file) return false;
  std::fclose(file);
  return true;
}

}  // namespace

KZipArchiver::~KZipArchiver() {
  if (!archiveFileHandle) return;
  if (mode == ArchiveMode::Read) {
    if (isReadPartOpen) unzCloseCurrentFile(Unz(archiveFileHandle));
    unzClose(Unz(archiveFileHandle));
  } else {
    zipClose(Zip(archiveFileHandle), kGlobalComment);
  }
}

int KZipArchiver::GetDefaultPartSize(int64_t totalSize) const {
  for (int64_t size = 4096; size <= 131072; size *= 2) {
    const int64_t parts = totalSize / size + (totalSize % size ? 1 : 0);
    if (parts < kMaxEntries) return static_cast<int>(size);
  }
  return 262144;
}

void KZipArchiver::ThrowReadFailed(int result) const {
  KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)", archivePath, result);
}

void KZipArchiver::OpenArchive(ArchiveMode openMode) {
  KD_ASSERT(!isReadPartOpen);
  errno = 0;
  if (openMode == ArchiveMode::Read) {
    unzFile file = unzOpen64(archivePath.c_str());
    if (!file) {
      const int error = errno;
      // A file that opens but has no zip directory is a damaged or foreign archive.
      if (CanOpenForReading(archivePath.c_str()))
        KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, UNZ_BADZIPFILE);
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    const int result = unzGoToFirstFile(file);
    if (result != UNZ_OK) {
      unzClose(file);
      KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, result);
    }
    archiveFileHandle = file;
  } else {
    zipFile file = zipOpen64(archivePath.c_str(), APPEND_STATUS_CREATE);
    if (!file) {
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
    }
    archiveFileHandle = file;
  }
}

void KZipArchiver::BeginArchivePart() {
  const zip_fileinfo partFileInfo{};  // no date, no attributes
  const CStr name = CStr::Format("%010lld", bytesWritten);
  const int result = zipOpenNewFileInZip(Zip(archiveFileHandle), name.c_str(), &partFileInfo, nullptr, 0, nullptr, 0,
                                         nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION);
  if (result != ZIP_OK)
    KD_THROW(xFileWriteFailed, "Failed to open part while compressing \"%s\": %d", archivePath, result);
}

void KZipArchiver::WriteArchive(const void* data, unsigned length) {
  const int result = zipWriteInFileInZip(Zip(archiveFileHandle), data, length);
  if (result != ZIP_OK)
    KD_THROW(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\": %d", archivePath,
             result);
}

void KZipArchiver::EndArchivePart() {
  const int result = zipCloseFileInZip(Zip(archiveFileHandle));
  if (result != ZIP_OK)
    KD_THROW(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archivePath, result);
}

// Entries are read one after the other in archive order. Closing an entry read to its
// end checks its CRC; an entry whose data ends before its size is damaged.
int KZipArchiver::ReadArchive(void* buffer, int capacity) {
  unzFile file = Unz(archiveFileHandle);
  for (;;) {
    if (isReadPartOpen && unzeof(file)) {
      isReadPartOpen = false;
      int result = unzCloseCurrentFile(file);
      if (result != UNZ_OK) ThrowReadFailed(result);
      result = unzGoToNextFile(file);
      if (result == UNZ_END_OF_LIST_OF_FILE) return 0;
      if (result != UNZ_OK) ThrowReadFailed(result);
    }
    if (!isReadPartOpen) {
      const int result = unzOpenCurrentFile(file);
      if (result != UNZ_OK) ThrowReadFailed(result);
      isReadPartOpen = true;
    }
    const int n = unzReadCurrentFile(file, buffer, static_cast<unsigned>(capacity));
    if (n < 0) ThrowReadFailed(n);
    if (n > 0) return n;
    if (!unzeof(file)) ThrowReadFailed(UNZ_BADZIPFILE);
    // An empty entry: go on with the next one.
  }
}

void KZipArchiver::CloseArchive(ArchiveMode closedMode) {
  void* handle = archiveFileHandle;
  archiveFileHandle = nullptr;
  errno = 0;
  int result;
  if (closedMode == ArchiveMode::Read) {
    if (isReadPartOpen) unzCloseCurrentFile(Unz(handle));
    isReadPartOpen = false;
    result = unzClose(Unz(handle));
  } else {
    result = zipClose(Zip(handle), kGlobalComment);
  }
  const int error = errno;
  if (result != 0)
    KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)", archivePath,
             SystemErrorText(error), error, result);
}

// The directory at the end of the file must read back.
void KZipArchiver::VerifyArchive() {
  errno = 0;
  unzFile file = unzOpen64(archivePath.c_str());
  if (!file) {
    const int error = errno;
    KD_THROW(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)", archivePath,
             SystemErrorText(error), error);
  }
  unzClose(file);
}
