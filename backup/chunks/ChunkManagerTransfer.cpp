// ChunkManager, transfer half: the upload pool and its retries, the waits of a backup run,
// and the download of chunks (fetched ahead by the prefetch threads) into the local chunk
// cache for a restore.

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "backup/chunks/BlockDecoderPool.h"
#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "backup/db/VaultGUID.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/threads/KClock.h"
#include "foundation/threads/KestrelThread.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

constexpr int kRetryPauseMs = 1000;   // uploads pause 1 s per failure so far, downloads 1 s
constexpr int kOfflinePollMs = 1000;  // while offline, the network is asked this often
constexpr int kQueueWaitMs = 50;      // polls of a stalled packer and of WaitForUploads
constexpr int kAbortWaitMs = 10;      // polls of AbortUploads
constexpr int64_t kStopLimitMs = 30000;

}  // namespace

// One attempt's view of the chunk: every attempt sends the whole chunk from its first byte
// (a retry that went on from where the failed one stopped would store a truncated object
// under the whole chunk's MD5), and what it sent is taken back from the counter when it
// fails.
struct ChunkManager::UploadAttempt {
  ChunkManager* manager = nullptr;
  const ActiveChunk* chunk = nullptr;
  unsigned at = 0;
  int64_t bytes = 0;
};

struct ChunkManager::DownloadAttempt {
  ChunkManager* manager = nullptr;
  CStr* data = nullptr;
  int64_t bytes = 0;
  const std::atomic<bool>* stop = nullptr;  // a prefetch's
};

namespace {

// Room for the whole object at its first piece, so that it is never copied while it grows
// (a length beyond any chunk is not trusted for that).
void ReserveForChunk(CStr& data, const HTTPDataReceivedContext& context) {
  constexpr int64_t kLargest = ChunkManager::kMaxChunkSize + ChunkManager::kEncryptedHeader;
  if (data.IsEmpty() && context.totalLength > 0) data.Reserve(size_t(std::min(context.totalLength, kLargest)));
}

}  // namespace

// ---- settings

void ChunkManager::SetVaultGUID(const char* vaultGUID) {
  CheckVaultGUID(vaultGUID);
  vaultGUID_ = vaultGUID;
}

void ChunkManager::SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

void ChunkManager::SetOnlineProbe(OnlineProbe probe) { onlineProbe_ = std::move(probe); }

// ---- waits

void ChunkManager::NotifyTransfers() {
  // Taken and let go, so that a waiter between its test and its wait cannot miss the wake.
  { std::lock_guard<std::mutex> lock(transferLock_); }
  transferChanged_.notify_all();
}

void ChunkManager::Pause(int milliseconds) {
  if (sleeper_) {
    sleeper_(milliseconds);
    return;
  }
  std::unique_lock<std::mutex> lock(transferLock_);
  KClock::Current().WaitFor(transferChanged_, lock, KClock::Milliseconds(milliseconds),
                            [this] { return IsCancelled(); });
}

bool ChunkManager::IsOnline(bool allowCached) {
  if (onlineProbe_) return onlineProbe_(allowCached);
  KestrelOnlineCheck* check = disk_ ? disk_->OnlineCheck() : nullptr;
  return (check ? *check : KestrelOnlineCheck::Global()).IsOnline(allowCached);
}

bool ChunkManager::WaitWhileOffline(const KDException& e) {
  if (!e.IsNetworkError()) return false;
  OnlineWait offline;
  offline.online = [this](bool allowCached) { return IsOnline(allowCached); };
  offline.stopped = [this] { return IsCancelled(); };
  offline.pollMs = kOfflinePollMs;
  offline.probeFirst = true;
  // The transfer pauses end on a cancel (CancelUploads wakes them).
  offline.pause = [this, first = true](int milliseconds) mutable {
    if (first) KD_LOG(4, "CHUNK MANAGER: Offline, waiting for the network");
    first = false;
    Pause(milliseconds);
  };
  return WaitUntilOnline(offline) != OnlineWaitEnd::kOnline;
}

// ---- the upload pool

void ChunkManager::StartPool(int maxThreads) {
  uploadThreadLimit_.store(std::max(1, maxThreads), std::memory_order_relaxed);
  const int result = uploadPool_.Start(1, std::max(1, maxThreads), UploadThreadEntry, this);
  if (result < 0)
    KD_THROW(xFailed, "Could not start thread ChunkUploadThreads: %s (%d)", SystemErrorText(-result), -result);
  // Without a confirming thread each upload thread confirms its own chunks.
  const int confirming = confirmPool_.Start(1, kConfirmThreads, ConfirmThreadEntry, this);
  confirmRunning_.store(confirming >= 0, std::memory_order_release);
  if (confirming < 0)
    KD_LOG(3, "Could not start thread ChunkConfirmThreads: %s (%d)", SystemErrorText(-confirming), -confirming);
  poolRunning_.store(true, std::memory_order_release);
  // Chunks queued while no pool ran have had no signal.
  for (int i = uploadQueue_.Count(); i > 0; i--) uploadPool_.Post();
}

