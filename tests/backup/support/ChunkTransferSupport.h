// Chunk uploads and downloads against a format 2.0 disk on s3rver behind the fault proxy.
// The vault database reports every insert into "chunks" as it happens (inside CommitChunk's
// transaction), and the fixture fetches the chunk's object from s3rver at that moment, so a
// test sees whether each row was written only after its object was stored, and with its
// MD5. Retry pauses go to a recording sleeper; the online probe is scripted.
// Fixtures run on the test thread; the hooks, the sleeper and the probe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "disk/vocabulary/KeyManager.h"
#include "tests/disk/support/AdvGatewayDisk.h"
#include "tests/support/TempDir.h"

// A vault database that calls a hook with the table and row id of every insert.
class HookedBackupDB : public BackupDB {
 public:
  using InsertHook = std::function<void(const std::string& table, int64_t rowId)>;
  void Open(const char* fileName) override;
  // Set before the rows of interest are written; runs on the writing thread.
  void SetInsertHook(InsertHook hook) { hook_ = std::move(hook); }

 private:
  static void OnUpdate(void* self, int operation, const char* database, const char* table, int64_t rowId);
  InsertHook hook_;
};

class ChunkTransferTest : public AdvGatewayTest {
 protected:
  static constexpr char kVault[] = "7b1f3c2e-chunk-vault";

  void SetUp() override;
  void TearDown() override;

  // A new manager on the disk and the database, with the recording sleeper and the probe.
  std::unique_ptr<ChunkManager> NewManager();

  // Packs bytes as a new block of the manager; answers its id.
  int64_t Pack(const std::string& bytes);
  // Packs one incompressible block of n bytes and closes the chunk (n above the minimum).
  int64_t PackChunk(size_t n, uint64_t seed);

  // Chunk, offset and size of a committed block.
  struct Location {
    int64_t chunkId = -1;
    int offset = 0;
    int size = 0;
  };
  Location Locate(int64_t blockId);
  std::string ReadBack(ChunkManager& manager, int64_t blockId);

  std::string ChunkObject(int64_t chunkId) { return GetChunkObjectName(kVault, chunkId).c_str(); }
  // Stores bytes as the chunk's object, straight into s3rver.
  void PutChunkObject(int64_t chunkId, const std::string& bytes);
  // The MD5 column of the chunk's row ("<none>" without a row).
  std::string RowMD5(int64_t chunkId);
  // Requests through the proxy with that method for the chunk's object.
  int ChunkRequests(const std::string& method, int64_t chunkId);
  // Answers a status for requests of method on the chunk's object, times times (-1: ever).
  void FailChunkRequests(const std::string& method, int64_t chunkId, int status, int times);
  // Answers the chunk's PUTs (times times, -1: ever) with the ETag made from etag: "%s"
  // stands for s3rver's MD5; null leaves the ETag out.
  void AnswerChunkPuts(int64_t chunkId, const char* etag, int times);
  // Drops the connection of the next PUT of the chunk after that many body bytes.
  void DropChunkUpload(int64_t chunkId, int after, int times = 1);

  std::vector<int> Pauses();
  // What the hook found at each insert into "chunks": the MD5 of the object s3rver held
  // then ("missing" when none), per chunk id, in order.
  std::map<int64_t, std::vector<std::string>> CommittedObjects();

  // Called by the recording sleeper after it has recorded a pause.
  std::function<void(int milliseconds)> onPause_;
  // The online probe; online by default.
  std::function<bool(bool allowCached)> online_ = [](bool) { return true; };

  TempDir dir_{"chunktransfer"};
  HookedBackupDB db_;
  KeyManager keys_;
  std::unique_ptr<ChunkManager> chunks_;

 private:
  std::mutex lock_;
  std::vector<int> pauses_;                                // guarded by lock_
  std::map<int64_t, std::vector<std::string>> committed_;  // guarded by lock_
};
