/*
 * Checks an online disk by the names of its objects in storage and repairs what does not fit
 * together. Run lists the objects into a consistency database, twice when it may repair, then asks
 * that database for one kind of fault after another. Each fault goes through Handle, which decides
 * between repairing, reporting and simulating, and keeps the counts. Repairs change storage first
 * and the database row second, so later steps work on the state that earlier ones left. The
 * listing callback and the repairs share the pass number, the cutoff time and the running
 * operation, which Run sets up first.
 */
#include "disk/format20/AdvConsistencyCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "disk/format20/AdvKeyFile.h"
#include "disk/format20/AdvObjectNames.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelUTF8.h"

// Seconds, kept as text and parsed by ConsistencyRepairCutoff. Objects dated inside this margin
// before the start of the check count as still changing and are left alone.
KestrelSetting consistencyRepairMarginSetting("consistencyRepairMargin", "3600");

namespace {

constexpr const char* kVaultFolder = "BACKUPS/";
constexpr const char* kChunkFolder = "/CHUNKS/";
// What the check writes is marked with this instead of a folder's marker while it only
// reports (nothing is created then).
constexpr const char* kUnmadeFolder = "(lost and found)";

// "_-" back to "-" everywhere: older writers escaped the zero byte's '-' once more.
CStr UnescapeDashes(const char* text) {
  // Turns "a_-b" into "a-b". It is applied only to attribute text that failed to decode as it
  // stands, because a valid text may contain "_-" as well.
  CStr result(text);
  result.Replace("_-", "-");
  return result;
}

}  // namespace

// Returns the latest storage time an object may have and still be repaired. With start 10000, a
// margin of "600" gives 9400, "0" or a negative number gives 10000, and "20000" is capped at the
// start and gives 0. Empty text, trailing characters as in "600s" and overflow fall back to 3600
// seconds.
int64_t ConsistencyRepairCutoff(int64_t start) {
  const CStr text = consistencyRepairMarginSetting.Get();
  char* end = nullptr;
  errno = 0;
  const long long margin = std::strtoll(text.c_str(), &end, 10);
  if (text.IsEmpty() || !end || *end != '\0' || errno == ERANGE) return start - 3600;
  // Below 0 would let objects written while the check runs be repaired.
  return margin > 0 ? start - std::min<int64_t>(margin, start) : start;
}

// Takes "BACKUPS/v1/CHUNKS/17" apart into vault "v1" and index 17. The first and third fields are
// not compared here; the caller has already looked for the folder names. Both outputs are written
// only after every check has passed, so a throw leaves them as they were.
void ParseChunkObjectName(const char* objectName, CStr& vaultGUID, int64_t& chunkIndex) {
  // BACKUPS / <vault> / CHUNKS / <index>
  const char* name = objectName ? objectName : "";
  const char* fields[5] = {};
  size_t lengths[5] = {};
  int count = 0;
  for (const char* p = name; count < 5;) {
    const char* slash = std::strchr(p, '/');
    fields[count] = p;
    lengths[count] = slash ? size_t(slash - p) : std::strlen(p);
    count++;
    if (!slash) break;
    p = slash + 1;
  }
  // The vault and the index must not be empty. This also makes reading index[0] below meaningful.
  if (count < 4 || lengths[1] == 0 || lengths[3] == 0) KD_THROW(xInvalidFilename, "Invalid Chunk Filename: %s", name);
  const std::string index(fields[3], lengths[3]);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(index.c_str(), &end, 10);
  // strtoll skips leading blanks and takes a sign, so the first character has to be a digit: "-1",
  // "+5" and " 7" are refused. For "BACKUPS/a/b/CHUNKS/3" the fourth field is "CHUNKS", which is
  // refused here too.
  if (index[0] < '0' || index[0] > '9' || *end != '\0' || errno == ERANGE)
    KD_THROW(xInvalidFilename, "Invalid Chunk Filename: %s", name);
  vaultGUID = CStr(std::string(fields[1], lengths[1]).c_str());
  chunkIndex = int64_t(value);
}

