// BackupThreadSearchData: the collector that lists the included files of a search with
// their local and remote folders, sizes and times, and its XML form
// "backupThreadSearchData" (docs/backup-search.md). Used by the simple file-by-file backup,
// the manager proxy and, through SyncSearchData, the folder sync.
//
// Threads: filled and read by one thread at a time; only the owner's stop flag is set from
// other threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "backup/search/BackupDirectorySearch.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/MemoryArena.h"

struct KXMLElement;

// One listed file. Texts live in the search data's arena; entries of one folder share
// their folder texts.
struct BackupFile : KestrelListNode<1> {
  const char* localFolder;
  const char* remoteFolder;
  const char* fileName;
  int64_t fileSize;
  int64_t previousSize;
  int64_t modifiedTime;  // seconds since 1970
  int32_t fileStatus;    // kFoundFileOrdinary or kFoundFileCompanion
  bool isDirectory;      // for other collectors (the folder sync); false here
  bool download;         // for other collectors (the folder sync); false here
  // For the folder sync: the local file is kept as a conflict copy before the download
  // replaces it; false here.
  bool renameDestination;
  // The entry the search found (device and inode; 0 for entries not found locally): the
  // upload reads that file and no other.
  int64_t deviceId;
  int64_t deviceFileId;
};

constexpr int32_t kFoundFileCompanion = 0;  // a "._" companion of a file with Finder data
constexpr int32_t kFoundFileOrdinary = 1;

class BackupThreadSearchData : public BackupSearchFileFinder {
 public:
  using FileList = KestrelList<BackupFile, KNullMutex, 0>;
  static constexpr uint32_t kArenaBlockSize = 524288;
  // For lists read from outside (the link's events), which come many at a time, most
  // of them short: the memory grows with what was read.
  static constexpr uint32_t kSmallArenaBlockSize = 4096;

  // stopFlag (may be null): the owner's cancel flag; once set every callback stops the walk.
  // companions: also list "._" companions of files with a resource fork or Finder data.
  // arenaBlockSize: the size of the pieces the entries and texts are kept in.
  explicit BackupThreadSearchData(const std::atomic<bool>* stopFlag = nullptr, bool companions = false,
                                  uint32_t arenaBlockSize = kArenaBlockSize);
  ~BackupThreadSearchData() override;
  BackupThreadSearchData(const BackupThreadSearchData&) = delete;
  BackupThreadSearchData& operator=(const BackupThreadSearchData&) = delete;

  // The walker of the folder being searched; OnFile maps its folders to remote ones.
  void SetCurrentSearch(BackupDirectorySearch* search) { currentSearch_ = search; }

  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;

  // Appends one entry; the folder texts are copied only when they differ from the last
  // entry's.
  BackupFile* AddFoundFile(const char* localFolder, const char* remoteFolder, const char* fileName, int64_t fileSize,
                           int64_t previousSize, int64_t modifiedTime, int32_t fileStatus);

  // Appends the "backupThreadSearchData" element.
  void WriteXML(CStr& out) const;
  // Reads a "backupThreadSearchData" element: takes its totals and appends its files.
  // A folder index outside the strings throws xXMLParseFailed.
  void ReadXML(const KXMLElement& element);

  const FileList& Files() const { return files_; }
  // For sorting the entries and unlinking some (they stay in the arena).
  FileList& Files() { return files_; }
  int Count() const { return files_.Count(); }

  int64_t totalBackupSize = 0;
  int64_t progress = 0;
  int64_t startTime;  // when the search data was made

 private:
  BackupFile* AppendEntry(const char* localFolder, const char* remoteFolder, const char* fileName, int64_t fileSize,
                          int64_t previousSize, int64_t modifiedTime, int32_t fileStatus);
  const char* Copy(const char* text);

  FileList files_;
  bool companions_;
  const std::atomic<bool>* stopFlag_;
  MemoryArena arena_;
  const char* lastLocal_ = nullptr;
  const char* lastRemote_ = nullptr;
  BackupDirectorySearch* currentSearch_ = nullptr;
  bool haveMapping_ = false;
  CStr mappedFolder_;  // the local folder whose remote folder OnFile last worked out
  CStr mappedRemote_;
};
