// ChunkManager: packs the new blocks of a backup run into chunks, uploads them, and reads
// blocks back from downloaded chunks.
//
// Packing half: packs the new blocks into chunks of about 1 MiB (each block deflated when
// that makes it shorter and encrypted on its own when the disk has a current key), decides
// when a chunk is closed, finds blocks that are packed but not yet committed, and decodes
// one block record back into the block's bytes. The chunk format is in
// docs/chunk-format.md. Records are encoded on a pool of packing threads (RecordEncoderPool)
// and packed in the order the blocks were added, with each chunk-fill check in its place
// among them, so the chunks are the same whatever the number of threads.
//
// Transfer half (ChunkManagerTransfer.cpp): closed chunks wait in the upload queue (at most
// five; packing stalls beyond that). With a disk bound, the "ChunkUploadThreads" pool
// stores each one with KestrelDiskBase::UploadChunk and hands it to the
// "ChunkConfirmThreads", which (unless the store's answer named the chunk's MD5 as its
// ETag) ask storage for the object (a chunk answered with success but not stored as sent
// is sent again; six attempts in all), commit it with BackupDB::CommitChunk and only then
// release it, while the upload thread sends the next chunk (with kMaxConfirming chunks
// waiting for them, it confirms its own). Until the
// release its blocks stay findable through FindActiveBlock, afterwards through
// BackupDB::FindBlock. The first upload that
// fails for good is recorded and cancels the rest. A chunk is hashed once, before its
// upload: by the packer when other chunks already wait, else by its upload thread; the
// HTTP client checks the store's ETag against that digest instead of hashing the bytes it
// sends, and the confirmation and the commit use it too. Without a disk, closed chunks
// wait for an uploader of the caller's (TakeQueuedChunk, then ReleaseChunk after the
// commit).
// For a restore, chunks are downloaded (21 attempts) into "<vault guid>-<chunk id>.chunk"
// files in the disk's cache folder and checked against their MD5 in the vault database;
// ReadBlock decodes one record of the chunk held in memory; QueueBlockRead has it decoded on
// the decode threads ("decodeThreads") ahead of the restore's writes, the chunk shared with
// them rather than copied. The restore plans the chunks it
// will need next (PlanChunk); the prefetch threads make the first attempt at them while the
// worker decodes (writing its cache file too, under a name of its own that DownloadChunk
// renames once the chunk is checked), and DownloadChunk takes what they brought as that
// attempt's outcome. Each
// downloaded byte is hashed once, by the HTTP client; that digest serves the storage's
// ETag check and the chunk's MD5 check.
//
// Threads: packing (AddBlock, CheckChunkFill, FinishPacking, QueueCurrentChunk,
// DropCurrentChunk, the packing settings), DecodeBlock, the run's calls (StartUploads,
// StopUploads, ResetForRun, WaitForUploads, AbortUploads) and the restore's (PlanChunk,
// DownloadChunk, ReadBlock, the block reads, the cache) run on the vault's worker thread
// only; the prefetch threads only fetch and the decode threads only decode. FindActiveBlock, TakeQueuedChunk,
// ReleaseChunk, CancelUploads, GetUploadError and the counters may be used from any thread. The setters belong before
// the first transfer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backup/chunks/BlockCompressor.h"
#include "backup/chunks/BlockDecoderPool.h"
#include "backup/chunks/BlockRecordDecoder.h"
#include "backup/chunks/ChunkPrefetcher.h"
#include "backup/chunks/RecordEncoderPool.h"
#include "backup/db/ActiveChunk.h"
#include "disk/vocabulary/ActiveOperation.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/KThreadPool.h"

struct HTTPDataReceivedContext;
class BackupDB;
class KDException;
class KestrelDiskBase;
class KeyManager;

// Packing threads of every chunk manager made from now on ("0": the CPUs the process may
// use, at most 8).
extern KestrelSetting packingThreadsSetting;
// Threads decoding a restore's blocks ("0": the CPUs the process may use, at most 4; "1":
// the worker decodes them itself) and the bytes their blocks may hold at once (the
// BlockDecoderPool's count), for every chunk manager made from now on.
extern KestrelSetting decodeThreadsSetting;
extern KestrelSetting decodeBytesSetting;

class ChunkManager {
 public:
  static constexpr int kMinChunkSize = 768000;
  static constexpr int kTargetChunkSize = 1048576;
  static constexpr int kMaxChunkSize = 1572864;
  // Largest block the chunker cuts, and so the most a record may inflate to.
  static constexpr int kMaxBlockSize = 1500000;

