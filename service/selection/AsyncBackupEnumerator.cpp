/*
 * Walks one backup folder on its own thread and adds up what the backup search reports. Run passes
 * this object to the search as its finder; OnFile updates the totals and, when types are counted,
 * calls CountType, while OnDirectory merely lets the walk go on or ends it. Readers take the
 * totals from atomics and the type table through bucket locks, so they need not wait for the walk
 * to finish.
 */
#include "service/selection/AsyncBackupEnumerator.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "config/BackupJobConfig.h"
#include "foundation/text/KestrelFileTypes.h"
#include "service/selection/SelectionCodes.h"

namespace {

// Holds one bucket's lock for a scope.
class BucketLock {
 public:
  explicit BucketLock(AsyncBackupEnumerator::TypeTable::Bucket& bucket) : bucket_(bucket) { bucket_.Lock(); }
  ~BucketLock() { bucket_.Unlock(); }
  BucketLock(const BucketLock&) = delete;
  BucketLock& operator=(const BucketLock&) = delete;

 private:
  AsyncBackupEnumerator::TypeTable::Bucket& bucket_;
};

}  // namespace

AsyncBackupEnumerator::AsyncBackupEnumerator(const BackupDirectoryConfig& directory, BackupJobConfig* job,
                                             bool countTypes)
    : AsyncThread("AsyncBackupEnumerator"), config_(directory, false), countTypes_(countTypes) {
  // Run reads the job through this pointer, so the job has to outlive the thread.
  config_.backupJobConfig = job;
}

AsyncBackupEnumerator::~AsyncBackupEnumerator() {
  // The walking thread inserts into the table, so it must have ended before the entries go.
  Stop();
  typeCounts_.RemoveAll(true);
}

void AsyncBackupEnumerator::Run() {
  BackupDirectorySearch search(&config_, false);
  const bool others = SearchReportsLinksAndSpecial(config_.backupJobConfig);
  search.Search(this, false, nullptr, false, true, others, others);
}

void AsyncBackupEnumerator::OnFile(const char*, const KFoundFile& entry, int reason, bool& stop) {
  if (StopRequested()) {
    stop = true;
    return;
  }
  filesSeen_.fetch_add(1, std::memory_order_relaxed);
  // The two totals are updated separately and without ordering, so a reader may see the bytes of a
  // file before its count, or the reverse.
  if (reason == kIncluded) {
    includedBytes_.fetch_add(entry.fileSize, std::memory_order_relaxed);
    includedCount_.fetch_add(1, std::memory_order_relaxed);
  }
  // Files left out by their type are counted as well, so the table also shows types that the
  // present selection excludes.
  if (!countTypes_ || (reason != kIncluded && reason != kExcludedByFileType)) return;

  // The last dot decides: "a.tar.gz" counts as ".gz", and "README" as the empty type with group 0.
  const char* dot = std::strrchr(entry.fileName, '.');
  const char* type = dot ? dot : "";
  const int group = dot ? GetFileTypeCategory(entry.fileName) : 0;
  const CStr groupKey = CStr::Format("%s%d", kFileTypeGroupPrefix, group);
  const bool groupListed = group != 0 && config_.fileList.value.IndexOf(groupKey.c_str()) >= 0;
  CountType(type, entry.fileSize, groupListed ? kTypeCheckedByGroup : kTypeUnchecked, nullptr);
  // A file of a known group is counted a second time under its group, so adding up the whole table
  // would count it twice.
  if (group != 0) CountType(groupKey.c_str(), entry.fileSize, kTypeUnchecked, type);
}

bool AsyncBackupEnumerator::OnDirectory(const char*, const KFoundFile&, int, bool& stop) {
  if (StopRequested()) {
    stop = true;
    return false;
  }
  return true;
}

void AsyncBackupEnumerator::CountType(const char* name, int64_t size, int state, const char* member) {
  // Entries keep their names cut (an extension's lower-cased), so a name is looked up in
  // that form: a long extension then finds its one entry again.
  char key[FileTypeCounts::kMaxName + 1];
  size_t n = 0;
  for (; name[n] && n < FileTypeCounts::kMaxName; n++)
    key[n] = member ? name[n] : static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
  key[n] = 0;

  // The same hash function and bucket count as the table's own, so the bucket locked here is the
  // one that Lookup and Insert work on.
  TypeTable::Bucket& bucket = typeCounts_.BucketAt(static_cast<int>(HashStringNoCase(key, kTypeBuckets)));
  BucketLock guard(bucket);
  FileTypeCounts* entry = typeCounts_.Lookup(key);
  if (!entry) {
    auto created = std::make_unique<FileTypeCounts>();
    created->SetName(key);
    // Set at creation; the state passed with later files of the same name is ignored.
    created->state = state;
    entry = created.release();
    typeCounts_.Insert(entry);
  }
  entry->fileCount++;
  entry->totalSize += size;
  if (member && entry->members.IndexOf(member) < 0) entry->members.Add(member);
}

void AsyncBackupEnumerator::ForEachType(const std::function<bool(const FileTypeCounts&)>& fn) {
  for (int i = 0; i < kTypeBuckets; i++) {
    TypeTable::Bucket& bucket = typeCounts_.BucketAt(i);
    // fn runs under this lock, so a slow fn holds up the walk as soon as it needs the same bucket.
    BucketLock guard(bucket);
    for (const FileTypeCounts* e = bucket.First(); e; e = TypeTable::Bucket::Next(e))
      if (!fn(*e)) return;
  }
}
