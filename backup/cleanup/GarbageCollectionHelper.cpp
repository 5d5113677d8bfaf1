/*
 * Runs a cleanup session on this computer, moving the byte runs still wanted from old chunks into
 * new ones. Start opens the session, CreateChunk must open a destination before
 * DownloadAndRepackChunk can append to it, UploadChunk stores it, and Complete drops what was not
 * sent. The session's state is openChunks_, which maps ids to buffers borrowed from pool_; a
 * buffer taken out of the map has to go back through GiveBack. Downloads and uploads both run
 * inside WithRetries, so their transfer functions must be repeatable from the start.
 */
#include "backup/cleanup/GarbageCollectionHelper.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "backup/chunks/ChunkManager.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// xAssertFailed with the condition's text, as KD_ASSERT throws it.
#define GC_REQUIRE(condition, text)                                             \
  do {                                                                          \
    if (!(condition))                                                           \
      throw KDException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", \
                        static_cast<const KDException*>(nullptr), (text));      \
  } while (0)

// A whole field as a decimal within [minimum, maximum].
template <class T>
bool ParseField(std::string_view field, T minimum, T maximum, T& value) {
  int64_t parsed = 0;
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, parsed);
  // Parsing in 64 bits lets the range check refuse 2147483648 for a 32-bit field instead of
  // cutting it short. The comparison of stop with end refuses trailing characters, as in "12x";
  // from_chars itself takes no leading space or plus sign.
  if (field.empty() || error != std::errc() || stop != end || parsed < int64_t(minimum) || parsed > int64_t(maximum))
    return false;
  value = T(parsed);
  return true;
}

// The chunk's bytes handed out in order, from its first byte.
struct ChunkReader {
  // Borrowed: a reader lives for one upload attempt and the chunk outlasts it.
  const ActiveChunk* chunk = nullptr;
  unsigned at = 0;
};

}  // namespace

GarbageCollectionHelper::GarbageCollectionHelper() { pool_.Grow(kInitialChunks); }

GarbageCollectionHelper::~GarbageCollectionHelper() {
  // A session that was never completed may still have buffers out; they return while pool_ is
  // still alive.
  for (auto& [id, chunk] : openChunks_) GiveBack(chunk);
}

void GarbageCollectionHelper::CheckSession(const char* session_check) const {
  GC_REQUIRE(session_check && gcSessionID_ == session_check, "session_check == gcSessionID");
}

ActiveChunk* GarbageCollectionHelper::TakeBuffer(int64_t chunkID) {
  ActiveChunk* chunk = pool_.Alloc();
  chunk->Begin(chunkID, ChunkManager::kTargetChunkSize);
  return chunk;
}

void GarbageCollectionHelper::GiveBack(ActiveChunk* chunk) {
  chunk->Release();
  pool_.Free(chunk);
}

CStr GarbageCollectionHelper::Start(KestrelDiskBase* kestrelDisk, const char* backupGUID,
                                    const std::atomic<bool>* cancel) {
  GC_REQUIRE(kestrelDisk != nullptr, "kestrelDisk != NULL");
  GC_REQUIRE(backupGUID != nullptr, "backupGUID != NULL");
  // The three checks come before any member is set, so a refused Start leaves a session that is
  // already open untouched.
  GC_REQUIRE(gcSessionID_.IsEmpty(), "gcSessionID.IsEmpty()");
  disk_ = kestrelDisk;
  backupGUID_ = backupGUID;
  cancel_ = cancel;
  gcSessionID_ = kLocalCleanupSessionID;
  KD_LOG(4, "%s: Started", gcSessionID_);
  return gcSessionID_;
}

void GarbageCollectionHelper::CreateChunk(const char* sessionID, int64_t chunkID) {
  CheckSession(sessionID);
  KD_LOG(4, "%s: CreateChunk -- ID = %lld", gcSessionID_, chunkID);
  // Checked before a buffer is taken: emplace ignores a duplicate id, and the new buffer would
  // then belong to nobody.
  GC_REQUIRE(openChunks_.find(chunkID) == openChunks_.end(), "openChunks.find(chunkID) == NULL");
  openChunks_.emplace(chunkID, TakeBuffer(chunkID));
}

bool GarbageCollectionHelper::DownloadAndRepackChunk(const char* sessionID, int64_t chunkID, const char* repackText,
                                                     int64_t logID) {
  CheckSession(sessionID);
  // The old chunk's buffer never enters openChunks_, so it cannot be uploaded or be the target of
  // a run, even if a new chunk has the same id.
  ActiveChunk* oldChunk = TakeBuffer(chunkID);
  try {
    DownloadChunk(*oldChunk, chunkID, logID);
    // A null text counts as empty: it yields no runs, though the chunk has been downloaded by
    // then.
    CopyRuns(*oldChunk, repackText ? repackText : "");
  } catch (KDException& e) {
    KD_REPORT(4, kReportError, e, "Exception Detected during Chunk Download and Repacking");
    GiveBack(oldChunk);
    KD_RETHROW(e);
  }
  GiveBack(oldChunk);
  return true;
}