  // Record flags and header lengths.
  static constexpr uint8_t kRecordCompressed = 1;
  static constexpr uint8_t kRecordEncrypted = 2;
  static constexpr int kRandomLength = 16;
  static constexpr int kPlainHeader = 1;
  static constexpr int kEncryptedHeader = 1 + kRandomLength;

  // Transfers.
  static constexpr int kMaxQueuedChunks = 5;
  static constexpr int kUploadAttempts = 6;
  // Threads confirming stored chunks (and committing their rows) while the upload threads
  // send the next ones, and the stored chunks that may wait for them or be confirmed at
  // once; beyond that an upload thread confirms its own chunk.
  static constexpr int kConfirmThreads = 2;
  static constexpr int kMaxConfirming = 4;
  static constexpr int kDownloadAttempts = 21;
  // Cache files kept by TrimChunkCache beyond those of the latest group.
  static constexpr int kKeptChunkFiles = 50;

  // Pauses of the retries (milliseconds); the offline polls are pauses of 1000 ms.
  using Sleeper = std::function<void(int milliseconds)>;
  // KestrelOnlineCheck::IsOnline(allowCached) as the transfers ask it.
  using OnlineProbe = std::function<bool(bool allowCached)>;

  explicit ChunkManager(BackupDB& db);
  // Releases every chunk still held (nothing is uploaded).
  ~ChunkManager();
  ChunkManager(const ChunkManager&) = delete;
  ChunkManager& operator=(const ChunkManager&) = delete;

  // Where the current key comes from: the online disk's key manager, read anew for every
  // block. Null (the default) or an empty current key: records are stored unencrypted.
  void SetKeyManager(const KeyManager* keys) { keys_ = keys; }

  // Packing threads: 1 encodes every record on the calling thread. Taken as 1 to
  // kMaxPackingThreads. Set while no block waits to be packed (else "xAssertFailed").
  // A new manager takes DefaultPackingThreads(): packingThreadsSetting when it reads as a
  // positive number, else the CPUs the process may use (UsableCpuCount), at most
  // kDefaultPackingThreadsCap.
  static constexpr int kDefaultPackingThreadsCap = 8;
  static constexpr int kMaxPackingThreads = 64;
  static int DefaultPackingThreads();
  void SetPackingThreads(int threads);
  int PackingThreads() const { return packingThreads_; }
  // Where the compressors of the packing threads come from (null: NewBlockCompressor).
  // Set while no block waits to be packed.
  void SetCompressorFactory(BlockCompressorFactory factory);

  // Hands one block (copied) to the packing threads. Its record is packed into the current
  // chunk after the blocks added before it, first closing the chunk when the block's
  // length would carry it beyond kMaxChunkSize. Blocks added earlier whose records are
  // ready are packed now; a failure to encode or pack one of them is thrown here (or by
  // the next call that packs it) and that block is left out. At most the packing pool's
  // slots (RecordEncoderPool) of blocks wait; beyond that the call waits for the oldest.
  // With waitedFor (the last block of a file, which FinishPacking waits for next) a
  // packing thread is woken for the block at once; the packing order is the same.
  void AddBlock(int64_t blockId, const uint8_t* data, int length, const uint8_t digest[16], bool waitedFor = false);
  // After a block: closes the current chunk when it is full enough, given the bytes of the
  // file still to come (0 at the end of a file, -1 when not known). The check is made when
  // the blocks added before it are packed.
  void CheckChunkFill(int64_t bytesStillToCome);
  // Waits for every block added and packs it, with the fill checks among them; answers the
  // record bytes (headers included) packed since the previous call, or since
  // ResetRunCounters.
  int64_t FinishPacking();