int ChunkManager::DefaultUploadThreads(int storageStreams) { return AutomaticUploadCount(storageStreams); }

void ChunkManager::StartUploads(int maxThreads) {
  if (UploadsRunning()) return;
  StartPool(maxThreads);
}

void ChunkManager::StopUploads() {
  if (!UploadsRunning()) return;
  uploadPool_.Shutdown(kStopLimitMs);
  StopConfirming(kStopLimitMs);
  poolRunning_.store(false, std::memory_order_release);
}

void ChunkManager::StopConfirming(int64_t limitMs) {
  // The upload threads hand no more chunks over once they are shut down.
  confirmRunning_.store(false, std::memory_order_release);
  confirmPool_.Shutdown(limitMs);
  // Chunks no confirming thread took are confirmed here, so none is left on the
  // uploading list; a cancelled manager lets them go unrecorded.
  for (;;) {
    StoredChunk next;
    {
      std::lock_guard<std::mutex> lock(transferLock_);
      if (confirmQueue_.empty()) break;
      next = confirmQueue_.front();
      confirmQueue_.pop_front();
    }
    if (IsCancelled())
      FinishUpload(next.chunk);
    else
      FinishStoredChunk(next);
  }
}

void ChunkManager::StopUploadThreads() {
  CancelUploads();
  if (UploadsRunning()) {
    uploadPool_.Shutdown(0);
    StopConfirming(0);
  }
  poolRunning_.store(false, std::memory_order_release);
  // A thread that outlived an earlier timed shutdown still holds its chunk.
  std::unique_lock<std::mutex> lock(transferLock_);
  transferChanged_.wait(lock, [this] { return uploading_.Count() == 0; });
}

intptr_t ChunkManager::UploadThreadEntry(void* self) {
  auto* manager = static_cast<ChunkManager*>(self);
  while (manager->uploadPool_.WaitForWork()) {
    if (ActiveChunk* chunk = manager->TakeChunkForUpload()) manager->UploadChunk(chunk);
  }
  return 0;
}

intptr_t ChunkManager::ConfirmThreadEntry(void* self) {
  auto* manager = static_cast<ChunkManager*>(self);
  while (manager->confirmPool_.WaitForWork()) {
    StoredChunk next;
    {
      std::lock_guard<std::mutex> lock(manager->transferLock_);
      if (!manager->confirmQueue_.empty()) {
        next = manager->confirmQueue_.front();
        manager->confirmQueue_.pop_front();
        manager->confirming_++;
      }
    }
    if (!next.chunk) continue;
    manager->FinishStoredChunk(next);
    {
      std::lock_guard<std::mutex> lock(manager->transferLock_);
      manager->confirming_--;
    }
  }
  return 0;
}

bool ChunkManager::HandOverForConfirmation(const StoredChunk& stored) {
  if (!confirmRunning_.load(std::memory_order_acquire)) return false;
  {
    std::lock_guard<std::mutex> lock(transferLock_);
    // Beyond this many chunks the upload thread confirms its own: the chunks waiting
    // hold their bytes (a failed confirmation sends them again).
    if (int(confirmQueue_.size()) + confirming_ >= kMaxConfirming) return false;
    confirmQueue_.push_back(stored);
  }
  confirmPool_.Post();
  return true;
}

ActiveChunk* ChunkManager::TakeChunkForUpload() {
  ActiveChunk* chunk;
  {
    std::lock_guard<std::mutex> lock(transferLock_);
    chunk = uploadQueue_.PopFirst();
    if (chunk) uploading_.AddTail(chunk);
  }
  if (chunk) transferChanged_.notify_all();  // a stalled packer may go on
  return chunk;
}

void ChunkManager::FinishUpload(ActiveChunk* chunk) {
  std::lock_guard<std::mutex> lock(transferLock_);
  uploading_.Remove(chunk);
  ReleaseChunk(chunk);
  transferChanged_.notify_all();
}

void ChunkManager::QueueCurrentChunk() {
  PackSteps(true);
  CloseCurrentChunk();
}

