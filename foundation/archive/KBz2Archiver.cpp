/*
 * Writes each part as a bzip2 stream of its own, one after another in a single stdio file, and
 * reads them back joined into one run of bytes. One stream handle serves both directions and is
 * null between streams: beginning a part opens it, ending the part finishes it, while reading
 * opens the next stream by itself. Because libbz2 reads the file in blocks, input past one
 * stream's end is carried over to the next.
 */
#include "foundation/archive/KBz2Archiver.h"

#include <bzlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/base/KDException.h"

namespace {

// In units of 100,000 bytes, so a default part of 32768 bytes fits in one block.
constexpr int kBlockSize100k = 1;
constexpr int kWorkFactor = 30;

FILE* File(void* handle) { return static_cast<FILE*>(handle); }

}  // namespace

KBz2Archiver::~KBz2Archiver() {
  // The stream goes before the file, because libbz2 still uses the FILE while closing.
  if (bzFileHandle) {
    int bzerror = BZ_OK;
    if (mode == ArchiveMode::Write) {
      if (archiveFileHandle) std::clearerr(File(archiveFileHandle));  // else libbz2 keeps the stream
      BZ2_bzWriteClose(&bzerror, bzFileHandle, 1, nullptr, nullptr);
    } else
      BZ2_bzReadClose(&bzerror, bzFileHandle);
  }
  if (archiveFileHandle) {
    std::fclose(File(archiveFileHandle));
    RemoveAbandonedFile();
  }
}

int KBz2Archiver::GetDefaultPartSize(int64_t) const { return 32768; }

void KBz2Archiver::OpenArchive(ArchiveMode openMode) {
  errno = 0;
  FILE* file = std::fopen(archivePath.c_str(), openMode == ArchiveMode::Read ? "rbe" : "wbe");
  if (!file) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", archivePath, SystemErrorText(error), error);
  }
  // BZ_MAX_UNUSED is the most input libbz2 can hand back, so the copy in ReadArchive always fits.
  if (openMode == ArchiveMode::Read && !unusedBuffer) unusedBuffer.reset(new char[BZ_MAX_UNUSED]);
  unusedLength = 0;
  archiveFileHandle = file;
}

void KBz2Archiver::BeginArchivePart() {
  int bzerror = BZ_OK;
  BZFILE* stream = BZ2_bzWriteOpen(&bzerror, File(archiveFileHandle), kBlockSize100k, 0, kWorkFactor);
  if (bzerror != BZ_OK) KD_THROW(xFileOpenFailed, "Failed to open archive \"%s\" (%d)", archivePath, bzerror);
  bzFileHandle = stream;
}

void KBz2Archiver::WriteArchive(const void* data, unsigned length) {
  int bzerror = BZ_OK;
  // A length above INT_MAX turns negative in the cast; libbz2 answers that with BZ_PARAM_ERROR,
  // which throws below.
  BZ2_bzWrite(&bzerror, bzFileHandle, const_cast<void*>(data), static_cast<int>(length));
  if (bzerror != BZ_OK)
    KD_THROW(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\" (%d)", archivePath,
             bzerror);
}

void KBz2Archiver::EndArchivePart() {
  KD_ASSERT(bzFileHandle);
  void* stream = bzFileHandle;
  // Cleared before closing, so that after a throw neither CloseArchive nor the destructor closes
  // the stream again.
  bzFileHandle = nullptr;
  int bzerror = BZ_OK;
  errno = 0;
  BZ2_bzWriteClose(&bzerror, stream, 0, nullptr, nullptr);
  const int error = errno;
  if (bzerror != BZ_OK) {
    // libbz2 keeps the stream after an I/O error; abandoning it frees it.
    int ignored = BZ_OK;
    // With the error flag still set, the second close would return early too and free nothing.
    std::clearerr(File(archiveFileHandle));
    BZ2_bzWriteClose(&ignored, stream, 1, nullptr, nullptr);
  }
  if (bzerror != BZ_OK)
    KD_THROW(xFileWriteFailed, "Failed to finalize part in compressed archive \"%s\": %s (%d, %d)", archivePath,
             SystemErrorText(error), error, bzerror);
}