// The texts of one issue: what was found, and the line of a repair and of a failed one.
struct AdvConsistencyCheck::Texts {
  CStr found;
  CStr repaired;
  CStr failed;
};

AdvConsistencyCheck::AdvConsistencyCheck(KestrelDiskAdv& disk, bool fix) : disk_(disk), fix_(fix) {}

// Runs the whole check and returns its counts. Errors that are tied to one object are counted and
// the check goes on; an exception from opening the database or from the listing itself leaves Run
// after the database has been closed.
AdvConsistencyCheck::Result AdvConsistencyCheck::Run() {
  if (!disk_.IsConfigured() || !disk_.StorageRequest()) KD_THROW(xNotConfigured, "The disk is not configured");
  BucketConfig* config = disk_.Config();
  const CStr name = CStr("Online Disk: ") + (config ? config->GetDisplayName() : CStr());
  ActiveOperation operation(&disk_.ActiveOperations(), OperationType::ChkDsk, name.c_str());
  // Points at a local object, so Cancelled and Fatal may be used only while Run is executing.
  operation_ = &operation;
  result_ = Result();
  encryptedNames_ = disk_.Keys().EncryptsFileNames();
  // The time is read before the listing starts, so the cutoff is never later than the start of the
  // check.
  start_ = GetCurrentTime();
  cutoff_ = ConsistencyRepairCutoff(start_);

  // Declared before the database is opened, so it is closed on a normal return as well as when an
  // exception passes through.
  struct Closer {
    ConsistencyDB& db;
    ~Closer() { db.Close(); }
  } closer{db_};
  try {
    db_.Open((disk_.CachePath() + kDatabaseName).c_str());
    db_.SetRepairCutoff(cutoff_);
    ListPass(1);
    // A second listing confirms what the first found before anything is changed.
    if (fix_ && !Cancelled()) ListPass(2);
    // A fatal error while listing cancels the operation, so no repair ever works from a listing
    // that was broken off that way. Attribute repair comes first because RebuiltName must decode
    // the attributes of a name, and the root is entered before missing parents are looked up,
    // since it is itself a parent.
    if (!Cancelled()) {
      result_.repairsRan = true;
      RepairAttributes();
      RepairRoot();
      RepairMissingParents();
      RepairDoublyLinked();
      RepairUnlinkedFiles();
      RepairMissingFiles();
      RepairSizeMismatches();
      RepairDuplicateNames();
      // Directory contents cached before the repairs may name objects that are gone. The count is
      // cumulative, so the second clearing also runs when only the earlier steps fixed something.
      if (result_.fixed > 0) disk_.ClearDirectoryCache();
      RepairEmptyNames();
      if (result_.fixed > 0) disk_.ClearDirectoryCache();
    }
    // Read after the repairs, so the totals describe the repaired state, or the simulated one when
    // the check only reports.
    db_.GetTotals(result_.files, result_.directories, result_.fileBytes, result_.chunkBytes);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Each issue is in exactly one of the two counts: with 5 found and 3 fixed, failed is 2. In a
  // run that only reports, every issue counts as failed.
  const int issues = result_.failed + result_.fixed;
  // Several disks may be checked at once: each row names its disk.
  const CStr diskName = config ? config->GetDisplayName() : CStr("the online disk");
  KD_REPORT(1, kReportInfo,
            KD_EXCEPTION(xConsistencyCheck, "%s %s, %s %s, %s %s [Network Drive], %s %s [Backup Vaults]",
                         FormatWithThousands(result_.directories), CountWord(result_.directories, "dir", "dirs"),
                         FormatWithThousands(result_.files), CountWord(result_.files, "file", "files"),
                         FormatWithThousands(result_.fileBytes), CountWord(result_.fileBytes, "byte", "bytes"),
                         FormatWithThousands(result_.chunkBytes), CountWord(result_.chunkBytes, "byte", "bytes")),
            "Consistency Check Complete for %s (%d %s found, %d fixed)", diskName, issues,
            CountWord(issues, "issue", "issues"), result_.fixed);
  return result_;
}

bool AdvConsistencyCheck::Cancelled() const { return operation_->IsCancelled(); }

// ---- collecting

void AdvConsistencyCheck::ListPass(int pass) {
  // Set before the listing begins because the callback reads it to tell the passes apart. The
  // batch is ended on the failure path too, before the exception goes on to Run.
  pass_ = pass;
  db_.BeginPass(pass);
  db_.BeginBatch();
  try {
    disk_.StorageRequest()->GetObjectListCB("", OnListedObject, this, nullptr, 0, nullptr);
  } catch (KDException& e) {
    db_.EndBatch();
    KD_RETHROW(e);
  }
  db_.EndBatch();
  if (onPassListed) onPassListed(pass);
}

bool AdvConsistencyCheck::OnListedObject(FoundObjectType type, const char* name, int64_t size, int64_t time,
                                         const char*, void* self) {
  // Entries that are not objects are passed over; returning true asks the listing to continue.
  if (type != fotObject) return true;
  return static_cast<AdvConsistencyCheck*>(self)->CheckListedObject(name, size, time);
}

// Counts and reports a name that cannot be parsed or decrypted. The listing goes on, and since
// such a disk object gets no row, the repairs do not touch it by this name.
void AdvConsistencyCheck::Unreadable(const char* objectName, const KDException& e) {
  if (pass_ != 1) return;  // counted once
  result_.failed++;
  KD_REPORT(3, kReportWarning, e, "Invalid file name: %s", objectName);
}

// Stops the check as a whole: the false result ends the listing, and the cancelled operation makes
// Run skip the second pass and the repairs. The error is reported but not added to the failed
// count.
bool AdvConsistencyCheck::Fatal(const KDException& e) {
  KD_REPORT(3, kReportError, e, "Fatal error during consistency check");
  operation_->Cancel();
  return false;
}

// Sorts one listed object into the database: key file and move notes are skipped, vault chunks are
// only measured, and the rest are either data blocks or pointers. Returns false when the listing
// should stop.
bool AdvConsistencyCheck::CheckListedObject(const char* objectName, int64_t size, int64_t time) {
  if (std::strcmp(objectName, kKeyFileName) == 0) return true;
  // Notes of moves under way; pointers with one marker in two places are resolved below.
  if (std::strncmp(objectName, kMoveFolder, std::strlen(kMoveFolder)) == 0 &&
      objectName[std::strlen(kMoveFolder)] == '/')
    return true;

  // Chunks only add to the byte totals and are not repaired, so one pass is enough for them. Other
  // objects under the vault folder are ignored rather than parsed as disk entries.
  if (std::strncmp(objectName, kVaultFolder, std::strlen(kVaultFolder)) == 0) {
    if (!std::strstr(objectName, kChunkFolder) || pass_ != 1) return true;
    try {
      CStr vault;
      int64_t index = 0;
      ParseChunkObjectName(objectName, vault, index);
      db_.AddChunk(vault.c_str(), index, size);
    } catch (const KDException& e) {
      Unreadable(objectName, e);
    }
    return true;
  }

  auto parsed = std::make_unique<ParsedObjectName>();
  bool isData = false;
  CStr fileName;
  // Only pointers carry a file name, so only they are decrypted, with their own marker. A failure
  // here concerns this one object and does not end the check.
  try {
    isData = ParseObjectName(objectName, *parsed);
    fileName = parsed->name;
    if (!isData && encryptedNames_) disk_.DecryptName(fileName, parsed->marker);
  } catch (const KDException& e) {
    Unreadable(objectName, e);
    return true;
  }

  // The text is decoded as it stands first. Only when that fails and it contains "_-" is the
  // unescaped form tried, and a success is noted for RepairAttributes. If neither form decodes,
  // the check ends.
  if (!isData && parsed->attributes) {
    try {
      DecodeAttributeString(parsed->attributes);
    } catch (const KDException& e) {
      if (!std::strstr(parsed->attributes, "_-")) return Fatal(e);
      try {
        const CStr attributes = DecodeAttributeString(UnescapeDashes(parsed->attributes).c_str());
        // Keyed by the object name, so the second pass updates the entry of the first. Pass 1 sets
        // bit value 1 and pass 2 sets 2, giving 3 for an object seen in both. The later of the two
        // times is kept, so an object rewritten between the passes counts as recent.
        AttributeRepair& repair = attributeRepairs_[objectName];
        repair.newName = disk_.BuildPointerObjectName(fileName.c_str(), parsed->marker, parsed->parentMarker,
                                                      parsed->isDirectory, parsed->size, parsed->blockSize, attributes);
        repair.fileName = fileName;
        repair.attributeText = parsed->attributes;
        repair.createDate = std::max(repair.createDate, time);
        repair.seen |= 1 << (pass_ - 1);
      } catch (const KDException& inner) {
        return Fatal(inner);
      }
    }
  }

  // A block brings the size that storage reports, a pointer the size stated in its own name.
  // Comparing the two is what later reveals a size mismatch.
  try {
    if (isData)
      db_.AddBlock(parsed->marker, parsed->blockSize, size, time);
    else
      db_.AddPointer(objectName, time, parsed->marker, parsed->parentMarker, fileName.c_str(), parsed->isDirectory,
                     parsed->size, parsed->blockSize);
  } catch (const KDException& e) {
    return Fatal(e);
  }
  operation_->AddProgress(1, -1);
  if (onListed) onListed(pass_, objectName);
  return !Cancelled();
}

// ---- repairing

void AdvConsistencyCheck::Handle(const char* objectName, bool settled, const Texts& texts,
                                 const std::function<void()>& repair, const std::function<void()>& dryRun) {
  const KDException notice = KD_EXCEPTION(xInvalidFilename, "%s", objectName);
  // Settled means old enough and confirmed, so that a repair cannot hit something still being
  // written. Unsettled or report-only issues count as failed. The dry run changes only the
  // database, so that later steps of a reporting run see what a repair would have left; unsettled
  // rows stay as they are in both modes.
  if (!fix_ || !settled) {
    result_.failed++;
    KD_REPORT(3, kReportWarning, notice, "%s (not repaired: %s)", texts.found,
              fix_ ? "changed while the check ran" : "the check only reports");
    if (!fix_ && settled && dryRun) {
      try {
        dryRun();
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "%s", texts.failed);
      }
    }
    return;
  }
  // The fixed count rises only once the repair has returned. A failure is caught for this one
  // object, so the remaining repairs still run.
  try {
    repair();
    result_.fixed++;
    KD_REPORT(3, kReportInfo, notice, "%s", texts.repaired);
  } catch (const KDException& e) {
    result_.failed++;
    KD_REPORT(3, kReportWarning, e, "%s", texts.failed);
  }
}