void ChunkManager::CloseCurrentChunk() {
  if (!current_) return;
  if (disk_) {
    bool behind;
    {
      std::lock_guard<std::mutex> lock(transferLock_);
      behind = uploadQueue_.Count() > 0;
    }
    // Behind other chunks this one waits anyway: its digest, which its upload needs
    // first, is taken here rather than on the upload thread, whose every millisecond
    // per chunk slows the storage's pace.
    if (behind) current_->DataMD5();
    std::unique_lock<std::mutex> lock(transferLock_);
    const auto room = [this] { return uploadQueue_.Count() < kMaxQueuedChunks || IsCancelled(); };
    if (!room()) {
      waitingForRoom_++;
      while (!room()) KClock::Current().WaitFor(transferChanged_, lock, KClock::Milliseconds(kQueueWaitMs), room);
      waitingForRoom_--;
    }
  }
  if (disk_ && !UploadsRunning()) StartPool(1);
  ActiveChunk* chunk = current_;
  const int64_t id = chunk->Id();
  {
    std::lock_guard<std::mutex> lock(transferLock_);
    uploadQueue_.AddTail(chunk);
  }
  current_ = nullptr;
  KD_LOG(5, "Queued Chunk %lld for upload", id);
  if (disk_) uploadPool_.Post();
}

bool ChunkManager::ReadForUpload(char* buffer, int* count, int maximum, void* me) {
  auto* attempt = static_cast<UploadAttempt*>(me);
  if (attempt->manager->IsCancelled()) KD_THROW(xOperationAborted, "Chunk upload cancelled");
  const unsigned left = attempt->chunk->Length() - attempt->at;
  const unsigned n = std::min(left, unsigned(std::max(maximum, 0)));
  std::memcpy(buffer, attempt->chunk->Data().c_str() + attempt->at, n);
  attempt->at += n;
  attempt->bytes += n;
  attempt->manager->uploadedBytes_.fetch_add(n, std::memory_order_relaxed);
  *count = int(n);
  return true;
}

bool ChunkManager::SendChunk(ActiveChunk& chunk, int& failures) {
  UploadAttempt attempt;
  attempt.manager = this;
  attempt.chunk = &chunk;
  for (;;) {
    attempt.at = 0;
    attempt.bytes = 0;
    try {
      if (IsCancelled()) KD_THROW(xOperationAborted, "Chunk upload cancelled");
      KD_ASSERT(disk_ != nullptr);
      return disk_->UploadChunk(vaultGUID_.c_str(), chunk.Id(), chunk.Length(), ReadForUpload, &attempt,
                                logID_.load(std::memory_order_relaxed), chunk.DataMD5());
    } catch (KDException& e) {
      uploadedBytes_.fetch_sub(attempt.bytes, std::memory_order_relaxed);
      CountFailure(chunk, e, failures);
    }
  }
}

void ChunkManager::CountFailure(const ActiveChunk& chunk, KDException& e, int& failures) {
  if (failures >= kUploadAttempts - 1 || e.IsUnrecoverable()) KD_RETHROW(e);
  failures++;
  KD_LOG(3, "Chunk upload failed (attempt %d of %d), Chunk ID = %lld: %s", failures, kUploadAttempts, chunk.Id(),
         e.errorDetails);
  if (!WaitWhileOffline(e)) Pause(failures * kRetryPauseMs);
}

void ChunkManager::UploadChunk(ActiveChunk* chunk) {
  StoredChunk sent;
  sent.chunk = chunk;
  bool stored = false;
  try {
    try {
      sent.confirmed = SendChunk(*chunk, sent.failures);
      stored = true;
    } catch (KDException& e) {
      e.AddLocation(__FILE__, __LINE__, "");
      RecordUploadError(e);
    } catch (const std::exception& e) {
      RecordUploadError(KD_EXCEPTION(xFailed, "Chunk %lld: %s", chunk->Id(), e.what()));
    }
  } catch (...) {
    // Even a failure while recording one leaves the chunk to be released.
  }
  if (!stored) {
    FinishUpload(chunk);
    return;
  }
  // The slot goes on to its next chunk while another thread confirms and commits this one.
  if (!HandOverForConfirmation(sent)) FinishStoredChunk(sent);
}

void ChunkManager::FinishStoredChunk(StoredChunk stored) {
  ActiveChunk* chunk = stored.chunk;
  try {
    try {
      // A store's answer that named the chunk's MD5 as its ETag confirmed it: no HEAD.
      // Without such an ETag (or with one of another form) the object is asked for.
      while (!stored.confirmed) {
        try {
          ConfirmStored(*chunk);
          break;
        } catch (KDException& e) {
          // What the last attempt sent did not arrive as sent.
          uploadedBytes_.fetch_sub(chunk->Length(), std::memory_order_relaxed);
          CountFailure(*chunk, e, stored.failures);
        }
        // Not stored as sent: the whole chunk again, then confirmed again.
        stored.confirmed = SendChunk(*chunk, stored.failures);
      }
      // Only a stored chunk is recorded: the vault database never points at a missing object.
      db_.CommitChunk(*chunk);
      KD_LOG(5, "CHUNK MANAGER: Uploaded and committed Chunk %lld", chunk->Id());
    } catch (KDException& e) {
      e.AddLocation(__FILE__, __LINE__, "");
      RecordUploadError(e);
    } catch (const std::exception& e) {
      RecordUploadError(KD_EXCEPTION(xFailed, "Chunk %lld: %s", chunk->Id(), e.what()));
    }
  } catch (...) {
    // Even a failure while recording one leaves the chunk to be released.
  }
  FinishUpload(chunk);
}

