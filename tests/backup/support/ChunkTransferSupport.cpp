/*
 * Runs a ChunkManager against a real object store and records what it does on the way. SetUp
 * starts the disk, opens the database, installs the insert hook and only then builds the manager,
 * so no chunk row can be written unobserved. When a row enters "chunks", the hook fetches that
 * chunk's object and notes its MD5 or its absence. Tests provoke trouble by adding proxy rules,
 * then compare the request log, the pauses and the noted MD5s; the last two are shared with other
 * threads and guarded by lock_.
 */
#include "tests/backup/support/ChunkTransferSupport.h"

#include <sqlite3.h>

#include <cstdio>

#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDException.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/VaultTestSupport.h"

void HookedBackupDB::Open(const char* fileName) {
  BackupDB::Open(fileName);
  // The hook belongs to the connection, so it can be set only after the base class has opened it.
  // SQLite takes a plain function pointer, hence the lambda without captures and this passed as
  // its context.
  sqlite3_update_hook(
      Connection(),
      [](void* self, int operation, const char* database, const char* table, sqlite3_int64 rowId) {
        OnUpdate(self, operation, database, table, int64_t(rowId));
      },
      this);
}

// Updates and deletes are ignored, and so are inserts made while no hook is set.
void HookedBackupDB::OnUpdate(void* self, int operation, const char*, const char* table, int64_t rowId) {
  auto* db = static_cast<HookedBackupDB*>(self);
  if (operation == SQLITE_INSERT && db->hook_) db->hook_(table, rowId);
}

void ChunkTransferTest::SetUp() {
  AdvGatewayTest::SetUp();
  StartDisk();
  db_.Open(dir_.File("vault-backup.db").c_str());
  db_.SetInsertHook([this](const std::string& table, int64_t rowId) {
    if (table != "chunks") return;
    // Inside the commit's transaction: what does s3rver hold for this row now?
    std::string md5 = "missing";
    // An exception must not leave the hook, since it would unwind through SQLite's C code. A
    // failed read is therefore noted as text beginning with "missing".
    try {
      ReadSink sink;
      ReadObject(*NewS3Request(bucket_), ChunkObject(rowId), sink);
      // The read asks for a range from 0: the whole object answers 206.
      if (!sink.statuses.empty() && (sink.statuses.back() == 200 || sink.statuses.back() == 206))
        md5 = HexMD5(sink.data);
    } catch (const KDException& e) {
      md5 = std::string("missing: ") + e.errorDetails.c_str();
    }
    // Locked only now, so that the fetch above does not hold up other threads that need the lock.
    std::lock_guard<std::mutex> guard(lock_);
    committed_[rowId].push_back(md5);
  });
  keys_.Init("secret", "chunk transfer key", nullptr, false, nullptr);
  chunks_ = NewManager();
}

void ChunkTransferTest::TearDown() {
  // The upload threads end before the disk goes.
  chunks_.reset();
  AdvGatewayTest::TearDown();
}

// The callbacks capture this, so a manager must end before the fixture does. Managers made here
// share one database, key manager and disk, which lets a test read with one what another has
// stored.
std::unique_ptr<ChunkManager> ChunkTransferTest::NewManager() {
  auto manager = std::make_unique<ChunkManager>(db_);
  manager->SetKeyManager(&keys_);
  manager->SetDisk(&Disk());
  manager->SetVaultGUID(kVault);
  // Notes the pause without waiting, so retries follow at once. The lock is released before
  // onPause_ runs; otherwise a callback that calls Pauses() would lock the same mutex twice.
  manager->SetSleeper([this](int milliseconds) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      pauses_.push_back(milliseconds);
    }
    if (onPause_) onPause_(milliseconds);
  });
  // Looks up online_ at each call, so a test can replace the probe after the manager is built.
  manager->SetOnlineProbe([this](bool allowCached) { return online_(allowCached); });
  return manager;
}

int64_t ChunkTransferTest::Pack(const std::string& bytes) {
  const int64_t id = db_.NextBlockId();
  const std::string digest = MD5Bytes(bytes);
  chunks_->AddBlock(id, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()),
                    reinterpret_cast<const uint8_t*>(digest.data()));
  chunks_->FinishPacking();
  return id;
}