// The new name is created before the old one is deleted, so an interruption leaves two pointers
// instead of none, and RepairDoublyLinked can sort out such a pair. When both names are equal
// nothing may be deleted, as that would remove the only pointer.
void AdvConsistencyCheck::ReplacePointer(const CStr& oldName, const CStr& newName) {
  disk_.TouchObject(newName.c_str());
  if (newName != oldName) disk_.StorageRequest()->DeleteFile(oldName.c_str());
}

// Builds the object name again with another file name or size. The row does not hold the
// attributes, so they are taken from the current object name; attributes that cannot be decoded
// make this throw, which Handle counts as a failed repair.
CStr AdvConsistencyCheck::RebuiltName(const ConsistencyRow& row, const char* fileName, int64_t size) {
  auto parsed = std::make_unique<ParsedObjectName>();
  ParseObjectName(row.objectName.c_str(), *parsed);
  CStr attributes;
  if (parsed->attributes) attributes = DecodeAttributeString(parsed->attributes);
  return disk_.BuildPointerObjectName(fileName, row.marker.c_str(), row.parentMarker.c_str(), row.isDirectory, size,
                                      row.blockSize, attributes);
}

void AdvConsistencyCheck::Rename(ConsistencyRow& row, const CStr& fileName, int64_t size, bool settled,
                                 const Texts& texts) {
  // Copied before the rewrite replaces row.objectName, because the old name is still needed for
  // the deletion and for the report. The rewrite runs inside the callbacks, so an unsettled row is
  // not altered.
  const CStr oldName = row.objectName;
  const auto rewrite = [&] {
    row.objectName = RebuiltName(row, fileName.c_str(), size);
    row.fileName = fileName;
    row.fileSize = size;
  };
  Handle(
      oldName.c_str(), settled, texts,
      [&] {
        rewrite();
        ReplacePointer(oldName, row.objectName);
        db_.UpdatePointer(row);
      },
      [&] {
        rewrite();
        db_.UpdatePointer(row);
      });
}

