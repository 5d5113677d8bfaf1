// Compression of the vault database into a snapshot archive and back
// (docs/part-archives.md, "Vault database snapshots"). The method follows the vault's
// constants version when writing and the archive's first bytes when reading, so a vault
// reads the snapshots of every earlier version. Files are streamed in pieces of at most
// 1 MiB; a failure never leaves its output file behind.
//
// Reentrant: each call works on its own files and archiver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "backup/db/BlockBackupConstants.h"
#include "foundation/archive/KArchiverBase.h"
#include "foundation/archive/KGzArchiver.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

// Special part sizes of CompressFile besides a positive byte count.
namespace PartSize {
constexpr int WholeFile = -1;  // one single part
constexpr int Auto = -2;       // the archiver's own part size for the file's size
}  // namespace PartSize

// Bytes read from a source or from an archive at a time.
constexpr int kArchiveIOPiece = 1048576;

// Compresses srcFilename into a new archive destFilename with the given archiver, in
// parts of partSize bytes; the bytes read are added to *bytesRead (may be null). The
// archive is verified when closed. A source that is not read to exactly the size it had
// when opened (it grew or shrank meanwhile) fails with xFileReadFailed.
void CompressFileWith(KArchiverBase& archiver, const CStr& srcFilename, const CStr& destFilename, int64_t* bytesRead,
                      int partSize);

// Removes a file when it goes out of scope, unless kept.
class RemoveFileOnFailure {
 public:
  explicit RemoveFileOnFailure(const CStr& path) : path_(path) {}
  ~RemoveFileOnFailure() {
    if (!keep_ && !path_.IsEmpty()) std::remove(path_.c_str());
  }
  RemoveFileOnFailure(const RemoveFileOnFailure&) = delete;
  RemoveFileOnFailure& operator=(const RemoveFileOnFailure&) = delete;
  void Keep() { keep_ = true; }

 private:
  CStr path_;
  bool keep_ = false;
};

// CompressFileWith a new Archiver; on failure the archive is closed and removed.
template <class Archiver, class... Settings>
void CompressFile(const CStr& srcFilename, const CStr& destFilename, int64_t* bytesRead, int partSize,
                  Settings&&... settings) {
  RemoveFileOnFailure output(destFilename);
  try {
    Archiver archiver(std::forward<Settings>(settings)...);
    CompressFileWith(archiver, srcFilename, destFilename, bytesRead, partSize);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  output.Keep();
}

// Decompresses an archive of any of the three kinds (told by its first bytes: "PK" zip,
// "BZh" bzip2, 1f 8b gzip) into a new file destFilename; on failure the output is removed.
void DecompressFile(const CStr& srcFilename, const CStr& destFilename);

// The vault database compressed with a method (a DatabaseCompression value, the current
// constants' GetDatabaseCompression) into "<databasePath>.<random>"; returns that path.
// An unknown method fails with xNotImplemented. Gzip keeps the parts it deflated in
// partCache (may be null), so that the next compression deflates only what changed.
CStr CompressVaultDatabase(const CStr& databasePath, int method, int64_t* bytesRead,
                           const std::shared_ptr<KGzPartCache>& partCache = nullptr);
// The archive decompressed into "<archivePath>.<time>"; returns that path. An output that
// holds an SQLite database shorter than its header says (an archive cut between two
// bzip2 streams) fails with xFileDecompressFailed.
CStr DecompressVaultDatabase(const CStr& archivePath);
