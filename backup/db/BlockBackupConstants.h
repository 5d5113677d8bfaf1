// BlockBackupConstants: what fixes the layout of a vault's data for the life of the vault,
// in three versions. The version in force is the vault database's "constantsversion" key,
// so every computer that opens the vault uses the same constants
// (docs/block-backup-constants.md). The objects are immutable; any thread may read them.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

class BackupDB;

// Compression of the vault-database archives.
enum DatabaseCompression : int {
  kDatabaseCompressionZip = 0,
  kDatabaseCompressionGzip = 1,
  kDatabaseCompressionBzip2 = 2,
};

// Block-size parameters of the content-defined chunking for one file.
struct ChunkParameters {
  int minBlockSize;
  int divisor;
  int maxBlockSize;
};

// Files whose contents are already compressed get large blocks, all others small ones.
constexpr ChunkParameters kCompressedTypeChunkParameters = {231936, 272384, 1412608};
constexpr ChunkParameters kOrdinaryChunkParameters = {14843, 17432, 90406};

class BlockBackupConstants {
 public:
  virtual ~BlockBackupConstants() = default;
  // The block sizes for a file with this extension (without its dot; compared without
  // regard to case; empty or null for none).
  virtual void GetChunkParameters(const char* extension, int* minBlockSize, int* divisor, int* maxBlockSize) const = 0;
  // A DatabaseCompression value.
  virtual int GetDatabaseCompression() const = 0;
  // The largest vault database, in bytes, the version supports.
  virtual int64_t GetMaxDbSizeSupported() const = 0;

  ChunkParameters ChunkParametersFor(const char* extension) const {
    ChunkParameters p;
    GetChunkParameters(extension, &p.minBlockSize, &p.divisor, &p.maxBlockSize);
    return p;
  }
};

class BlockBackupConstantsV1 : public BlockBackupConstants {
 public:
  static constexpr int64_t kMaxDbSize = 2147483648LL;  // 2 GiB
  void GetChunkParameters(const char* extension, int* minBlockSize, int* divisor, int* maxBlockSize) const override;
  int GetDatabaseCompression() const override { return kDatabaseCompressionZip; }
  int64_t GetMaxDbSizeSupported() const override { return kMaxDbSize; }
};

// Versions 2 and 3 keep the chunking of version 1, so a change of version never moves
// block boundaries; only the archives and the size limit differ.
class BlockBackupConstantsV2 : public BlockBackupConstantsV1 {
 public:
  static constexpr int64_t kMaxDbSize = 2199023255552LL;  // 2 TiB
  int GetDatabaseCompression() const override { return kDatabaseCompressionGzip; }
  int64_t GetMaxDbSizeSupported() const override { return kMaxDbSize; }
};

class BlockBackupConstantsV3 : public BlockBackupConstantsV1 {
 public:
  static constexpr int64_t kMaxDbSize = 2199023255552LL;  // 2 TiB
  int GetDatabaseCompression() const override { return kDatabaseCompressionBzip2; }
  int64_t GetMaxDbSizeSupported() const override { return kMaxDbSize; }
};

// The extension that chooses a file's chunk parameters: the text after the last '.' of
// the path's last component; empty when that has none.
CStr ChunkingExtension(const char* path);

// The version a vault database of this size goes on with, from its stored
// "constantsversion" (0 when absent). store is set when the key must be written back:
//   0 -> 2; 1 -> 1 below 2 GiB, 3 from 2 GiB; 2 -> 2; 3 and above -> 3 (key unchanged).
// Version 1 or 2 at 2 TiB or more throws "xAssertFailed"; a size of -1 (unknown) keeps
// the version.
int ChooseConstantsVersion(int64_t storedVersion, int64_t databaseSize, bool& store);

// The three versions of a vault engine and the one in force (version 2 until a database
// says otherwise). Owned by the engine; changed only on the thread that opens the vault
// database, read by the others while the database is open.
class BlockBackupConstantsSet {
 public:
  static constexpr const char* kVersionKey = "constantsversion";

  const BlockBackupConstants& Current() const { return *current_; }
  int CurrentVersion() const;

  // Reads the version of the open vault database, chooses with the size of its file
  // (-1 when unknown) and writes a new version back. A failure leaves the current
  // constants as they were.
  void Select(BackupDB& db, int64_t databaseSize);

 private:
  const BlockBackupConstants& ForVersion(int version) const;

  BlockBackupConstantsV1 v1_;
  BlockBackupConstantsV2 v2_;
  BlockBackupConstantsV3 v3_;
  const BlockBackupConstants* current_ = &v2_;
};