  // Files whose blocks are packed while later files are read. BeginFileMark before each
  // attempt at a file (the blocks added before it count for no file), EndFileMark after
  // the file's last block and fill check. From the first mark of a run on, a block that
  // cannot be encoded or packed no longer throws: its failure goes to the file whose
  // blocks it is among, and its id to the failed blocks (a later file that took the id
  // from FindActiveBlock must fail too). Cancelling still throws.
  struct PackedFile {
    int64_t bytes = 0;  // record bytes packed for the file, headers included
    std::unique_ptr<KDException> error;
  };
  void BeginFileMark();
  void EndFileMark();
  // The oldest marked file whose blocks are all packed, in the order of the marks. With
  // wait, waits for its records; false when no file is marked (or, without wait, none is
  // packed yet).
  bool TakePackedFile(PackedFile& file, bool wait);
  // Files marked and not yet taken.
  int MarkedFileCount() const { return markedFiles_; }
  // A block of this run whose record could not be packed.
  bool IsFailedBlock(int64_t blockId) const { return failedBlocks_.count(blockId) != 0; }
  // After the last file: failures to pack throw again (ResetForRun does the same).
  void StopFileMarks() { marking_ = false; }
  // The block id of a digest among the blocks waiting to be packed and the chunks being
  // filled, queued or uploading; -1.
  int64_t FindActiveBlock(const uint8_t digest[16]);
  // Turns one block record into the block's bytes, in place. A record that cannot be
  // decoded throws and leaves the record's contents unspecified: "xAssertFailed" for an
  // encrypted record without a current key or shorter than 18 bytes, "xInvalidBlockData"
  // for an empty record, unknown flags, or compressed data that is not exactly one zlib
  // stream of at most kMaxBlockSize bytes.
  void DecodeBlock(CStr& record);

  // Packs the blocks still waiting (FinishPacking), then closes the current chunk: it
  // joins the upload queue. With a disk bound, first waits while kMaxQueuedChunks chunks
  // are queued (until one is taken or the uploads are cancelled), then starts the upload
  // pool (one thread) when it is not running and posts the chunk to it.
  void QueueCurrentChunk();
  // Releases the current chunk and forgets the blocks still waiting to be packed, without
  // queueing anything.
  void DropCurrentChunk();
  // Blocks still waiting to be packed are not counted.
  bool HasCurrentChunk() const { return current_ != nullptr; }
  // Between operations: stops the packing threads and frees their slots and the buffers
  // of pooled chunks (made again when needed). Nothing when blocks wait or a chunk is active.
  void ReleaseIdleMemory();

  // The uploader's side. The first queued chunk (no longer queued, still active), or null.
  ActiveChunk* TakeQueuedChunk() { return uploadQueue_.PopFirst(); }
  int QueuedChunkCount() const { return uploadQueue_.Count(); }
  int ActiveChunkCount() const { return activeChunks_.Count(); }
  // Ends a chunk's life: out of the active chunks (its blocks are no longer found here),
  // emptied and back into the pool.
  void ReleaseChunk(ActiveChunk* chunk);

  // Record bytes added to chunks (progress).
  int64_t PackedBytes() const { return packedBytes_.load(std::memory_order_relaxed); }

  // ---- Transfers (ChunkManagerTransfer.cpp)

  // The online disk holding the vault; chunks are uploaded only with a disk bound.
  void SetDisk(KestrelDiskBase* disk) { disk_ = disk; }
  // The vault's GUID (letters, digits and '-' only: it names local files).
  void SetVaultGUID(const char* vaultGUID);
  const CStr& VaultGUID() const { return vaultGUID_; }
  // The activity-log id handed to every chunk transfer (0: the daily log).
  void SetLogID(int64_t logID) { logID_.store(logID, std::memory_order_relaxed); }
  // Null brings back the defaults: a wait on KClock that a cancel ends early, and the
  // disk's online check (KestrelOnlineCheck::Global when it has none).
  void SetSleeper(Sleeper sleeper);
  void SetOnlineProbe(OnlineProbe probe);