// Returns the marker of a folder and creates the folder when it is absent. It is called only from
// real repairs, never from a dry run. A file at that path, or a folder without a marker, throws
// and so fails that one repair.
CStr AdvConsistencyCheck::FolderMarker(const CStr& path) {
  if (!PathExists(disk_, path.c_str())) CreateDiskDirectoryTree(disk_, path.c_str(), 0);
  std::unique_ptr<DirectoryEntry> entry = disk_.GetFileInfo(path.c_str());
  if (!entry || !entry->isDirectory || !entry->marker || !*entry->marker)
    KD_THROW(xMissingDirectory, "Missing directory: %s", path);
  return CStr(entry->marker);
}

void AdvConsistencyCheck::RepairAttributes() {
  // One bit for each pass made: 1 after a single pass, 3 after two. An object missing from either
  // listing therefore does not count as settled.
  const int everyPass = (1 << pass_) - 1;
  for (const auto& [objectName, repair] : attributeRepairs_) {
    if (Cancelled()) return;
    const CStr oldName(objectName.c_str());
    const CStr newName = repair.newName;  // clang 14 lambdas cannot capture a structured binding
    const bool settled = repair.seen == everyPass && repair.createDate <= cutoff_;
    Texts texts;
    texts.found = CStr::Format("Object %s [%s] invalid attributes %s", oldName, repair.fileName, repair.attributeText);
    texts.repaired = texts.found + " (fixed)";
    texts.failed = texts.found + " - failed to correct";
    Handle(
        oldName.c_str(), settled, texts,
        [&] {
          ReplacePointer(oldName, newName);
          db_.RenamePointer(oldName.c_str(), newName.c_str());
        },
        [&] { db_.RenamePointer(oldName.c_str(), newName.c_str()); });
  }
}