bool GarbageCollectionHelper::UploadChunk(const char* sessionID, int64_t chunkID, int64_t logID) {
  CheckSession(sessionID);
  KD_LOG(4, "%s: Uploading Chunk -- ID = %lld", gcSessionID_, chunkID);
  const auto open = openChunks_.find(chunkID);
  ActiveChunk* chunkToUpload = open == openChunks_.end() ? nullptr : open->second;
  GC_REQUIRE(chunkToUpload != nullptr, "chunkToUpload != NULL");
  // Out of the session whatever happens: a chunk is never sent twice.
  openChunks_.erase(open);
  try {
    WithRetries("Upload", chunkID, [&] {
      // Made anew inside the transfer, so a retry reads from byte 0 even when the failed attempt
      // had consumed part of the chunk.
      ChunkReader reader{chunkToUpload, 0};
      disk_->UploadChunk(backupGUID_.c_str(), chunkID, int64_t(chunkToUpload->Length()), ReadChunk, &reader, logID);
    });
  } catch (KDException& e) {
    KD_REPORT(4, kReportError, e, "Exception Detected during Chunk Upload");
    GiveBack(chunkToUpload);
    KD_RETHROW(e);
  }
  GiveBack(chunkToUpload);
  return true;
}

void GarbageCollectionHelper::Complete(const char* sessionID) {
  CheckSession(sessionID);
  // New chunks of a step that failed were never stored; nothing may reuse them.
  for (auto& [id, chunk] : openChunks_) {
    KD_LOG(4, "%s: Dropping unsent chunk -- ID = %lld", gcSessionID_, id);
    GiveBack(chunk);
  }
  openChunks_.clear();
  KD_LOG(4, "%s: Complete", gcSessionID_);
  // The empty id is what lets the next Start pass its check.
  gcSessionID_.Clear();
  backupGUID_.Clear();
  cancel_ = nullptr;
}

// ---- transfers

void GarbageCollectionHelper::OnChunkData(const char* bytes, int length, HTTPDataReceivedContext& context) {
  auto* chunk = static_cast<ActiveChunk*>(context.userData);
  // Tested before the append and summed in 64 bits, so the buffer never grows past the limit of
  // 67108864 bytes. With 67108000 held, another 1000 bytes throw and nothing of them is kept.
  if (int64_t(chunk->Length()) + length > kMaxChunkBytes)
    KD_THROW(xFileTooLarge, "Chunk %lld is longer than %lld bytes", chunk->Id(), kMaxChunkBytes);
  chunk->Append(bytes, unsigned(length));
}

bool GarbageCollectionHelper::ReadChunk(char* buffer, int* count, int maximum, void* context) {
  auto* reader = static_cast<ChunkReader*>(context);
  // at never passes Length, so the unsigned subtraction cannot wrap, and a negative maximum counts
  // as 0. A chunk of 2500 bytes read with a maximum of 1000 gives 1000, 1000, 500 and then 0,
  // which marks the end.
  const unsigned n = std::min(unsigned(std::max(maximum, 0)), reader->chunk->Length() - reader->at);
  std::memcpy(buffer, reader->chunk->Data().c_str() + reader->at, n);
  reader->at += n;
  *count = int(n);
  return true;
}

void GarbageCollectionHelper::DownloadChunk(ActiveChunk& buffer, int64_t chunkID, int64_t logID) {
  KD_LOG(4, "Downloading Chunk -- ID = %lld", chunkID);
  WithRetries("Download", chunkID, [&] {
    buffer.Begin(chunkID, 0);  // from an empty buffer: nothing of a failed attempt stays
    disk_->DownloadChunk(backupGUID_.c_str(), chunkID, OnChunkData, &buffer, logID);
  });
}

bool GarbageCollectionHelper::IsOnline(bool allowCached) const {
  if (online_) return online_(allowCached);
  KestrelOnlineCheck* check = disk_ ? disk_->OnlineCheck() : nullptr;
  return (check ? *check : KestrelOnlineCheck::Global()).IsOnline(allowCached);
}

void GarbageCollectionHelper::Pause(int milliseconds) {
  // A sleeper that was set gets no cancel flag; a cancel during its pause is seen by WithRetries
  // before the next attempt.
  if (sleeper_)
    sleeper_(milliseconds);
  else
    PauseUnlessStopped(milliseconds, [this] { return IsCancelled(); });
}