void ChunkManager::ConfirmStored(const ActiveChunk& chunk) {
  // A store that answers an upload with success yet keeps nothing would leave rows for a
  // missing object, and later backups would share its blocks.
  const CStr name = GetChunkObjectName(vaultGUID_.c_str(), chunk.Id());
  ChunkObjectInfo info;
  if (!disk_->GetChunkObjectInfo(vaultGUID_.c_str(), chunk.Id(), info))
    KD_THROW(xContentVerificationFailed, "Chunk %lld of backup vault %s (object %s) is missing after its upload",
             chunk.Id(), vaultGUID_, name);
  if (info.size != int64_t(chunk.Length()))
    KD_THROW(xContentVerificationFailed, "Chunk %lld of backup vault %s (object %s) holds %lld bytes, %u were sent",
             chunk.Id(), vaultGUID_, name, (long long)info.size, chunk.Length());
  if (info.md5.IsEmpty()) return;
  const CStr& md5 = chunk.DataMD5Hex();
  if (strcasecmp(md5.c_str(), info.md5.c_str()) != 0)
    KD_THROW(xContentVerificationFailed, "Chunk %lld of backup vault %s (object %s) is stored with MD5 %s, %s was sent",
             chunk.Id(), vaultGUID_, name, info.md5, md5);
}

void ChunkManager::RecordUploadError(const KDException& e) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(errorLock_);
    if (!uploadError_) {
      uploadError_ = std::make_unique<KDException>(e);
      cancel_.store(true, std::memory_order_release);
      first = true;
    }
  }
  if (first) {
    KD_REPORT(3, kReportError, e, "Chunk upload failed");
    NotifyTransfers();
  } else {
    KD_LOG(5, "CHUNK MANAGER: Upload failure after the first: %s", e.errorDetails);
  }
}

const KDException* ChunkManager::GetUploadError() const {
  std::lock_guard<std::mutex> lock(errorLock_);
  return uploadError_.get();
}

// ---- the run's calls

void ChunkManager::ResetForRun() {
  // Blocks an earlier run left unpacked were never recorded anywhere.
  DiscardSteps();
  KD_ASSERT_TEXT(activeChunks_.Count() == 0, "activeChunks.Count() == 0");
  StopPrefetch();
  DropBlockReads();
  keyProofs_.clear();
  cancel_.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(errorLock_);
  uploadError_.reset();
}

void ChunkManager::CancelUploads() {
  cancel_.store(true, std::memory_order_release);
  NotifyTransfers();
}

void ChunkManager::WaitForUploads() {
  PackSteps(true);
  if (current_) {
    KD_LOG(5, "CHUNK MANAGER: Finalizing Final Chunk. ChunkID=%lld", current_->Id());
    CloseCurrentChunk();
  }
  // Chunks left queued by a stopped pool.
  if (disk_ && !UploadsRunning() && uploadQueue_.Count() > 0) StartPool(1);
  {
    std::unique_lock<std::mutex> lock(transferLock_);
    const auto done = [this] { return uploadQueue_.Count() == 0 && uploading_.Count() == 0; };
    while (!done()) KClock::Current().WaitFor(transferChanged_, lock, KClock::Milliseconds(kQueueWaitMs), done);
  }
  std::lock_guard<std::mutex> lock(errorLock_);
  if (uploadError_) {
    KDException copy(*uploadError_);
    copy.AddLocation(__FILE__, __LINE__, "");
    throw copy;
  }
}

void ChunkManager::AbortUploads() {
  CancelUploads();
  {
    std::unique_lock<std::mutex> lock(transferLock_);
    const auto letGo = [this] { return (!UploadsRunning() || uploadQueue_.Count() == 0) && uploading_.Count() == 0; };
    while (!letGo()) KClock::Current().WaitFor(transferChanged_, lock, KClock::Milliseconds(kAbortWaitMs), letGo);
  }
  DropCurrentChunk();
  // Without a pool nobody takes what is still queued.
  for (;;) {
    ActiveChunk* chunk;
    {
      std::lock_guard<std::mutex> lock(transferLock_);
      chunk = uploadQueue_.PopFirst();
    }
    if (!chunk) break;
    ReleaseChunk(chunk);
  }
}

