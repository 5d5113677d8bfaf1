/*
 * Streams a vault database into a zip, gzip or bzip2 archive and back. CompressVaultDatabase picks
 * the archiver from the method and ends in CompressFileWith, which cuts the source into parts;
 * DecompressVaultDatabase goes through DecompressFile, which picks the archiver from the first
 * bytes, and then checks the result against its SQLite header. Errors travel as KDException, and
 * guard objects remove a partial output on the way out.
 */
#include "backup/db/VaultDatabaseArchive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/archive/KBz2Archiver.h"
#include "foundation/archive/KGzArchiver.h"
#include "foundation/archive/KZipArchiver.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/text/KestrelNumbers.h"

namespace {

uint32_t BigEndian32(const unsigned char* p) {
  // Each byte is widened to unsigned before the shift, since a promoted int could overflow into
  // its sign bit at 24.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// An SQLite file shorter than the page count its header vouches for has lost its end.
// The count is trusted only where SQLite trusts it: non-zero, and written by the same
// change as the header (change counter equal to "version valid for").
bool IsTruncatedDatabase(const char* path) {
  unsigned char header[100];
  // A file without a full 100-byte SQLite header is not judged here and counts as not truncated.
  if (ReadFileHeader(path, header, sizeof header) < int(sizeof header)) return false;
  // Sixteen bytes include the literal's terminating zero, which is part of SQLite's signature.
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return false;
  const uint32_t rawPageSize = uint32_t(header[16]) << 8 | header[17];
  // The two-byte field cannot hold 65536, so SQLite stores 1 for it; bytes 10 00 (hex) mean 4096.
  const int64_t pageSize = rawPageSize == 1 ? 65536 : rawPageSize;
  const uint32_t pageCount = BigEndian32(header + 28);
  if (pageCount == 0 || BigEndian32(header + 24) != BigEndian32(header + 92)) return false;
  const int64_t size = GetFileSize(path);
  // With 4096-byte pages and a count of 10 the file needs 40960 bytes; 36864 is truncated,
  // anything longer passes. The product is taken in 64 bits, so large databases do not overflow
  // it.
  return size >= 0 && size < pageSize * int64_t(pageCount);
}

}  // namespace

void CompressFileWith(KArchiverBase& archiver, const CStr& srcFilename, const CStr& destFilename, int64_t* bytesRead,
                      int partSize) {
  try {
    if (srcFilename.IsEmpty() || destFilename.IsEmpty())
      throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed",
                        static_cast<const KDException*>(nullptr), "srcFilename.NotEmpty() && destFilename.NotEmpty()");
    if (partSize < PartSize::Auto)
      throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed",
                        static_cast<const KDException*>(nullptr), "partSize >= PartSize::Auto");

    // Cleared so that an error left by an earlier call is not reported as the reason for this one.
    errno = 0;
    UniqueFile source(std::fopen(srcFilename.c_str(), "rbe"));
    if (!source) {
      const int error = errno;
      KD_THROW(xFileOpenFailed, "Failed to open local file for reading \"%s\": %s (%d)", srcFilename,
               SystemErrorText(error), error);
    }
    // The size at opening is the yardstick for the check after the loop.
    const int64_t size = GetOpenFileSize(source.get());

    // Bytes per part; a single part runs to the end of the file.
    int64_t part;
    if (partSize == PartSize::WholeFile)
      part = INT64_MAX;
    else if (partSize == PartSize::Auto)
      part = archiver.GetDefaultPartSize(size);
    else
      part = partSize;
    // A part size of zero, given or chosen by the archiver, would make the first read ask for
    // nothing; 1 MiB takes its place.
    if (part <= 0) part = kArchiveIOPiece;
    const size_t piece = size_t(part < kArchiveIOPiece ? part : kArchiveIOPiece);
    std::vector<unsigned char> buffer(piece);

    archiver.Open(destFilename.c_str(), ArchiveMode::Write);
    int64_t total = 0;
    int64_t inPart = 0;
    bool partOpen = false;
    // The single part is opened at once, so an empty source has its part already here.
    if (partSize == PartSize::WholeFile) {
      archiver.BeginPart();
      partOpen = true;
    }
    for (;;) {
      // A read stops at the part's end: with parts of 2621440 bytes the reads are 1048576, 1048576
      // and 524288. It never asks for zero bytes, because inPart returns to 0 when a part is full.
      const size_t want = size_t(std::min<int64_t>(int64_t(piece), part - inPart));
      const size_t n = std::fread(buffer.data(), 1, want, source.get());
      if (n == 0) {
        // fread returns 0 both at the end of the file and on an error; only the stream's error
        // flag tells them apart.
        if (std::ferror(source.get())) {
          const int error = errno;
          KD_THROW(xFileReadFailed, "Failed to read local file while compressing it \"%s\": %s (%d)", srcFilename,
                   SystemErrorText(error), error);
        }
        break;
      }
      // A part is opened only once there is data for it, so a 2 MiB source in 1 MiB parts gives
      // two parts and no empty third.
      if (!partOpen) {
        archiver.BeginPart();
        partOpen = true;
      }
      archiver.Write(buffer.data(), n);
      inPart += int64_t(n);
      total += int64_t(n);
      // Grows with every piece, so the bytes of an attempt that fails later stay counted.
      if (bytesRead) *bytesRead += int64_t(n);
      if (inPart == part && partSize != PartSize::WholeFile) {
        archiver.EndPart();
        partOpen = false;
        inPart = 0;
      }
    }
    // An empty source still makes one (empty) part, so every archive holds a stream.
    if (!partOpen && total == 0) {
      archiver.BeginPart();
      partOpen = true;
    }
    // Ends the last part when it is shorter than the others, and the single part of a whole-file
    // archive.
    if (partOpen) archiver.EndPart();