int64_t ChunkTransferTest::PackChunk(size_t n, uint64_t seed) {
  const int64_t id = Pack(SeededBytes(n, seed));
  // A fill limit of 0 closes the chunk whatever it holds, so each call ends with a chunk of its
  // own.
  chunks_->CheckChunkFill(0);
  return id;
}

// Without exactly one row the test is marked failed but goes on, and the answer keeps its
// defaults, with chunk id -1.
ChunkTransferTest::Location ChunkTransferTest::Locate(int64_t blockId) {
  Location at;
  const auto rows = QueryRows(
      db_, ("SELECT chunkid, chunkoffset, size FROM blocks WHERE blockid = " + std::to_string(blockId)).c_str());
  EXPECT_EQ(rows.size(), 1u) << "block " << blockId;
  if (rows.size() == 1) std::sscanf(rows[0].c_str(), "%ld|%d|%d", &at.chunkId, &at.offset, &at.size);
  return at;
}

std::string ChunkTransferTest::ReadBack(ChunkManager& manager, int64_t blockId) {
  const Location at = Locate(blockId);
  return std::string(manager.ReadBlock(at.chunkId, at.offset, at.size).View());
}

void ChunkTransferTest::PutChunkObject(int64_t chunkId, const std::string& bytes) {
  PutObject(*NewS3Request(bucket_), ChunkObject(chunkId), bytes);
}

std::string ChunkTransferTest::RowMD5(int64_t chunkId) {
  const auto rows = QueryRows(db_, ("SELECT md5 FROM chunks WHERE chunkid = " + std::to_string(chunkId)).c_str());
  return rows.empty() ? "<none>" : rows[0];
}

int ChunkTransferTest::ChunkRequests(const std::string& method, int64_t chunkId) {
  // The closing space ends the path, so requests with a query string or a longer object name are
  // not counted.
  const std::string line = method + " /" + bucket_ + "/" + ChunkObject(chunkId) + " ";
  int n = 0;
  for (const std::string& request : Proxy().Requests()) n += request.compare(0, line.size(), line) == 0;
  return n;
}

void ChunkTransferTest::FailChunkRequests(const std::string& method, int64_t chunkId, int status, int times) {
  Proxy().Add("[{\"match\": \"" + method + " /" + bucket_ + "/" + ChunkObject(chunkId) +
              " \", \"fault\": \"status\", " + "\"code\": " + std::to_string(status) +
              ", \"times\": " + std::to_string(times) + "}]");
}

// The value is placed in a JSON rule: null stays a bare null, and double quotes inside the ETag
// are escaped, so "%s" with its quotes becomes "\"%s\"". Other characters pass unchanged, so a
// backslash in etag would alter the rule.
void ChunkTransferTest::AnswerChunkPuts(int64_t chunkId, const char* etag, int times) {
  std::string value = "null";
  if (etag) {
    value = "\"";
    for (const char* c = etag; *c; c++) value += *c == '"' ? std::string("\\\"") : std::string(1, *c);
    value += "\"";
  }
  Proxy().Add("[{\"match\": \"PUT /" + bucket_ + "/" + ChunkObject(chunkId) + " \", \"fault\": \"etag\", " +
              "\"etag\": " + value + ", \"times\": " + std::to_string(times) + "}]");
}

void ChunkTransferTest::DropChunkUpload(int64_t chunkId, int after, int times) {
  Proxy().Add("[{\"match\": \"PUT /" + bucket_ + "/" + ChunkObject(chunkId) + " \", \"fault\": \"drop\", " +
              "\"after\": " + std::to_string(after) + ", \"times\": " + std::to_string(times) + "}]");
}

// Answers a copy made under the lock, so the caller can examine it while upload threads go on
// recording.
std::vector<int> ChunkTransferTest::Pauses() {
  std::lock_guard<std::mutex> guard(lock_);
  return pauses_;
}

std::map<int64_t, std::vector<std::string>> ChunkTransferTest::CommittedObjects() {
  std::lock_guard<std::mutex> guard(lock_);
  return committed_;
}