// ---- downloads and the local chunk cache

CStr ChunkManager::ChunkFilePath(int64_t chunkId) const {
  KD_ASSERT(disk_ != nullptr && disk_->Config() != nullptr);
  return VaultFilePath(disk_->Config()->GetCachePath(), vaultGUID_.c_str(),
                       CStr::Format("-%lld.chunk", chunkId).c_str());
}

bool ChunkManager::IsDownloaded(int64_t chunkId) const {
  return std::find(downloaded_.begin(), downloaded_.end(), chunkId) != downloaded_.end();
}

CStr ChunkManager::RecordedMD5(int64_t chunkId) {
  CStr md5;
  db_.GetChunkMD5(chunkId, md5);
  return md5;
}

bool ChunkManager::VerifyChunk(int64_t chunkId, const CStr& data, const CStr& expectedMD5, const char* what,
                               MD5Hasher* digest) {
  if (expectedMD5.IsEmpty()) return false;  // repacked chunks carry no MD5
  CStr md5;
  if (digest && digest->ByteCount() == int64_t(data.Length())) {
    unsigned char bytes[kMD5DigestLength];
    digest->Final(bytes);
    md5 = HexEncode(bytes, sizeof bytes);
  } else {
    MD5Hex(data, md5);
  }
  if (strcasecmp(md5.c_str(), expectedMD5.c_str()) != 0)
    KD_THROW(xContentVerificationFailed,
             "The %s copy of chunk %lld of backup vault %s (object %s) is damaged: MD5 %s (%u bytes), expected %s",
             what, chunkId, vaultGUID_, GetChunkObjectName(vaultGUID_.c_str(), chunkId), md5, data.Length(),
             expectedMD5);
  return true;
}

void ChunkManager::WriteDownloaded(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* attempt = static_cast<DownloadAttempt*>(context.userData);
  if (attempt->manager->IsCancelled()) KD_THROW(xOperationAborted, "Chunk download cancelled");
  ReserveForChunk(*attempt->data, context);
  attempt->data->Append(data, size_t(length));
  attempt->bytes += length;
  attempt->manager->downloadedBytes_.fetch_add(length, std::memory_order_relaxed);
}

void ChunkManager::WritePrefetched(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* attempt = static_cast<DownloadAttempt*>(context.userData);
  if (attempt->manager->IsCancelled() || attempt->stop->load(std::memory_order_acquire))
    KD_THROW(xOperationAborted, "Chunk download cancelled");
  ReserveForChunk(*attempt->data, context);
  attempt->data->Append(data, size_t(length));
}

void ChunkManager::Prefetch(int64_t chunkId, CStr& data, MD5Hasher& digest, const std::atomic<bool>& stop) {
  if (IsCancelled()) KD_THROW(xOperationAborted, "Chunk download cancelled");
  KD_ASSERT(disk_ != nullptr);
  DownloadAttempt attempt;
  attempt.manager = this;
  attempt.data = &data;
  attempt.stop = &stop;
  disk_->DownloadChunk(vaultGUID_.c_str(), chunkId, WritePrefetched, &attempt, logID_.load(std::memory_order_relaxed),
                       &digest);
}

void ChunkManager::PlanChunk(int64_t chunkId) {
  if (disk_ && !IsDownloaded(chunkId)) prefetcher_.Plan(chunkId);
}