  // Upload threads for a run whose job names no count: the CPUs the process may use
  // (UsableCpuCount), at least 2 (uploads mostly wait for the network), at most the
  // storage's preferred streams (at least 1).
  static int DefaultUploadThreads(int storageStreams);
  // Starts the upload pool (one thread, at most maxThreads) unless it runs.
  void StartUploads(int maxThreads);
  // Shuts the pool down, waiting at most 30 s for uploads under way.
  void StopUploads();
  bool UploadsRunning() const { return poolRunning_.load(std::memory_order_acquire); }
  // The most upload threads of the pool started last (0: none started yet).
  int UploadThreadLimit() const { return uploadThreadLimit_.load(std::memory_order_relaxed); }
  // At the start of a run, cleanup or restore: forgets blocks still waiting to be packed;
  // no chunk may be active ("xAssertFailed"); clears the cancel flag and forgets the
  // recorded error.
  void ResetForRun();
  // Packs the blocks still waiting, queues the current chunk and waits until every chunk
  // is uploaded or given up; then throws a copy of the recorded error, if any.
  void WaitForUploads();
  // Cancels, waits until the upload threads let go of their chunks, and drops the blocks
  // waiting to be packed, the current chunk and any chunk still queued, without uploading
  // them.
  void AbortUploads();
  // Sets the cancel flag: uploads and downloads stop with "xOperationAborted", pauses end.
  void CancelUploads();
  bool IsCancelled() const { return cancel_.load(std::memory_order_acquire); }
  // The first upload failure of this run (the backup run checks it after every file), or
  // null; valid until ResetForRun.
  const KDException* GetUploadError() const;
  // Bytes handed to the storage layer / received from it, less those of failed attempts.
  int64_t UploadedBytes() const { return uploadedBytes_.load(std::memory_order_relaxed); }
  int64_t DownloadedBytes() const { return downloadedBytes_.load(std::memory_order_relaxed); }
  // The packed and uploaded byte counters back to 0, at the start of a backup run.
  void ResetRunCounters() {
    packedBytes_.store(0, std::memory_order_relaxed);
    uploadedBytes_.store(0, std::memory_order_relaxed);
    packedSinceFinish_ = 0;
  }
  // Chunks taken by an upload thread and not yet committed or given up.
  int UploadingChunkCount() const { return uploading_.Count(); }
  // Packed chunks waiting for room in the full upload queue (tests wait on it).
  int ChunksWaitingForRoom() const { return waitingForRoom_.load(); }

  // Makes sure the chunk's cache file exists (a chunk downloaded before is not fetched
  // again). The object must match the MD5 of its chunks row; after kDownloadAttempts
  // failures the last one is thrown. For a planned chunk the first attempt is the prefetch
  // threads' (waited for here); its bytes count as downloaded when taken.
  void DownloadChunk(int64_t chunkId);
  // The restore's next needs, in the order DownloadChunk will ask for them: a chunk whose
  // cache file does not exist is fetched ahead (within the prefetch limits).
  void PlanChunk(int64_t chunkId);
  // Chunks planned and not yet taken by DownloadChunk.
  int PlannedChunkCount() const { return prefetcher_.PlannedCount(); }
  // A hook DownloadChunk calls (worker thread) before each chunk it takes or fetches, so the
  // restore can plan its next files' chunks while a long file uses up the plan; none: only
  // what was planned before. Answers the hook it replaces.
  std::function<void()> SwapPlanAhead(std::function<void()> planAhead) {
    return std::exchange(planAhead_, std::move(planAhead));
  }
  // Chunks in flight at once and bytes held by the prefetch (default 4 and 32 MiB; 0
  // chunks: no prefetch). Set before a restore.
  void SetPrefetchLimits(const ChunkPrefetcher::Limits& limits) { prefetcher_.SetLimits(limits); }
  // Ends the prefetch: its threads stop and what they held is freed (also by
  // DeleteChunkCache, ResetForRun and the destructor).
  void StopPrefetch() { prefetcher_.Stop(); }
  const ChunkPrefetcher& Prefetcher() const { return prefetcher_; }
  // The decoded bytes of the block record of size bytes at chunkOffset. The chunk is read
  // from its cache file (downloaded first when needed) unless it is the one in memory or
  // kept there (fetched ahead since the last trim); a file that does not match the chunk's
  // MD5 is fetched again.
  CStr ReadBlock(int64_t chunkId, int chunkOffset, int size);
  // The same read, with the decoding and the block's MD5 on the decode threads, ahead of
  // the caller, who takes the blocks back in the order queued (TakeBlockRead). The chunk
  // is made ready now, as ReadBlock does; what that throws comes back with the block, in
  // order, as does a failure to decode. False (nothing done) when the blocks queued hold
  // too much already: take the first of them before queueing more.
  //
  // Each byte is hashed once: a chunk that matched the MD5 of its row (as it was
  // downloaded, or read back from its cache file) holds the bytes that were stored, so
  // the blocks of its records are not hashed again, except the first encrypted block
  // read from it in the run (again when that block's read was dropped before it was
  // taken): that one's MD5 proves the key (a key other than the one the chunk was stored
  // under decrypts to other bytes). Until a chunk's key is proven, its other encrypted
  // blocks are hashed when taken. The blocks of a chunk without MD5 are each hashed.
  bool QueueBlockRead(int64_t chunkId, int chunkOffset, int size, int64_t hash1, int64_t hash2);
  // The first block queued and not yet taken: its bytes and whether they are the block
  // whose MD5 is hash1 and hash2, or the failure; null when none is queued.
  std::unique_ptr<BlockDecoderPool::Job> TakeBlockRead();
  // Forgets the blocks queued (after the decode threads are done with them).
  void DropBlockReads();
  int QueuedBlockReads() const { return decoders_ ? decoders_->QueuedCount() : 0; }
  // Decode threads and bytes held; a new manager takes DefaultDecodeThreads() and
  // DefaultDecodeBytes() (the settings). Set while no block read is queued.
  void SetDecodeLimits(int threads, int64_t bytesHeld);
  static constexpr int kDefaultDecodeThreadsCap = 4;
  static int DefaultDecodeThreads();
  static int64_t DefaultDecodeBytes();
  const BlockDecoderPool* Decoders() const { return decoders_.get(); }
  // Deletes the oldest cache files beyond the kKeptChunkFiles newest (or beyond those
  // downloaded since the last trim, when more), and lets go of the chunks fetched ahead
  // that were kept in memory for the file just restored.
  void TrimChunkCache();
  // Deletes every cache file of this manager, forgets the chunk in memory and the block
  // reads queued, and ends the decode threads.
  void DeleteChunkCache();
  // "<cache folder><vault guid>-<chunk id>.chunk".
  CStr ChunkFilePath(int64_t chunkId) const;
  // Ids of the chunks whose cache files exist, oldest first.
  const std::vector<int64_t>& DownloadedChunks() const { return downloaded_; }