    if (total != size || archiver.BytesWritten() != size)
      KD_THROW(xFileReadFailed, "Failed to read entire file while compressing it \"%s\": %lldd / %lldd)", srcFilename,
               total, size);
    source.reset();
    archiver.Close();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void DecompressFile(const CStr& srcFilename, const CStr& destFilename) {
  errno = 0;
  UniqueFile output(std::fopen(destFilename.c_str(), "wbe"));
  if (!output) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Failed to open local backup database for write %s: %s (%d)", destFilename,
             SystemErrorText(error), error);
  }
  // Set up only after the open succeeded, so a path that could not be opened is not removed.
  RemoveFileOnFailure guard(destFilename);
  try {
    unsigned char magic[4];
    ReadFileHeader(srcFilename.c_str(), magic, sizeof magic);
    std::unique_ptr<KArchiverBase> archiver;
    // The archive's own bytes decide, not the current constants, so snapshots written with another
    // method can still be read.
    if (magic[0] == 'P' && magic[1] == 'K')
      archiver = std::make_unique<KZipArchiver>();
    else if (magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h')
      archiver = std::make_unique<KBz2Archiver>();
    else if (magic[0] == 0x1f && magic[1] == 0x8b)
      archiver = std::make_unique<KGzArchiver>();
    else
      KD_THROW(xFileDecompressFailed, "Failed to read compressed local backup database (unknown compression type): %s",
               srcFilename);

    archiver->Open(srcFilename.c_str(), ArchiveMode::Read);
    std::vector<unsigned char> buffer(kArchiveIOPiece);
    auto writeFailed = [&](int error) {
      KD_THROW(xFileWriteFailed, "Failed to write local backup database %s: %s (%d)", destFilename,
               SystemErrorText(error), error);
    };
    for (;;) {
      const int n = archiver->Read(buffer.data(), kArchiveIOPiece);
      if (n <= 0) break;
      errno = 0;
      if (std::fwrite(buffer.data(), 1, size_t(n), output.get()) != size_t(n)) writeFailed(errno);
    }
    archiver->Close();
    // The output replaces a vault database: on disk before anyone relies on it.
    errno = 0;
    // fflush must come first: fsync reaches only what has already left the stdio buffer.
    if (std::fflush(output.get()) != 0 || fsync(fileno(output.get())) != 0) writeFailed(errno);
    // Ownership is given up before fclose, which ends the stream even when it fails; the handle
    // must not be closed a second time.
    FILE* f = output.release();
    if (std::fclose(f) != 0) writeFailed(errno);
  } catch (KDException& e) {
    // Closes the output before the guard removes it.
    output.reset();
    KD_RETHROW(e);
  }
  // Reached only after the flush, sync and close have succeeded.
  guard.Keep();
}

CStr CompressVaultDatabase(const CStr& databasePath, int method, int64_t* bytesRead,
                           const std::shared_ptr<KGzPartCache>& partCache) {
  // The archive is placed beside the database, and the random suffix keeps apart the archives of
  // separate calls.
  const CStr archivePath = databasePath + CStr::Format(".%u", RandomUInt32());
  try {
    switch (method) {
      case kDatabaseCompressionZip:
        CompressFile<KZipArchiver>(databasePath, archivePath, bytesRead, PartSize::Auto);
        break;
      case kDatabaseCompressionGzip:
        CompressFile<KGzArchiver>(databasePath, archivePath, bytesRead, PartSize::Auto, 0, partCache);
        break;
      case kDatabaseCompressionBzip2:
        CompressFile<KBz2Archiver>(databasePath, archivePath, bytesRead, PartSize::Auto);
        break;
      default:
        // Fails before an archive file is created, so there is nothing to remove.
        KD_THROW(xNotImplemented, "Compression method not recognized");
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return archivePath;
}

CStr DecompressVaultDatabase(const CStr& archivePath) {
  const CStr outputPath = archivePath + CStr::Format(".%lld", GetCurrentTime());
  try {
    DecompressFile(archivePath, outputPath);
    // Looks at the output because an archive cut between two streams can decompress without an
    // error.
    if (IsTruncatedDatabase(outputPath.c_str())) {
      // DecompressFile has succeeded and kept its output, so its guard no longer removes the file.
      std::remove(outputPath.c_str());
      KD_THROW(xFileDecompressFailed, "Failed to read compressed local backup database (truncated): %s", archivePath);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return outputPath;
}
