// BlockBackupManager: the repacking of a cleanup. The plan copies the live blocks of chunks
// with much garbage into new chunks, one set of new chunks per expiry group, and lives in
// the search database; the execution runs it through a cleanup session of the disk and
// keeps what succeeded (docs/vault-cleanup.md).
//
// What counts as done: a new chunk is good when every run planned for it arrived and it
// was stored; an old chunk is repacked when its own step succeeded and every new chunk it
// feeds is good. Only repacked old chunks lose their blocks and are deleted; a failed step
// costs the chunks it touches, never the offsets of the others. Before anything is
// applied, storage itself must show every stored new chunk at its planned size and name
// its MD5, which the chunk row then records as a backup run's chunks do.

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "disk/base/KestrelDiskBase.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {

// Block bytes of a new chunk.
constexpr int kMaxRepackedChunkBytes = 1048576;
// Blocks that live longer than this many weeks from now share one expiry group.
constexpr int kLastExpiryGroup = 53;

// A new chunk of the plan that still takes blocks.
struct RemappingChunk {
  int64_t chunkId = 0;
  int bytes = 0;
};

// A new chunk of the session between its creation and its upload.
struct SessionChunk {
  bool good = true;
  // The action-1 instructions whose runs went into it.
  std::vector<int64_t> feeders;
};

}  // namespace

int BlockBackupManager::PlanRepack(int weekIndex) {
  KScopedLock lock(backupDB);
  backupDB.BeginTransaction();
  try {
    backupDB.SelectChunksToRemove(BackupDB::kRepackThresholdPercent);
    std::unordered_map<int, RemappingChunk> open;  // by expiry group
    std::vector<RemappingChunk> closed;
    KestrelArrayLAS<BlockToRepack, KNullMutex> live(64, 25);
    int last = 0;
    int64_t candidate = -1;
    while (backupDB.GetNextChunkToRepack(candidate)) {
      backupDB.GetLiveBlocksOfChunk(candidate, live, weekIndex);
      for (int i = 0; i < live.Count(); i++) {
        const BlockToRepack& block = *live[i];
        const int group = std::min(block.cleanupIndex, weekIndex + kLastExpiryGroup);
        auto it = open.find(group);
        if (it != open.end() && it->second.bytes + block.size > kMaxRepackedChunkBytes) {
          closed.push_back(it->second);
          open.erase(it);
          it = open.end();
        }
        if (it == open.end()) {
          RemappingChunk fresh{backupDB.NextChunkId(), 0};
          last = backupDB.AddInstruction(kInstructionNewChunk, fresh.chunkId, 0);
          it = open.emplace(group, fresh).first;
        }
        RemappingChunk& target = it->second;
        backupDB.AddRemapping(block.blockId, block.size, candidate, block.offset, target.chunkId, target.bytes);
        target.bytes += block.size;
      }
      last = backupDB.AddInstruction(kInstructionOldChunkEmptied, candidate, 0);
      for (const RemappingChunk& chunk : closed)
        last = backupDB.AddInstruction(kInstructionNewChunkCompleted, chunk.chunkId, chunk.bytes);
      closed.clear();
    }
    for (const auto& [group, chunk] : open)
      last = backupDB.AddInstruction(kInstructionNewChunkCompleted, chunk.chunkId, chunk.bytes);
    backupDB.CommitTransaction();
    return last;
  } catch (KDException& e) {
    backupDB.RollbackTransaction();
    KD_RETHROW(e);
  }
}

void BlockBackupManager::ExecuteRepack(BackupOperationGarbageCollection& op) {
  // A cancel or a stop ends the session's waits for the network, also on this computer.
  const CStr session = kestrelDisk->GCStart(backupGUID.c_str(), op.logID, &op.cancelRequested);
  std::vector<int64_t> stored;
  try {
    RunRepackInstructions(op, session, stored);
  } catch (KDException& e) {
    try {
      kestrelDisk->GCComplete(session.c_str(), op.logID);
    } catch (const KDException& complete) {
      KD_REPORT(3, kReportError, complete, "Backup Vault: could not complete the cleanup session");
    }
    DiscardNewChunks(stored, op.logID);
    KD_RETHROW(e);
  }
  kestrelDisk->GCComplete(session.c_str(), op.logID);

  // The session's word that a chunk was stored is not enough to let old chunks go.
  std::vector<CStr> md5s;
  try {
    md5s = VerifyRepackedChunks(op, stored);
  } catch (KDException& e) {
    DiscardNewChunks(stored, op.logID);
    KD_RETHROW(e);
  }

  KScopedLock lock(backupDB);
  backupDB.BeginTransaction();
  try {
    backupDB.AddRepackedChunks();
    for (size_t i = 0; i < stored.size(); i++) backupDB.SetChunkMD5(stored[i], md5s[i]);
    backupDB.DropFailedRemappings();
    backupDB.ApplyRemappings();
    backupDB.FlagRemovedChunks();
    backupDB.DeleteBlocksOfFlaggedChunks();
    backupDB.CommitTransaction();
  } catch (KDException& e) {
    backupDB.RollbackTransaction();
    KD_RETHROW(e);
  }
}