void GarbageCollectionHelper::WithRetries(const char* what, int64_t chunkID, const std::function<void()>& transfer) {
  int failures = 0;
  for (;;) {
    // Outside the try block, so the abort leaves the loop instead of being caught and retried. A
    // cancel that cut a pause or an offline wait short also ends up here.
    if (IsCancelled()) KD_THROW(xOperationAborted, "%s of chunk %lld cancelled", what, chunkID);
    try {
      transfer();
      return;
    } catch (KDException& e) {
      // The test precedes the increment: failures 1 to 50 are retried and the 51st is passed on,
      // so a transfer runs at most 51 times.
      if (failures >= kMaxFailures || e.IsUnrecoverable()) KD_RETHROW(e);
      KD_REPORT(4, kReportWarning, e, "%s of chunk %lld failed; retrying", what, chunkID);
      // Offline: the time without a connection costs no attempts, and the next one
      // follows at once once it is back.
      OnlineWaitEnd wait = OnlineWaitEnd::kOnline;
      if (e.IsNetworkError()) {
        OnlineWait offline;
        offline.online = [this](bool allowCached) { return IsOnline(allowCached); };
        offline.stopped = [this] { return IsCancelled(); };
        offline.pollMs = kRetryPauseMs;
        offline.probeFirst = true;
        offline.pause = [this](int milliseconds) { Pause(milliseconds); };
        wait = WaitUntilOnline(offline);
      }
      // A failure that is no network error leaves wait at kOnline and so gets the one-second
      // pause. Any other result of the offline wait goes straight back to the cancel check.
      if (wait == OnlineWaitEnd::kOnline) Pause(kRetryPauseMs);
      // The failure itself counts even when the computer was offline; only the time spent waiting
      // is free.
      failures++;
    }
  }
}

// ---- repack texts

std::vector<RepackRun> ParseRepackText(std::string_view text, int64_t oldChunkID, unsigned oldLength) {
  std::vector<RepackRun> runs;
  for (size_t lineNumber = 1;; lineNumber++) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    std::string_view fields[4];
    size_t count = 0;
    for (std::string_view rest = line;; count++) {
      const size_t tab = rest.find('\t');
      if (count < 4) fields[count] = rest.substr(0, tab);
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (count + 1 == 3) {
      RepackRun run;
      if (!ParseField<int32_t>(fields[0], 0, std::numeric_limits<int32_t>::max(), run.offset) ||
          !ParseField<int32_t>(fields[1], 0, std::numeric_limits<int32_t>::max(), run.length) ||
          !ParseField<int64_t>(fields[2], std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                               run.newChunkId))
        KD_THROW(xInvalidBlockData, "Invalid repack instruction %d of chunk %lld: %s", int(lineNumber), oldChunkID,
                 CStr(line));
      // Added in 64 bits because two valid 32-bit fields can overflow an int. A run may end
      // exactly at the old chunk's last byte.
      if (int64_t(run.offset) + run.length > int64_t(oldLength))
        KD_THROW(xInvalidBlockData, "Repack instruction %d reaches beyond chunk %lld (%d bytes): %s", int(lineNumber),
                 oldChunkID, int(oldLength), CStr(line));
      runs.push_back(run);
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return runs;
}

void GarbageCollectionHelper::CopyRuns(const ActiveChunk& oldChunk, const char* repackText) {
  const int64_t oldID = oldChunk.Id();
  KD_LOG(4, "Repacking Chunk -- ID = %lld", oldID);
  const std::vector<RepackRun> runs = ParseRepackText(repackText, oldID, oldChunk.Length());
  // All destinations are looked up before the first append; finding a missing one halfway would
  // leave some new chunks already changed.
  std::vector<ActiveChunk*> destinations;
  destinations.reserve(runs.size());
  for (const RepackRun& run : runs) {
    const auto open = openChunks_.find(run.newChunkId);
    ActiveChunk* destinationChunk = open == openChunks_.end() ? nullptr : open->second;
    GC_REQUIRE(destinationChunk != nullptr, "destinationChunk != NULL");
    destinations.push_back(destinationChunk);
  }
  for (size_t i = 0; i < runs.size(); i++) {
    KD_LOG(4, "Copying %d bytes from chunk %lld to chunk %lld beginning at offset %d", runs[i].length, oldID,
           destinations[i]->Id(), runs[i].offset);
    // Runs are appended in text order, and several may share a destination. Runs of 100 bytes at
    // offset 0 and 50 bytes at offset 300, both for chunk 7, lengthen it by 150 bytes, with the
    // old byte 300 directly after the old byte 99.
    destinations[i]->Append(oldChunk.Data().c_str() + runs[i].offset, unsigned(runs[i].length));
  }
}

// ---- installing

bool InstallCleanupCollector(KestrelDiskBase& disk) {
  // The format is recognised by the disk's type, so for any other disk no helper is created.
  auto* format20 = dynamic_cast<KestrelDiskAdv*>(&disk);
  if (!format20) return false;
  format20->SetCleanupCollector(std::make_unique<GarbageCollectionHelper>());
  return true;
}