void AdvConsistencyCheck::RepairRoot() {
  if (!db_.IsRootMissing()) return;
  // Enters the root in the database only. A new disk gets just this, without an issue being
  // counted; a real repair creates the object in storage first.
  const auto enter = [this] {
    db_.AddOwnPointer(kRootPointerName, GetCurrentTime(), kRootMarker, kRootMarker, "", true, 0, 0);
  };
  // Directory objects are made on demand, the root at the disk's first listing: a disk
  // that holds no file and no folder yet (a new one) lacks nothing.
  int64_t files = 0, directories = 0, fileBytes = 0, chunkBytes = 0;
  db_.GetTotals(files, directories, fileBytes, chunkBytes);
  if (files == 0 && directories == 0) {
    enter();
    return;
  }
  Texts texts;
  texts.found = CStr::Format("Root directory object %s missing", kRootPointerName);
  texts.repaired = texts.found + " (recreated)";
  texts.failed = texts.found + " (failed to recreate)";
  // Passed as settled because a missing object has no storage time to compare with the cutoff.
  Handle(
      kRootPointerName, true, texts,
      [&] {
        disk_.TouchObject(kRootPointerName);
        enter();
      },
      enter);
}

void AdvConsistencyCheck::RepairMissingParents() {
  for (ConsistencyRow& row : db_.GetMissingParents()) {
    if (Cancelled()) return;
    Texts texts;
    texts.found = CStr::Format("Object %s [%s] missing parent %s", row.marker, row.fileName, row.parentMarker);
    texts.repaired = texts.found + " (restored under lost and found)";
    texts.failed = texts.found + " (failed to move under lost and found)";
    const CStr oldName = row.objectName;
    const CStr oldParent = row.parentMarker;
    // The name goes on with the old parent marker's "/" and is otherwise kept.
    const auto move = [&](const CStr& parent) {
      if (!oldName.StartsWith((oldParent + "/").c_str()))
        KD_THROW(xInvalidFilename, "Invalid object name: %s", oldName);
      row.parentMarker = parent;
      // For parent "A1" and new folder "B2", "A1/xyz" becomes "B2/xyz". An encrypted file name
      // stays readable because it is decrypted with the object's own marker, not the parent's.
      row.objectName = parent + oldName.Mid(oldParent.Length());
    };
    Handle(
        oldName.c_str(), row.settled, texts,
        [&] {
          // The folder is named after the lost parent, so entries that lived together stay
          // together.
          move(FolderMarker(CStr(kLostAndFound) + "/" + oldParent));
          ReplacePointer(oldName, row.objectName);
          db_.UpdatePointer(row);
        },
        [&] {
          move(CStr(kUnmadeFolder) + " " + oldParent);
          db_.UpdatePointer(row);
        });
  }
}