bool KBz2Archiver::AtFileEnd() {
  FILE* file = File(archiveFileHandle);
  const int c = std::getc(file);
  if (c != EOF) {
    std::ungetc(c, file);
    return false;
  }
  // getc returns EOF for a read error as well, which must not pass for the archive's end.
  if (std::ferror(file))
    KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\": (%d, %d)", archivePath, BZ_IO_ERROR, 0);
  return true;
}

// Stream after stream: the input libbz2 read beyond the end of one stream waits in
// unusedBuffer and starts the next. A stream that is open may still hold output when
// the whole file has been read, so the end of the file counts only between streams.
int KBz2Archiver::ReadArchive(void* buffer, int capacity) {
  for (;;) {
    int bzerror = BZ_OK;
    if (!bzFileHandle) {
      // Leftover input is checked first. With two streams of 1000 bytes, the first read takes all
      // 2000: the file is at its end, yet 1000 bytes wait in unusedBuffer and hold the second
      // stream.
      if (unusedLength == 0 && AtFileEnd()) return 0;
      BZFILE* stream = BZ2_bzReadOpen(&bzerror, File(archiveFileHandle), 0, 0, unusedBuffer.get(), unusedLength);
      if (bzerror != BZ_OK) {
        int ignored;
        BZ2_bzReadClose(&ignored, stream);
        KD_THROW(xFileOpenFailed, "Failed to open part in archive \"%s\" (%d)", archivePath, bzerror);
      }
      bzFileHandle = stream;
      unusedLength = 0;  // libbz2 copied them
    }
    const int n = BZ2_bzRead(&bzerror, bzFileHandle, buffer, capacity);
    if (bzerror == BZ_OK) return n;
    // A file cut off inside a stream arrives here as BZ_UNEXPECTED_EOF.
    if (bzerror != BZ_STREAM_END)
      KD_THROW(xFileDecompressFailed, "Failed to read archive \"%s\": (%d, %d)", archivePath, bzerror, n);

    void* unused = nullptr;
    int unusedCount = 0;
    // Allowed only after BZ_STREAM_END; the bytes lie inside the stream, so they are copied out
    // before BZ2_bzReadClose frees it.
    BZ2_bzReadGetUnused(&bzerror, bzFileHandle, &unused, &unusedCount);
    KD_ASSERT(BZ_OK == bzerror);
    if (unusedCount > 0) {
      KD_ASSERT(unusedBuffer);
      std::memcpy(unusedBuffer.get(), unused, static_cast<size_t>(unusedCount));
    }
    unusedLength = unusedCount;
    void* finished = bzFileHandle;
    bzFileHandle = nullptr;
    BZ2_bzReadClose(&bzerror, finished);
    KD_ASSERT(BZ_OK == bzerror);
    // A stream can end without output in this call (its end marker came after the
    // last byte was handed out, or the part was empty): go on with the next.
    if (n > 0) return n;
  }
}

void KBz2Archiver::CloseArchive(ArchiveMode closedMode) {
  FILE* file = File(archiveFileHandle);
  archiveFileHandle = nullptr;
  void* stream = bzFileHandle;
  bzFileHandle = nullptr;
  unusedLength = 0;
  int bzerror = BZ_OK;
  if (stream && closedMode == ArchiveMode::Write) {
    std::clearerr(file);
    BZ2_bzWriteClose(&bzerror, stream, 1, nullptr, nullptr);
    std::fclose(file);
    throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", static_cast<const KDException*>(nullptr),
                      "bzFileHandle left open");
  }
  if (stream) BZ2_bzReadClose(&bzerror, stream);
  errno = 0;
  // fclose writes out what stdio still buffers, so a full disk may show only here.
  const int result = std::fclose(file);
  const int error = errno;
  KD_ASSERT(BZ_OK == bzerror);
  if (result != 0)
    KD_THROW(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d, %d)", archivePath,
             SystemErrorText(error), error, result);
}