void ChunkManager::DownloadChunk(int64_t chunkId) {
  if (IsDownloaded(chunkId)) return;
  try {
    KD_ASSERT(disk_ != nullptr);
    KD_LOG(4, "Downloading Chunk -- ID = %lld", chunkId);
    const CStr expected = RecordedMD5(chunkId);
    // The bytes arrive straight into the chunk held in memory; it stays there once stored.
    KeepCachedChunk();
    cachedChunkId_ = -1;
    DownloadAttempt attempt;
    attempt.manager = this;
    attempt.data = &cachedChunk_;
    MD5Hasher digest;
    // A planned chunk's first attempt was made by the prefetch threads.
    if (planAhead_) planAhead_();
    ChunkPrefetcher::Fetched prefetched;
    const bool planned = prefetcher_.Take(chunkId, prefetched);
    bool wasPrefetched = planned;
    for (int failures = 0;;) {
      cachedChunk_.Clear();
      digest.Reset();
      attempt.bytes = 0;
      try {
        if (IsCancelled()) KD_THROW(xOperationAborted, "Chunk download cancelled");
        // The cache file the prefetch wrote, removed unless it is put in place.
        ChunkPrefetcher::StoredFile stored;
        if (wasPrefetched) {
          wasPrefetched = false;
          if (prefetched.error) {
            KDException e(*prefetched.error);
            prefetched = ChunkPrefetcher::Fetched();
            throw e;
          }
          cachedChunk_ = std::move(prefetched.data);
          digest = std::move(prefetched.digest);
          stored = std::move(prefetched.file);
          attempt.bytes = int64_t(cachedChunk_.Length());
          downloadedBytes_.fetch_add(attempt.bytes, std::memory_order_relaxed);
        } else {
          disk_->DownloadChunk(vaultGUID_.c_str(), chunkId, WriteDownloaded, &attempt,
                               logID_.load(std::memory_order_relaxed), &digest);
        }
        if (VerifyChunk(chunkId, cachedChunk_, expected, "downloaded", &digest))
          checkedChunks_.insert(chunkId);
        else
          checkedChunks_.erase(chunkId);
        if (stored.Path().empty() || std::rename(stored.Path().c_str(), ChunkFilePath(chunkId).c_str()) != 0)
          SaveChunkFile(chunkId, cachedChunk_);
        else
          stored.Release();
        break;
      } catch (KDException& e) {
        downloadedBytes_.fetch_sub(attempt.bytes, std::memory_order_relaxed);
        if (failures >= kDownloadAttempts - 1 || e.IsUnrecoverable()) {
          cachedChunk_.Clear();
          KD_RETHROW(e);
        }
        failures++;
        KD_LOG(3, "Chunk download failed (attempt %d of %d), Chunk ID = %lld: %s", failures, kDownloadAttempts, chunkId,
               e.errorDetails);
        if (!WaitWhileOffline(e)) Pause(kRetryPauseMs);
      }
    }
    cachedChunkId_ = chunkId;
    cachedChunkPrefetched_ = planned;
    downloaded_.push_back(chunkId);
    downloadedSinceTrim_.push_back(chunkId);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void ChunkManager::SaveChunkFile(int64_t chunkId, const CStr& data) { WriteChunkFile(ChunkFilePath(chunkId), data); }

std::string ChunkManager::StorePrefetched(int64_t chunkId, const CStr& data) {
  const CStr path = ChunkFilePath(chunkId) +
                    CStr::Format(".%lld.part", (long long)storedSerial_.fetch_add(1, std::memory_order_relaxed));
  WriteChunkFile(path, data);
  return std::string(path.View());
}

void ChunkManager::WriteChunkFile(const CStr& path, const CStr& data) {
  KD_LOG(4, "Saving Chunk File: %s", path);
  UniqueFile file(std::fopen(path.c_str(), "wbe"));
  if (!file) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Failed to write Chunk file during restoration: %s.  Error = %s (%d)", path,
             SystemErrorText(error), error);
  }
  const size_t written = std::fwrite(data.c_str(), 1, data.Length(), file.get());
  int error = errno;
  bool ok = written == data.Length();
  if (ok && std::fclose(file.release()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    file.reset();
    std::remove(path.c_str());
    KD_THROW(xFileWriteFailed, "Error writing chunk file during restoration.  Error = %s (%d)", SystemErrorText(error),
             error);
  }
}

void ChunkManager::LoadChunkFile(int64_t chunkId) {
  KeepCachedChunk();
  const CStr path = ChunkFilePath(chunkId);
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Failed to open Chunk file during restoration: %s.  Error = %s (%d)", path,
             SystemErrorText(error), error);
  }
  const int64_t size = GetOpenFileSize(file.get());
  if (size < 0 || size > INT32_MAX) {
    const int error = size < 0 ? errno : EFBIG;
    KD_THROW(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
             SystemErrorText(error), error);
  }
  char* buffer = cachedChunk_.GetBuffer(size_t(size));
  const size_t read = std::fread(buffer, 1, size_t(size), file.get());
  const int error = errno;
  cachedChunk_.ReleaseBuffer(static_cast<long long>(read));
  if (read != size_t(size)) {
    cachedChunk_.Clear();
    KD_THROW(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
             SystemErrorText(error), error);
  }
  cachedChunkId_ = chunkId;
}

void ChunkManager::DeleteChunkFile(int64_t chunkId) {
  const CStr path = ChunkFilePath(chunkId);
  if (std::remove(path.c_str()) == 0) return;
  const int error = errno;
  const KDException e = KD_EXCEPTION(xFileDeleteFailed, "Unable to delete Chunk File (%d): %s File=%s", error,
                                     SystemErrorText(error), path);
  KD_REPORT(3, kReportError, e, "Failed to delete local chunk file");
}

