// AdvConsistencyCheck: the check and repair of a format 2.0 bucket (docs/consistency-check.md),
// run by KestrelDiskAdv::RunConsistencyCheck. It lists every object of the bucket into
// the consistency database "consistency.db" of the disk's cache folder, asks it seven
// questions (parents that are gone, pointers sharing a marker, data nobody points to,
// pointers without data, sizes that disagree, names used twice in a folder, empty names)
// and repairs what each finds, moving orphans below "/lost and found".
//
// Other computers may write while it runs, and a listing is not a snapshot. So a repair
// runs only when a second listing confirms what the first found and nothing involved was
// listed after the check's start minus a margin (consistencyRepairMarginSetting);
// anything else is reported and left alone. Every repair writes the new pointer object
// before it removes the old, so an interruption leaves the old entry, the new one or
// both. Without fix nothing is written: the check lists once and reports what it would do.
//
// Threads: runs on its caller's thread (a queued check on the write-back thread); the
// hooks are called there too. One check object runs once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "disk/format20/ConsistencyDB.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "net/storage/BaseStorageRequest.h"

class ActiveOperation;
class KDException;
class KestrelDiskAdv;

// Seconds before the check's start after which a listed object is too new to repair.
extern KestrelSetting consistencyRepairMarginSetting;
// start minus that margin: what was listed later is not repaired. An unreadable setting
// counts as the default, one below 0 as 0.
int64_t ConsistencyRepairCutoff(int64_t start);

// The vault GUID and chunk index of "BACKUPS/<vault>/CHUNKS/<index>" (its second and
// fourth '/'-separated fields); "xInvalidFilename" "Invalid Chunk Filename: %s" when either
// is missing or the index is no decimal number.
void ParseChunkObjectName(const char* objectName, CStr& vaultGUID, int64_t& chunkIndex);

class AdvConsistencyCheck {
 public:
  static constexpr const char* kDatabaseName = "consistency.db";
  static constexpr const char* kLostAndFound = "/lost and found";

  struct Result {
    int failed = 0;  // issues found and not repaired, unreadable names included
    int fixed = 0;   // issues repaired
    int64_t files = 0;
    int64_t directories = 0;  // the root counted
    int64_t fileBytes = 0;
    int64_t chunkBytes = 0;
    bool repairsRan = false;  // false after a cancel or a fatal error while listing
  };

  AdvConsistencyCheck(KestrelDiskAdv& disk, bool fix);
  AdvConsistencyCheck(const AdvConsistencyCheck&) = delete;
  AdvConsistencyCheck& operator=(const AdvConsistencyCheck&) = delete;

  // The whole check. Returns also after a cancel or a fatal listing error (no repairs
  // then); a failed listing, database or totals query is passed on.
  Result Run();

  // Seams for tests: called after each object a pass entered, and after each pass.
  std::function<void(int pass, const char* objectName)> onListed;
  std::function<void(int pass)> onPassListed;

 private:
  // A pointer object whose attribute field needs its "_-" turned back into "-".
  struct AttributeRepair {
    CStr newName;
    CStr fileName;
    CStr attributeText;
    int64_t createDate = 0;
    int seen = 0;  // the passes that listed it
  };
  struct Texts;

  static bool OnListedObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                             void* self);
  // Enters one listed object; false stops the listing.
  bool CheckListedObject(const char* objectName, int64_t size, int64_t time);
  void Unreadable(const char* objectName, const KDException& e);
  bool Fatal(const KDException& e);
  void ListPass(int pass);

  // One issue: repaired when fixing and settled (counted fixed, or failed when the repair
  // throws), else reported (counted failed). dryRun brings the database to the repaired
  // state without touching storage, so later questions see what they would after repairs.
  void Handle(const char* objectName, bool settled, const Texts& texts, const std::function<void()>& repair,
              const std::function<void()>& dryRun);

  void RepairAttributes();
  void RepairRoot();
  void RepairMissingParents();
  void RepairDoublyLinked();
  void RepairUnlinkedFiles();
  void RepairMissingFiles();
  void RepairSizeMismatches();
  void RepairDuplicateNames();
  void RepairEmptyNames();

  // Writes the pointer object under newName, then removes oldName (when different).
  void ReplacePointer(const CStr& oldName, const CStr& newName);
  // The row's pointer-object name rebuilt with another name or size, attributes kept.
  CStr RebuiltName(const ConsistencyRow& row, const char* fileName, int64_t size);
  // One issue repaired by renaming the row's pointer object to that name and size.
  void Rename(ConsistencyRow& row, const CStr& fileName, int64_t size, bool settled, const Texts& texts);
  // The marker of a folder, created with its parents when missing.
  CStr FolderMarker(const CStr& path);
  // The disk path of an entry named fileName in the folder of parentMarker, from the
  // current directory pointers; "" when a folder on the way has none.
  CStr PathOf(const CStr& parentMarker, const CStr& fileName);
  // The markers of rows [first, end) (one name) that another row's pointer names in its
  // "replaces" metadata: older versions of that entry, not conflicts.
  std::set<std::string> ReplacedMarkers(const ConsistencyList& rows, size_t first, size_t end);
  // One issue repaired by retiring the row, a version another entry of its name
  // replaced: its pointer, then its data unless another pointer carries its marker.
  void RetireReplaced(const ConsistencyRow& row, bool settled);
  bool Cancelled() const;

  KestrelDiskAdv& disk_;
  const bool fix_;
  ConsistencyDB db_;
  ActiveOperation* operation_ = nullptr;
  Result result_;
  int pass_ = 1;
  bool encryptedNames_ = false;
  int64_t start_ = 0;
  int64_t cutoff_ = 0;
  std::map<std::string, AttributeRepair> attributeRepairs_;  // by object name
};