 private:
  ActiveChunk* AllocateChunk();
  // A block waiting to be packed (slot), or after them a chunk-fill check or a file's mark
  // (no slot).
  enum class StepKind : uint8_t { kBlock, kFillCheck, kFileStart, kFileEnd };
  struct PackStep {
    RecordEncoderPool::Slot* slot;
    int64_t bytesStillToCome;
    StepKind kind = StepKind::kBlock;
  };
  RecordEncoderPool& Encoders();
  // Packs the steps from the first on while their records are ready; with wait, all (with
  // untilFile, until a marked file is packed).
  void PackSteps(bool wait, bool untilFile = false);
  // A step without a block, taken off the front.
  void RunMark(const PackStep& step);
  // Records a block's failure for its file (once marks are in use; else false).
  bool KeepPackFailure(int64_t blockId, const KDException& e);
  // Packs the first step's record (ready) and frees its slot.
  void PackFirstRecord();
  // Removes the first step (under the index lock) and frees its slot.
  void PopStep();
  // Forgets every step, after the threads are done with their slots.
  void DiscardSteps();
  // The chunk-fill rules on the current chunk.
  void CloseIfFull(int64_t bytesStillToCome);
  // Closes the current chunk as QueueCurrentChunk does, without packing first.
  void CloseCurrentChunk();
  // Makes the chunk the one in memory (cachedChunk_): kept, read from its cache file
  // (checked) or downloaded.
  void MakeChunkReady(int64_t chunkId);
  // Lets go of the chunk in memory; its buffer is kept for the next when nobody shares it.
  void ClearCachedChunk();
  BlockDecoderPool& DecoderPool();

