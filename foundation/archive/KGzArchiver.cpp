#include "foundation/archive/KGzArchiver.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/KDException.h"

namespace {

gzFile Gz(void* handle) { return static_cast<gzFile>(handle); }
}  // namespace

CStr KGzArchiver::ErrorText(void* handle, int* number) const {
  int error = Z_OK;
  const char* text = gzerror(Gz(handle), &error);
  if (error == Z_ERRNO) {
    *number = errno;
    return SystemErrorText(errno);
  }
  *number = error;
  // zlib puts the path in front of its message.
  const size_t n = archivePath.Length();
  if (std::strncmp(text, archivePath.c_str(), n) == 0 && std::strncmp(text + n, ": ", 2) == 0) text += n + 2;
  return CStr(text);
}

KGzArchiver::~KGzArchiver() {
  if (archiveFileHandle) gzclose(Gz(archiveFileHandle));
}

void KGzArchiver::OpenArchive(ArchiveMode openMode) {
  errno = 0;
  gzFile file = gzopen(archivePath.c_str(), openMode == ArchiveMode::Read ? "rbe" : "wbe");
  if (!file) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
  }
  // zlib hands out any other file as it is; that is not an archive.
  if (openMode == ArchiveMode::Read && gzdirect(file)) {
    gzclose(file);
    KD_THROW(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", archivePath, Z_DATA_ERROR);
  }
  archiveFileHandle = file;
}

void KGzArchiver::BeginArchivePart() {}

void KGzArchiver::WriteArchive(const void* data, unsigned length) {
  gzFile file = Gz(archiveFileHandle);
  if (gzwrite(file, data, length) != static_cast<int>(length)) {
    int number = 0;
    const CStr text = ErrorText(file, &number);
    KD_THROW(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\": %s (%d)", archivePath,
             text, number);
  }
}

void KGzArchiver::EndArchivePart() {
  const int result = gzflush(Gz(archiveFileHandle), Z_FULL_FLUSH);
  if (result != Z_OK)
    KD_THROW(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archivePath, result);
}

// gzread answers 0 also when the file ends inside the stream; zlib then holds
// Z_BUF_ERROR, which makes the archive truncated rather than finished.
int KGzArchiver::ReadArchive(void* buffer, int capacity) {
  gzFile file = Gz(archiveFileHandle);
  const int n = gzread(file, buffer, static_cast<unsigned>(capacity));
  if (n > 0) return n;
  int error = Z_OK;
  gzerror(file, &error);
  if (n < 0 || error == Z_BUF_ERROR) {
    int number = 0;
    const CStr text = ErrorText(file, &number);
    KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\": %s (%d, %d)", archivePath, text, number, n);
  }
  return 0;
}

void KGzArchiver::CloseArchive(ArchiveMode closedMode) {
  gzFile file = Gz(archiveFileHandle);
  archiveFileHandle = nullptr;
  errno = 0;
  const int result = gzclose(file);
  const int error = errno;
  // A reader that met a truncated stream has already thrown for it.
  if (result == Z_OK || (closedMode == ArchiveMode::Read && result == Z_BUF_ERROR)) return;
  KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)", archivePath,
           SystemErrorText(error), error, result);
}

void KGzArchiver::VerifyArchive() {
  errno = 0;
  gzFile file = gzopen(archivePath.c_str(), "rbe");
  if (!file) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Failed to open newly created archive for verification \"%s\": %s (%d)", archivePath,
             SystemErrorText(error), error);
  }
  char buffer[4096];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) {
  }
  int number = 0;
  CStr text = ErrorText(file, &number);
  const bool notGzip = gzdirect(file) != 0;
  const int closed = gzclose(file);
  if (notGzip) {
    text = "not in gzip format";
    number = Z_DATA_ERROR;
  } else if (n >= 0 && closed != Z_OK) {
    number = closed;  // Z_BUF_ERROR: the stream ends early
  } else if (n >= 0) {
    return;
  }
  KD_THROW(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)", archivePath, text, number);
}