void AdvConsistencyCheck::RepairDoublyLinked() {
  // The grouping below compares neighbours, so it relies on rows with the same marker being
  // adjacent.
  const ConsistencyList rows = db_.GetDoublyLinked();
  for (size_t first = 0; first < rows.size();) {
    if (Cancelled()) return;
    size_t end = first + 1;
    while (end < rows.size() && rows[end].marker == rows[first].marker) end++;
    // Newest first: the newest name with a non-ASCII character stays, else the newest.
    size_t keep = first;
    // One recent row makes the whole group unsettled, since the choice of the row to keep depends
    // on all of them.
    bool settled = rows[first].settled;
    // With a plain name dated 300 and accented names dated 200 and 100, the one dated 200 is kept:
    // it displaces the plain name, and the older accented one cannot displace it.
    for (size_t i = first + 1; i < end; i++) {
      settled = settled && rows[i].settled;
      const bool accented = HasNonASCII(rows[i].fileName.c_str()) && !HasNonASCII(rows[keep].fileName.c_str());
      if (accented || rows[i].createDate > rows[keep].createDate) keep = i;
    }
    // Whatever else claims the root's marker, "0.dir" stays.
    for (size_t i = first; i < end; i++)
      if (rows[i].objectName == kRootPointerName) keep = i;
    // Only the extra pointers go. The data belongs to the shared marker and is still reached
    // through the row that is kept.
    for (size_t i = first; i < end; i++) {
      if (i == keep) continue;
      const ConsistencyRow& row = rows[i];
      Texts texts;
      texts.found = CStr::Format("Object %s [%s] doubly linked", row.marker, row.fileName);
      texts.repaired = texts.found + " (extra link removed)";
      texts.failed = texts.found + " (failed to remove extra link)";
      Handle(
          row.objectName.c_str(), settled, texts,
          [&] {
            disk_.StorageRequest()->DeleteFile(row.objectName.c_str());
            db_.DeletePointer(row.objectID);
          },
          [&] { db_.DeletePointer(row.objectID); });
    }
    first = end;
  }
}

void AdvConsistencyCheck::RepairUnlinkedFiles() {
  for (const ConsistencyRow& row : db_.GetUnlinkedFiles()) {
    if (Cancelled()) return;
    Texts texts;
    texts.found = CStr::Format("File %s not linked", row.marker);
    texts.repaired = texts.found + " (restored under lost and found)";
    texts.failed = texts.found + " (failed to restore under lost and found)";
    const auto link = [&](const CStr& folder, bool write) {
      const CStr name = disk_.BuildPointerObjectName(row.marker.c_str(), row.marker.c_str(), folder.c_str(), false,
                                                     row.fileSize, 0, CStr());
      if (write) disk_.TouchObject(name.c_str());
      db_.AddOwnPointer(name.c_str(), GetCurrentTime(), row.marker.c_str(), folder.c_str(), row.marker.c_str(), false,
                        row.fileSize, 0);
    };
    Handle(
        row.marker.c_str(), row.settled, texts, [&] { link(FolderMarker(CStr(kLostAndFound)), true); },
        [&] { link(CStr(kUnmadeFolder), false); });
  }
}