  // Transfers.
  struct UploadAttempt;
  struct DownloadAttempt;
  static bool ReadForUpload(char* buffer, int* count, int maximum, void* attempt);
  static void WriteDownloaded(const char* data, int length, HTTPDataReceivedContext& context);
  static void WritePrefetched(const char* data, int length, HTTPDataReceivedContext& context);
  // One attempt at a chunk on a prefetch thread.
  void Prefetch(int64_t chunkId, CStr& data, MD5Hasher& digest, const std::atomic<bool>& stop);
  static intptr_t UploadThreadEntry(void* self);
  static intptr_t ConfirmThreadEntry(void* self);
  // A stored chunk on its way to its commit: the attempts failed so far, and whether the
  // store's answer to its last attempt confirmed it (an ETag of its MD5).
  struct StoredChunk {
    ActiveChunk* chunk = nullptr;
    int failures = 0;
    bool confirmed = false;
  };
  // Queues a stored chunk for a confirming thread; false when none runs or
  // kMaxConfirming chunks already wait or are being confirmed.
  bool HandOverForConfirmation(const StoredChunk& stored);
  // Shuts the confirming threads down (limit in milliseconds, 0: none) and finishes the
  // chunks none of them took.
  void StopConfirming(int64_t limitMs);
  // Cancels and ends the upload threads for good (destructor).
  void StopUploadThreads();
  void StartPool(int maxThreads);
  // Takes the first queued chunk onto the uploading list; null when the queue is empty.
  ActiveChunk* TakeChunkForUpload();
  // An upload thread's part: stores the chunk (with its retries), then hands it over for
  // confirmation, or confirms it itself.
  void UploadChunk(ActiveChunk* chunk);
  // Sends the whole chunk until storage answers success; a failure (an answer whose ETag
  // names another MD5 among them) counts against the chunk's attempts (CountFailure).
  // True when the answer confirmed the bytes (KestrelDiskBase::UploadChunk).
  bool SendChunk(ActiveChunk& chunk, int& failures);
  // One more failed attempt: rethrows e when it was the last or cannot get better, else
  // pauses (or waits for the network) before the next.
  void CountFailure(const ActiveChunk& chunk, KDException& e, int& failures);
  // After a stored chunk's upload: confirms it unless the store's answer did (a chunk not
  // stored as sent is sent again, within its attempts), commits its rows and releases it;
  // a failure is recorded.
  void FinishStoredChunk(StoredChunk stored);
  // Asks storage for the chunk's object after its upload: "xContentVerificationFailed"
  // when it is missing, or its size (or the MD5 its ETag names) is not what was sent.
  void ConfirmStored(const ActiveChunk& chunk);
  // Off the uploading list and released, as one step for the waiters.
  void FinishUpload(ActiveChunk* chunk);
  void RecordUploadError(const KDException& e);
  // After a failed attempt: waits for the network (WaitUntilOnline, a cancel ends it) when
  // the failure was the network's and a fresh probe finds the machine offline (true),
  // else answers false.
  bool WaitWhileOffline(const KDException& e);
  void Pause(int milliseconds);
  bool IsOnline(bool allowCached);
  // Wakes every wait of the transfers.
  void NotifyTransfers();
  bool IsDownloaded(int64_t chunkId) const;
  // The MD5 of the chunk's row as lowercase hex, "" when it has none.
  CStr RecordedMD5(int64_t chunkId);
  // Throws xContentVerificationFailed when data does not match the recorded MD5. digest (or
  // null): the MD5 taken of data as it arrived, used when it covers all of data. Answers
  // whether data was checked (false: no MD5 recorded).
  bool VerifyChunk(int64_t chunkId, const CStr& data, const CStr& expectedMD5, const char* what,
                   MD5Hasher* digest = nullptr);
  void SaveChunkFile(int64_t chunkId, const CStr& data);
  // On a prefetch thread: the fetched chunk's cache file, written under a name of its own
  // (DownloadChunk puts it in place once the chunk is checked); answers the name.
  std::string StorePrefetched(int64_t chunkId, const CStr& data);
  static void WriteChunkFile(const CStr& path, const CStr& data);
  void LoadChunkFile(int64_t chunkId);
  void DeleteChunkFile(int64_t chunkId);
  // Deletes the cache file and forgets the chunk (a damaged copy).
  void ForgetChunk(int64_t chunkId);
  // Moves the chunk in memory to the kept chunks when it came from the prefetch and fits.
  void KeepCachedChunk();
  // Makes a kept chunk the one in memory; false when it is not kept.
  bool TakeKeptChunk(int64_t chunkId);
  void DropKeptChunks();

  BackupDB& db_;
  const KeyManager* keys_ = nullptr;
  ActiveChunk* current_ = nullptr;  // worker thread only
  KestrelLASAlloc<ActiveChunk, KFastMutex> pool_;
  ActiveChunkQueue uploadQueue_;
  ActiveChunkList activeChunks_;
  // Guards the block indexes of active chunks and the steps against look-ups while they
  // change.
  KFastMutex indexLock_;
  std::atomic<int64_t> packedBytes_{0};
  std::atomic<int> waitingForRoom_{0};