void ChunkManager::KeepCachedChunk() {
  const int64_t length = int64_t(cachedChunk_.Length());
  const int64_t limit = prefetcher_.GetLimits().bytesHeld;
  if (cachedChunkId_ >= 0 && cachedChunkPrefetched_ && length <= limit) {
    // The chunks used longest ago make room: a file read in order comes back, if at all,
    // to the chunks it used last.
    size_t drop = 0;
    while (keptBytes_ + length > limit) keptBytes_ -= int64_t(keptChunks_[drop++].second.Length());
    keptChunks_.erase(keptChunks_.begin(), keptChunks_.begin() + long(drop));
    keptChunks_.emplace_back(cachedChunkId_, std::move(cachedChunk_));
    keptBytes_ += length;
  }
  ClearCachedChunk();
}

void ChunkManager::ClearCachedChunk() {
  // A chunk a block read still holds is let go of, never emptied under it.
  if (cachedChunk_.IsShared())
    cachedChunk_ = CStr();
  else
    cachedChunk_.Clear();
  cachedChunkId_ = -1;
  cachedChunkPrefetched_ = false;
}

bool ChunkManager::TakeKeptChunk(int64_t chunkId) {
  auto at =
      std::find_if(keptChunks_.begin(), keptChunks_.end(), [&](const auto& kept) { return kept.first == chunkId; });
  if (at == keptChunks_.end()) return false;
  CStr data = std::move(at->second);
  keptChunks_.erase(at);
  keptBytes_ -= int64_t(data.Length());
  KeepCachedChunk();
  cachedChunk_ = std::move(data);
  cachedChunkId_ = chunkId;
  cachedChunkPrefetched_ = true;
  return true;
}

void ChunkManager::DropKeptChunks() {
  keptChunks_.clear();
  keptBytes_ = 0;
}

void ChunkManager::ForgetChunk(int64_t chunkId) {
  DeleteChunkFile(chunkId);
  for (auto at = keptChunks_.begin(); at != keptChunks_.end(); ++at) {
    if (at->first != chunkId) continue;
    keptBytes_ -= int64_t(at->second.Length());
    keptChunks_.erase(at);
    break;
  }
  checkedChunks_.erase(chunkId);
  downloaded_.erase(std::remove(downloaded_.begin(), downloaded_.end(), chunkId), downloaded_.end());
  downloadedSinceTrim_.erase(std::remove(downloadedSinceTrim_.begin(), downloadedSinceTrim_.end(), chunkId),
                             downloadedSinceTrim_.end());
  if (cachedChunkId_ == chunkId) ClearCachedChunk();
}

void ChunkManager::MakeChunkReady(int64_t chunkId) {
  if (chunkId == cachedChunkId_ || TakeKeptChunk(chunkId)) return;
  if (IsDownloaded(chunkId)) {
    try {
      LoadChunkFile(chunkId);
      if (VerifyChunk(chunkId, cachedChunk_, RecordedMD5(chunkId), "cached"))
        checkedChunks_.insert(chunkId);
      else
        checkedChunks_.erase(chunkId);
    } catch (KDException& e) {
      // A damaged or lost cache file is never decoded: the chunk is fetched again.
      KD_REPORT(3, kReportWarning, e, "Chunk file of chunk %lld unusable, downloading it again", chunkId);
      ForgetChunk(chunkId);
    }
  }
  if (chunkId != cachedChunkId_) DownloadChunk(chunkId);
}