void AdvConsistencyCheck::RepairMissingFiles() {
  // These pointers have no data behind them, so deleting the pointer is the whole repair.
  for (const ConsistencyRow& row : db_.GetMissingFiles()) {
    if (Cancelled()) return;
    Texts texts;
    texts.found = CStr::Format("Object %s [%s] missing linked file", row.marker, row.fileName);
    texts.repaired = texts.found + " (removed)";
    texts.failed = texts.found + " (failed to remove)";
    Handle(
        row.objectName.c_str(), row.settled, texts,
        [&] {
          disk_.StorageRequest()->DeleteFile(row.objectName.c_str());
          db_.DeletePointer(row.objectID);
        },
        [&] { db_.DeletePointer(row.objectID); });
  }
}

void AdvConsistencyCheck::RepairSizeMismatches() {
  for (ConsistencyRow& row : db_.GetSizeMismatches()) {
    if (Cancelled()) return;
    // Taken before Rename overwrites the row's size; long long matches the %lld of the format,
    // which int64_t need not do on every platform.
    const long long stated = row.fileSize, actual = row.actualSize;
    Texts texts;
    texts.found =
        CStr::Format("Object %s [%s] file size mismatch [%lld/%lld]", row.marker, row.fileName, stated, actual);
    texts.repaired = CStr::Format("Object %s [%s] file size mismatch (corrected) [%lld/%lld]", row.marker, row.fileName,
                                  stated, actual);
    texts.failed = texts.found + " - failed to correct";
    // The size is part of the object name, so correcting it is a rename. For [100/120] the new
    // name states 120 and the data is left alone.
    Rename(row, row.fileName, row.actualSize, row.settled, texts);
  }
}

void AdvConsistencyCheck::RepairDuplicateNames() {
  ConsistencyList rows = db_.GetDuplicateNames();
  for (size_t first = 0; first < rows.size();) {
    if (Cancelled()) return;
    size_t end = first + 1;
    while (end < rows.size() && rows[end].parentMarker == rows[first].parentMarker &&
           rows[end].fileName == rows[first].fileName)
      end++;
    bool settled = true;
    for (size_t i = first; i < end; i++) settled = settled && rows[i].settled;
    // Holds markers rather than positions, so it stays valid when the rows are sorted below.
    const std::set<std::string> replaced = ReplacedMarkers(rows, first, end);
    const auto isReplaced = [&](const ConsistencyRow& row) { return replaced.count(row.marker.c_str()) != 0; };
    // The newest of the entries no other one replaced keeps the name; within one second
    // of storage time the marker made last.
    std::stable_sort(rows.begin() + long(first), rows.begin() + long(end),
                     [&](const ConsistencyRow& a, const ConsistencyRow& b) {
                       // If A dated 500 was replaced and B and C are both dated 400, A sorts last
                       // in spite of its date, and the marker times decide between B and C. The
                       // row that ends up first keeps the name.
                       if (isReplaced(a) != isReplaced(b)) return !isReplaced(a);
                       if (a.createDate != b.createDate) return a.createDate > b.createDate;
                       return CompareMarkerTimes(a.marker.c_str(), b.marker.c_str()) > 0;
                     });
    // A replaced version goes, as its writer would have removed it; where the disk keeps
    // replaced versions (or the path is unknown) it is renamed aside like any other.
    bool retire = false;
    if (!replaced.empty()) {
      // All rows of a group share parent and name, so any of them gives the path.
      const CStr path = PathOf(rows[first].parentMarker, rows[first].fileName);
      retire = !path.IsEmpty() && !disk_.KeepsReplacedVersions(path.c_str());
    }
    for (size_t i = first + 1; i < end; i++) {
      ConsistencyRow& row = rows[i];
      if (retire && isReplaced(row) && !row.isDirectory) {
        RetireReplaced(row, settled);
        continue;
      }
      const CStr newFileName = MakeDuplicateName(row.fileName.c_str(), row.marker.c_str());
      Texts texts;
      texts.found = CStr::Format("Object %s [%s] duplicate directory entry", row.marker, row.fileName);
      texts.repaired = texts.found + CStr::Format(" (renamed to %s)", newFileName);
      texts.failed = texts.found + " (failed to rename)";
      Rename(row, newFileName, row.fileSize, settled, texts);
    }
    first = end;
  }
}