  // Packing, worker thread only: the settings, the encoders (made at the first block),
  // the steps in the order they were made, the bytes packed since FinishPacking.
  int packingThreads_;
  BlockCompressorFactory compressorFactory_;
  std::unique_ptr<RecordEncoderPool> encoders_;
  // Changed under indexLock_ (FindActiveBlock reads the blocks' digests).
  std::deque<PackStep> steps_;
  int64_t packedSinceFinish_ = 0;
  // File marks: whether the run uses them, the bytes and first failure of the file being
  // packed, the files packed and not yet taken, those marked and not yet taken, the ids of
  // blocks that failed.
  bool marking_ = false;
  int64_t fileBytes_ = 0;
  std::unique_ptr<KDException> fileError_;
  std::deque<PackedFile> packedFiles_;
  int markedFiles_ = 0;
  std::unordered_set<int64_t> failedBlocks_;

  // Decoding, worker thread only: DecodeBlock's decoder, and the decode threads of a
  // restore (made at its first queued block read).
  BlockRecordDecoder decoder_;
  int decodeThreads_;
  int64_t decodeBytes_;
  std::unique_ptr<BlockDecoderPool> decoders_;

  // ---- Transfers
  KestrelDiskBase* disk_ = nullptr;  // set before the first transfer
  CStr vaultGUID_;                   // set before the first transfer
  std::atomic<int> logID_{0};
  Sleeper sleeper_;          // set before the first transfer
  OnlineProbe onlineProbe_;  // set before the first transfer
  std::atomic<bool> cancel_{false};
  std::atomic<bool> poolRunning_{false};
  std::atomic<int64_t> uploadedBytes_{0};
  std::atomic<int64_t> downloadedBytes_{0};
  // Chunks taken by upload threads (link 0, as the queue: a chunk is in one or the other).
  ActiveChunkQueue uploading_;
  // Moves between the queue and the uploading list, and releases at the end of an upload,
  // happen under it, so a waiter never sees a chunk on neither list while it is active.
  // Its condition is notified on every such change and on a cancel.
  std::mutex transferLock_;
  std::condition_variable transferChanged_;
  mutable std::mutex errorLock_;
  std::unique_ptr<KDException> uploadError_;  // guarded by errorLock_

  // Restore: worker thread only.
  std::vector<int64_t> downloaded_;  // cache files that exist, oldest first
  std::vector<int64_t> downloadedSinceTrim_;
  int64_t cachedChunkId_ = -1;
  CStr cachedChunk_;
  bool cachedChunkPrefetched_ = false;
  std::function<void()> planAhead_;
  // Chunks fetched ahead for the file being restored, checked when they came and kept in
  // memory until the next trim, the most recently used ones that total at most the
  // prefetch's bytesHeld: decoding reads them without reading their cache files back and
  // hashing them again. Least recently used first.
  std::vector<std::pair<int64_t, CStr>> keptChunks_;
  int64_t keptBytes_ = 0;
  CStr downloadBuffer_;
  // The chunk a queued block read could not make ready, and why, until the file's block
  // reads are dropped.
  std::unique_ptr<std::pair<int64_t, KDException>> failedChunk_;
  // Chunks whose copy made ready matched the MD5 of their row (each copy is checked).
  std::unordered_set<int64_t> checkedChunks_;
  // Per checked chunk, whether the MD5 of its first encrypted block read proved the key
  // (absent: none read yet, or its read was dropped); until the next run.
  enum class KeyProof { kPending, kProven, kFailed };
  std::unordered_map<int64_t, KeyProof> keyProofs_;

  // Fetches ahead for the restore; its threads use the disk, the GUID, the log id and the
  // cancel flag above.
  std::atomic<int64_t> storedSerial_{0};
  ChunkPrefetcher prefetcher_{[this](int64_t chunkId, CStr& data, MD5Hasher& digest, const std::atomic<bool>& stop) {
                                Prefetch(chunkId, data, digest, stop);
                              },
                              kMaxChunkSize + kEncryptedHeader,
                              [this](int64_t chunkId, const CStr& data) { return StorePrefetched(chunkId, data); }};

  // Stored chunks waiting for a confirming thread, with the attempts failed so far, and
  // the chunks those threads are confirming (both guarded by transferLock_; such chunks
  // stay on the uploading list).
  std::deque<StoredChunk> confirmQueue_;
  std::atomic<int> uploadThreadLimit_{0};
  int confirming_ = 0;
  std::atomic<bool> confirmRunning_{false};

  // Last members: destroyed first, so their threads have ended before what they use goes.
  KThreadPool confirmPool_{"ChunkConfirmThreads"};
  KThreadPool uploadPool_{"ChunkUploadThreads"};
};