CStr ChunkManager::ReadBlock(int64_t chunkId, int chunkOffset, int size) {
  try {
    MakeChunkReady(chunkId);
    KD_ASSERT(chunkOffset >= 0 && size >= 0);
    CStr record;
    if (unsigned(chunkOffset) < cachedChunk_.Length()) record = cachedChunk_.Mid(unsigned(chunkOffset), unsigned(size));
    KD_ASSERT_TEXT(record.Length() == unsigned(size), "data_for_file.Len() == totalBlockLength");
    DecodeBlock(record);
    return record;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void ChunkManager::SetDecodeLimits(int threads, int64_t bytesHeld) {
  KD_ASSERT(QueuedBlockReads() == 0);
  decodeThreads_ = std::clamp(threads, 1, kMaxPackingThreads);
  decodeBytes_ = std::max<int64_t>(bytesHeld, 0);
  decoders_.reset();
}

BlockDecoderPool& ChunkManager::DecoderPool() {
  if (!decoders_) decoders_ = std::make_unique<BlockDecoderPool>(decodeThreads_, decodeBytes_);
  return *decoders_;
}

bool ChunkManager::QueueBlockRead(int64_t chunkId, int chunkOffset, int size, int64_t hash1, int64_t hash2) {
  BlockDecoderPool& pool = DecoderPool();
  // Asked first: the chunk is made ready only for a block that is queued.
  if (!pool.HasRoom(size)) return false;
  auto job = std::make_unique<BlockDecoderPool::Job>();
  job->offset = chunkOffset;
  job->size = size;
  job->hash1 = hash1;
  job->hash2 = hash2;
  try {
    // A chunk that could not be made ready for an earlier block of this file fails the
    // later ones with the same error, without new attempts.
    if (failedChunk_ && failedChunk_->first == chunkId) throw KDException(failedChunk_->second);
    try {
      MakeChunkReady(chunkId);
    } catch (KDException& e) {
      failedChunk_ = std::make_unique<std::pair<int64_t, KDException>>(chunkId, e);
      throw;
    }
    KD_ASSERT(chunkOffset >= 0 && size >= 0);
    KD_ASSERT_TEXT(size == 0 || uint64_t(chunkOffset) + unsigned(size) <= cachedChunk_.Length(),
                   "data_for_file.Len() == totalBlockLength");
    job->chunk = cachedChunk_;  // shared, not copied
    job->chunkId = chunkId;
    const uint8_t flags = size > 0 ? uint8_t(cachedChunk_[unsigned(chunkOffset)]) : 0;
    job->encrypted = (flags & ~kRecordCompressed) == kRecordEncrypted;
    // The key only for an encrypted record: its absence is the decoder's to report.
    if (job->encrypted && keys_) job->key = keys_->GetCurrentKey();
    if (size > 0 && checkedChunks_.count(chunkId)) {
      // The record's bytes are those stored: only the key is left to prove, by the first
      // encrypted block of the chunk.
      job->checkDigest = false;
      if (job->encrypted && keyProofs_.emplace(chunkId, KeyProof::kPending).second) {
        job->checkDigest = true;
        job->provesKey = true;
      }
    }
  } catch (KDException& e) {
    job->chunk = CStr();
    job->error = std::make_unique<KDException>(e);
  }
  pool.Queue(std::move(job));
  return true;
}

std::unique_ptr<BlockDecoderPool::Job> ChunkManager::TakeBlockRead() {
  std::unique_ptr<BlockDecoderPool::Job> job = decoders_ ? decoders_->Take() : nullptr;
  if (!job) return job;
  if (job->provesKey) {
    keyProofs_[job->chunkId] = !job->error && job->digestMatches ? KeyProof::kProven : KeyProof::kFailed;
  } else if (!job->checkDigest && !job->error) {
    // Taken in the order queued: a chunk's proof comes back before its other blocks.
    const auto proof = keyProofs_.find(job->chunkId);
    if (!job->encrypted || (proof != keyProofs_.end() && proof->second == KeyProof::kProven))
      job->digestMatches = true;
    else
      job->digestMatches = BlockMatchesDigest(job->data, job->hash1, job->hash2);
  }
  return job;
}

void ChunkManager::DropBlockReads() {
  if (decoders_) decoders_->Clear();
  failedChunk_.reset();
  // A proof whose block read went with them is made again by the chunk's next block.
  for (auto at = keyProofs_.begin(); at != keyProofs_.end();)
    at = at->second == KeyProof::kPending ? keyProofs_.erase(at) : std::next(at);
}

void ChunkManager::TrimChunkCache() {
  DropKeptChunks();
  const size_t downloaded = downloaded_.size();
  if (downloaded <= size_t(kKeptChunkFiles)) return;
  const size_t recent = downloadedSinceTrim_.size();
  if (recent < downloaded) {
    // The latest group counts as newest.
    for (int64_t id : downloadedSinceTrim_) {
      auto at = std::find(downloaded_.begin(), downloaded_.end(), id);
      if (at == downloaded_.end()) continue;
      downloaded_.erase(at);
      downloaded_.push_back(id);
    }
  }
  const size_t keep = std::max(recent, size_t(kKeptChunkFiles));
  if (downloaded > keep) {
    const size_t drop = downloaded - keep;
    for (size_t i = 0; i < drop; i++) DeleteChunkFile(downloaded_[i]);
    downloaded_.erase(downloaded_.begin(), downloaded_.begin() + long(drop));
  } else {
    KD_LOG(3, "Unexpected error cleaning chunk files during restore.  Downloaded=%d, Used Last=%d, To Keep = %d",
           int(downloaded), int(recent), int(keep));
  }
  downloadedSinceTrim_.clear();
}

void ChunkManager::DeleteChunkCache() {
  StopPrefetch();
  decoders_.reset();
  for (int64_t id : downloaded_) DeleteChunkFile(id);
  downloaded_.clear();
  downloadedSinceTrim_.clear();
  checkedChunks_.clear();
  keyProofs_.clear();
  DropKeptChunks();
  ClearCachedChunk();
}