std::vector<CStr> BlockBackupManager::VerifyRepackedChunks(BackupOperationGarbageCollection& op,
                                                           const std::vector<int64_t>& stored) {
  std::vector<CStr> md5s;
  for (int64_t chunkId : stored) {
    if (op.IsCancelled()) KD_THROW(xOperationAborted);
    const int64_t planned = backupDB.GetPlannedChunkBytes(chunkId);
    ChunkObjectInfo info;
    if (!kestrelDisk->GetChunkObjectInfo(backupGUID.c_str(), chunkId, info))
      KD_THROW(xContentVerificationFailed, "Repacked chunk %lld of backup vault %s is missing from storage",
               (long long)chunkId, backupGUID);
    if (info.size != planned)
      KD_THROW(xContentVerificationFailed, "Repacked chunk %lld of backup vault %s holds %lld bytes, %lld planned",
               (long long)chunkId, backupGUID, (long long)info.size, (long long)planned);
    if (info.md5.IsEmpty())
      KD_THROW(xMissingContentVerification, "Storage names no MD5 for repacked chunk %lld of backup vault %s",
               (long long)chunkId, backupGUID);
    md5s.push_back(info.md5);
  }
  return md5s;
}

void BlockBackupManager::DiscardNewChunks(const std::vector<int64_t>& stored, int64_t logID) {
  // Nothing names the new chunks stored so far: they would only take up room.
  for (int64_t chunkId : stored) {
    try {
      kestrelDisk->DeleteChunk(backupGUID.c_str(), chunkId, logID);
    } catch (const KDException& remove) {
      KD_REPORT(3, kReportError, remove, "Backup Vault: could not delete unused chunk %lld", (long long)chunkId);
    }
  }
}

void BlockBackupManager::RunRepackInstructions(BackupOperationGarbageCollection& op, const CStr& session,
                                               std::vector<int64_t>& stored) {
  std::unordered_map<int64_t, SessionChunk> chunks;  // the session's new chunks not yet uploaded
  std::vector<RepackRun> runs;
  std::vector<RepackRun> kept;
  // A new chunk that will not be stored takes back the success of every old chunk that
  // fed it.
  auto fail = [&](SessionChunk& chunk) {
    chunk.good = false;
    for (int64_t feeder : chunk.feeders) backupDB.SetInstructionSuccess(feeder, 0);
    chunk.feeders.clear();
  };

  int64_t instruction = 0;
  int action = 0;
  int64_t chunkId = 0;
  while (backupDB.GetNextInstruction(instruction, action, chunkId)) {
    if (op.IsCancelled()) KD_THROW(xOperationAborted);
    switch (action) {
      case kInstructionNewChunk:
        kestrelDisk->GCCreateChunk(session.c_str(), chunkId, op.logID);
        chunks[chunkId] = SessionChunk();
        backupDB.SetInstructionSuccess(instruction, 1);
        break;

      case kInstructionOldChunkEmptied: {
        backupDB.GetRemappingRuns(chunkId, runs);
        // Runs toward a chunk that already failed are left out, so the good chunks still
        // receive every byte planned for them; this chunk then stays where it is.
        kept.clear();
        for (const RepackRun& run : runs) {
          auto it = chunks.find(run.newChunkId);
          if (it != chunks.end() && it->second.good) kept.push_back(run);
        }
        bool ok = true;
        if (!kept.empty()) {
          const CStr text = BackupDB::FormatRemappingText(kept);
          ok = kestrelDisk->GCDownloadAndRepackChunk(backupGUID.c_str(), session.c_str(), chunkId, text.c_str(),
                                                     op.logID);
        }
        for (const RepackRun& run : kept) {
          SessionChunk& target = chunks[run.newChunkId];
          if (!ok)
            fail(target);
          else if (target.feeders.empty() || target.feeders.back() != instruction)
            target.feeders.push_back(instruction);
        }
        const bool repacked = ok && kept.size() == runs.size();
        if (!ok) KD_LOG(3, "Backup Vault: cleanup could not repack chunk %lld", (long long)chunkId);
        backupDB.SetInstructionSuccess(instruction, repacked ? 1 : 0);
        break;
      }

      case kInstructionNewChunkCompleted: {
        auto it = chunks.find(chunkId);
        bool ok = false;
        if (it != chunks.end() && it->second.good) {
          op.newChunks++;
          ok = kestrelDisk->GCUploadChunk(backupGUID.c_str(), session.c_str(), chunkId, op.logID);
          if (ok)
            stored.push_back(chunkId);
          else
            KD_LOG(3, "Backup Vault: cleanup could not store new chunk %lld", (long long)chunkId);
        }
        if (!ok && it != chunks.end()) fail(it->second);
        backupDB.SetInstructionSuccess(instruction, ok ? 1 : 0);
        if (it != chunks.end()) chunks.erase(it);
        break;
      }

      default:
        KD_THROW(xAssertFailed, "Unknown repack instruction %d", action);
    }
    op.instructionsDone.fetch_add(1);
  }
}