// Returns the markers in this group that another file of the group names as the one it replaced.
// If C names B and B names A, the result is A and B, and C stays.
std::set<std::string> AdvConsistencyCheck::ReplacedMarkers(const ConsistencyList& rows, size_t first, size_t end) {
  std::set<std::string> replaced;
  for (size_t i = first; i < end; i++) {
    if (rows[i].isDirectory) continue;
    CStr marker;
    try {
      // A pointer that cannot be read gives no evidence of a replacement; the group is then
      // ordered by what the others say and by date.
      if (!disk_.ReadReplacedMarker(rows[i].objectName.c_str(), marker)) continue;
    } catch (const KDException& e) {
      KD_REPORT(4, kReportWarning, e, "Could not read the pointer %s", rows[i].objectName);
      continue;
    }
    for (size_t j = first; j < end; j++)
      if (j != i && !rows[j].isDirectory && rows[j].marker == marker) replaced.insert(marker.c_str());
  }
  // Entries that replaced each other name no newest one: none counts as replaced.
  bool anyKept = false;
  // If A names B and B names A, both would be in the set and no entry would be left to keep.
  // Clearing it leaves the decision to the dates.
  for (size_t i = first; i < end; i++) anyKept = anyKept || !replaced.count(rows[i].marker.c_str());
  if (!anyKept) replaced.clear();
  return replaced;
}

void AdvConsistencyCheck::RetireReplaced(const ConsistencyRow& row, bool settled) {
  Texts texts;
  texts.found = CStr::Format("Object %s [%s] duplicate directory entry", row.marker, row.fileName);
  texts.repaired = texts.found + " (a version the newer entry replaced: removed)";
  texts.failed = texts.found + " (failed to remove)";
  Handle(
      row.objectName.c_str(), settled, texts,
      [&] {
        // The pointer first: an interruption leaves unreferenced data, never an entry
        // whose content is gone.
        disk_.StorageRequest()->DeleteFile(row.objectName.c_str());
        // This row's own pointer is still counted, as it leaves the database only afterwards, so 1
        // means no other entry uses the data. With more, the blocks stay.
        if (db_.CountPointers(row.marker.c_str()) <= 1)
          for (const int64_t index : db_.GetBlockIndices(row.marker.c_str()))
            disk_.StorageRequest()->DeleteFile(GetObjectNameForFile(row.marker.c_str(), int(index)).c_str());
        db_.DeletePointer(row.objectID);
      },
      [&] { db_.DeletePointer(row.objectID); });
}

// Climbs from the parent to the root collecting names, then joins them in reverse: "c.txt", "b",
// "a" become "/a/b/c.txt". An unknown directory or a loop yields an empty path, and the caller
// then renames the entry instead of removing it.
CStr AdvConsistencyCheck::PathOf(const CStr& parentMarker, const CStr& fileName) {
  std::vector<CStr> names{fileName};
  CStr marker = parentMarker;
  // Deeper than any real tree: a loop of directory pointers ends here.
  for (int depth = 0; marker != kRootMarker; depth++) {
    CStr parent, name;
    if (depth > 1000 || !db_.GetDirectory(marker.c_str(), parent, name)) return CStr();
    names.push_back(name);
    marker = parent;
  }
  CStr path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += CStr("/") + *it;
  return path;
}

void AdvConsistencyCheck::RepairEmptyNames() {
  for (ConsistencyRow& row : db_.GetEmptyNames()) {
    if (Cancelled()) return;
    Texts texts;
    texts.found = CStr::Format("Object %s [%s] filename is empty string", row.marker, row.fileName);
    texts.repaired = texts.found + CStr::Format(" (renamed to %s)", row.marker);
    texts.failed = texts.found + " - failed to correct";
    // The marker becomes the name, as for restored unlinked files; size and data are unchanged.
    Rename(row, row.marker, row.fileSize, row.settled, texts);
  }
}
