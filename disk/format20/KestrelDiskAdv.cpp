// KestrelDiskAdv: names, listings, directory versions, directories, attributes and keys.
// Deletes, moves, copies and imports are in KestrelDiskAdvObjects.cpp, reads and writes
// of file contents in KestrelDiskAdvWrite.cpp.

#include "disk/format20/KestrelDiskAdv.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/BucketConfig.h"
#include "disk/format20/AdvConsistencyCheck.h"
#include "disk/format20/AdvKeyFile.h"
#include "disk/format20/AdvObjectNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "net/http/KestrelHTTP.h"
#include "net/storage/BaseStorageRequest.h"

// The listing of one directory being built.
struct KestrelDiskAdv::ListingContext {
  KestrelDiskAdv* disk = nullptr;
  CStr path;    // of the listed directory ("" for the root)
  CStr marker;  // of the listed directory: the parent marker of every entry
  DirectoryList* list = nullptr;
  ActiveOperation* operation = nullptr;
  bool encryptedNames = false;
  // The object each entry was listed from, so that it can be replaced exactly as stored;
  // looked up by entry only when duplicates need it.
  std::vector<std::pair<const DirectoryEntry*, CStr>> listed;
  std::unordered_map<const DirectoryEntry*, CStr> objects;
  // By the marker of a name's newest entry: the entries left out behind it, one
  // "<marker> <pointer object>" line each.
  std::map<std::string, std::string> hidden;

  void MapObjects() {
    objects.reserve(listed.size());
    for (const auto& [entry, name] : listed) objects.emplace(entry, name);
  }
};

namespace {

// Path in byte order, then time (older first, as a signed 32-bit difference), then the
// time the marker was made (storage keeps times to the second: a file written twice in
// one second would otherwise keep whichever version's marker sorts last), then marker in
// byte order.
int CompareEntriesForDuplicates(const DirectoryEntry* a, const DirectoryEntry* b) {
  if (const int byPath = std::strcmp(a->path, b->path)) return byPath;
  const auto age =
      static_cast<int32_t>(static_cast<uint32_t>(a->modifiedTime) - static_cast<uint32_t>(b->modifiedTime));
  if (age != 0) return age < 0 ? -1 : 1;
  const char* markerA = a->marker ? a->marker : "";
  const char* markerB = b->marker ? b->marker : "";
  if (const int made = CompareMarkerTimes(markerA, markerB)) return made;
  return std::strcmp(markerA, markerB);
}

bool SamePath(const DirectoryEntry* a, const DirectoryEntry* b) { return b && std::strcmp(a->path, b->path) == 0; }

// Calls fn with each run of entries of one path in a list sorted by path; fn may remove
// the entries of its run.
template <typename Fn>
void ForEachPathGroup(DirectoryList& list, Fn fn) {
  for (DirectoryEntry* first = list.First(); first;) {
    std::vector<DirectoryEntry*> group{first};
    DirectoryEntry* next = DirectoryList::Next(first);
    while (SamePath(first, next)) {
      group.push_back(next);
      next = DirectoryList::Next(next);
    }
    first = next;
    fn(group);
  }
}

}  // namespace

KestrelDiskAdv::KestrelDiskAdv() = default;

KestrelDiskAdv::~KestrelDiskAdv() = default;

// ---- names

CStr KestrelDiskAdv::NewMarker() {
  // Strictly later than the last marker of this process, so that its writes order.
  static std::atomic<uint64_t> last{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t made = uint64_t(now.tv_sec) << 24 | ((uint64_t(now.tv_nsec) << 24) / 1000000000);
  uint64_t before = last.load();
  do {
    if (made <= before) made = before + 1;
  } while (!last.compare_exchange_weak(before, made));
  return ::NewMarker(int64_t(made >> 24), uint32_t(made & 0xffffff));
}

CStr KestrelDiskAdv::BuildPointerObjectName(const char* leafName, const char* marker, const char* parentMarker,
                                            bool isDirectory, int64_t size, int32_t blockSize, const CStr& attributes) {
  CStr nameField(leafName ? leafName : "");
  if (Keys().EncryptsFileNames()) {
    unsigned char iv[kNameIVLength];
    MarkerToIV(marker, iv);
    nameField = Keys().EncryptFileName(nameField.c_str(), iv);
  }
  const CStr encoded = EncodeAttributeString(attributes);
  return AssemblePointerObjectName(parentMarker, marker, isDirectory, nameField.c_str(), size, blockSize,
                                   encoded.c_str());
}

CStr KestrelDiskAdv::EntryMarker(const DirectoryEntry& entry) const {
  if (!entry.marker || !*entry.marker) KD_THROW(xMissingMarker, "Missing marker for: %s", entry.path);
  return CStr(entry.marker);
}

CStr KestrelDiskAdv::PointerNameIn(const DirectoryEntry& entry, const char* parentMarker) {
  const CStr marker = EntryMarker(entry);
  return BuildPointerObjectName(entry.LeafName(), marker.c_str(), parentMarker, entry.isDirectory, entry.fileSize,
                                entry.blockSize, entry.attributes);
}

CStr KestrelDiskAdv::ParentMarker(const char* path) {
  CStr parentMarker;
  if (!GetMarkerForPath(GetParentDiskPath(path, false).c_str(), parentMarker))
    KD_THROW(xParentDirectoryNotFound, "Missing parent directory for: %s", path);
  return parentMarker;
}

CStr KestrelDiskAdv::GetPointerObjectName(const DirectoryEntry& entry) {
  if (!entry.path || !*entry.path) return CStr(kRootPointerName);
  try {
    return PointerNameIn(entry, ParentMarker(entry.path).c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelDiskAdv::GetMarkerForPath(const char* path, CStr& marker) {
  if (!path || !*path) {
    marker = kRootMarker;
    return true;
  }
  std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
  if (!entry) return false;
  marker = EntryMarker(*entry);
  return true;
}

void KestrelDiskAdv::DecryptName(CStr& nameField, const char* marker) {
  if (nameField.IsEmpty()) return;
  unsigned char iv[kNameIVLength];
  MarkerToIV(marker, iv);
  Keys().DecryptFileName(nameField, iv);
}

CStr KestrelDiskAdv::GetFileObjectName(const char* path) {
  CStr marker;
  if (!GetMarkerForPath(path, marker)) KD_THROW(xFileNotFound, "File not found: %s", path);
  return GetObjectNameForFile(marker.c_str(), 0);
}

// ---- listings

bool KestrelDiskAdv::OnListedObject(FoundObjectType type, const char* name, int64_t, int64_t time, const char*,
                                    void* self) {
  auto* context = static_cast<ListingContext*>(self);
  context->operation->CheckCancelled();
  if (type == fotObject) context->disk->AddListedObject(*context, name, time);
  return true;
}

void KestrelDiskAdv::AddListedObject(ListingContext& context, const char* objectName, int64_t objectTime) {
  ListedPointer listed;
  try {
    ReadListedPointer(objectName, context.encryptedNames ? &Keys() : nullptr, listed);
    const ParsedObjectName& parsed = listed.parsed;
    const CStr& name = listed.name;
    CStr path;
    path.Reserve(context.path.Length() + 1 + name.Length());
    path.Append(context.path);
    path.Append('/');
    path.Append(name);
    DirectoryEntry* entry =
        context.list->AddEntry(path.c_str(), parsed.isDirectory, parsed.size, objectTime, parsed.blockSize);
    entry->SetMarker(parsed.marker);
    entry->attributes = listed.attributes;
    context.listed.emplace_back(entry, CStr(objectName));
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Invalid filename found: %s", objectName);
  }
}

std::unique_ptr<DirectoryList> KestrelDiskAdv::FetchDirectoryListing(const char* path, CStr& etag, bool& mustFlush) {
  const CStr directory(path ? path : "");
  CStr marker;
  try {
    if (directory.IsEmpty()) {
      marker = kRootMarker;
      if (etag.IsEmpty()) {
        etag = StorageRequest()->GetObjectEtag(kRootPointerName, nullptr);
        if (etag.IsEmpty()) etag = TouchObject(kRootPointerName);
      }
    } else {
      std::unique_ptr<DirectoryEntry> entry;
      for (int pass = 0;; pass++) {
        entry = GetFileInfo(directory.c_str());
        if (!entry || !entry->isDirectory) return nullptr;
        CStr name;
        try {
          name = GetPointerObjectName(*entry);
        } catch (const KDException& e) {
          if (e.code == xParentDirectoryNotFound) return nullptr;
          throw;
        }
        if (!etag.IsEmpty()) break;
        etag = StorageRequest()->GetObjectEtag(name.c_str(), nullptr);
        if (!etag.IsEmpty()) break;
        if (pass == 0) {
          // Maybe gone from another computer: the parent is listed again to know.
          KD_LOG(5, "Directory pointer does not exist; flushing parent directory : %s", directory);
          Directories().Invalidate(GetParentDiskPath(directory.c_str(), false).c_str());
          continue;
        }
        etag = TouchObject(name.c_str());
        mustFlush = true;
        break;
      }
      marker = EntryMarker(*entry);
    }
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }

  ActiveOperation operation(&ActiveOperations(), OperationType::GetDirectoryListing, directory.c_str());
  auto list = std::make_unique<DirectoryList>();
  ListingContext context;
  context.disk = this;
  context.path = directory;
  context.marker = marker;
  context.list = list.get();
  context.operation = &operation;
  context.encryptedNames = Keys().EncryptsFileNames();
  try {
    const CStr prefix = marker + "/";
    StorageRequest()->GetObjectListCB(prefix.c_str(), OnListedObject, &context, nullptr, 0, nullptr);
    if (RenameDuplicateEntries(context)) mustFlush = true;
    NoteHiddenEntries(context);
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }
  return list;
}

bool KestrelDiskAdv::RenameDuplicateEntries(ListingContext& context) {
  DirectoryList& list = *context.list;
  if (list.Count() < 2) return false;
  list.Sort(CompareEntriesForDuplicates);
  bool shared = false;
  for (DirectoryEntry* entry = list.First(); entry && !shared; entry = DirectoryList::Next(entry))
    shared = SamePath(entry, DirectoryList::Next(entry));
  if (!shared) return false;
  context.MapObjects();
  bool changed = false;

  // Pointers of one name and one marker are one entry whose pointer was rewritten (new
  // attributes, or a rename) while the old one was not removed yet: only the newest
  // stands. A strictly older pointer is deleted; on a tie (or once renamed here) it is
  // only left out, as its writer may still be between its two steps.
  const auto dropStale = [&](bool deleteOlder) {
    ForEachPathGroup(list, [&](std::vector<DirectoryEntry*>& group) {
      if (group.size() < 2) return;
      std::unordered_map<std::string, DirectoryEntry*> newest;
      for (auto it = group.rbegin(); it != group.rend(); ++it) {
        DirectoryEntry* entry = *it;
        const std::string marker(entry->marker ? entry->marker : "");
        auto kept = newest.find(marker);
        if (kept == newest.end()) {
          newest.emplace(marker, entry);
          continue;
        }
        const CStr& object = context.objects[entry];
        if (deleteOlder && object != context.objects[kept->second] &&
            entry->modifiedTime < kept->second->modifiedTime) {
          try {
            StorageRequest()->DeleteFile(object.c_str());
            changed = true;
            KD_LOG(3, "Removed the stale pointer %s of %s", object, entry->path);
          } catch (const KDException& e) {
            KD_REPORT(3, kReportWarning, e, "Failed to remove the stale pointer %s", object);
          }
        }
        list.RemoveEntry(entry);
      }
    });
  };
  dropStale(true);

  // A write of this computer stopped between its new pointer and the removal of the
  // old one: the old entry is retired, not renamed aside.
  ForEachPathGroup(list, [&](std::vector<DirectoryEntry*>& group) {
    if (group.size() > 1 && RetireNotedReplacements(context, group)) changed = true;
  });
  // A write (of any computer) under way or stopped before the old objects went.
  ForEachPathGroup(list, [&](std::vector<DirectoryEntry*>& group) {
    if (group.size() > 1 && SetAsideReplacedEntries(context, group)) changed = true;
  });

  // Of other entries sharing a name only the newest keeps it.
  bool renamed = false;
  for (DirectoryEntry* entry = list.First(); entry; entry = DirectoryList::Next(entry)) {
    DirectoryEntry* next = DirectoryList::Next(entry);
    if (!SamePath(entry, next)) continue;
    const CStr oldPath(entry->path);
    const CStr newPath = MakeDuplicateName(entry->path, entry->marker);
    const CStr oldObject = context.objects[entry];
    try {
      const CStr newObject = BuildPointerObjectName(
          GetLeafName(newPath.c_str(), '/').c_str(), EntryMarker(*entry).c_str(), context.marker.c_str(),
          entry->isDirectory, entry->fileSize, entry->blockSize, entry->attributes);
      TouchObject(newObject.c_str());  // the new name first: never neither
      entry->SetPath(newPath.c_str());
      context.objects[entry] = newObject;
      renamed = true;
      if (newObject != oldObject) StorageRequest()->DeleteFile(oldObject.c_str());
      KD_REPORT(3, kReportWarning, KD_EXCEPTION(xDuplicateDirectoryEntry),
                "%s duplicate directory entry (extra copy renamed to %s)", oldPath, newPath);
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Failed to rename the duplicate directory entry %s", oldPath);
    }
  }
  if (renamed) {
    // A rename may meet its own leftover of an interrupted earlier rename.
    list.Sort(CompareEntriesForDuplicates);
    dropStale(false);
  }
  return changed || renamed;
}

namespace {

constexpr char kReplacingPrefix[] = "replacing:";
constexpr char kHiddenPrefix[] = "hidden:";

// A replacement note's value: the old marker, then (after a space) the path written.
CStr NotedOldMarker(const CStr& value) {
  const unsigned space = value.Find(' ');
  return space == CStr::npos ? value : value.Mid(0, space);
}
CStr NotedPath(const CStr& value) {
  const unsigned space = value.Find(' ');
  return space == CStr::npos ? CStr() : value.Mid(space + 1);
}

}  // namespace

void KestrelDiskAdv::NoteReplacement(const CStr& newMarker, const char* oldMarker, const char* path) {
  if (!oldMarker || !*oldMarker || !Database().IsOpen()) return;
  {
    std::lock_guard<std::mutex> guard(replacingLock_);
    replacing_.insert(newMarker.c_str());
  }
  try {
    Database().AddUpdateKeyValue((kReplacingPrefix + newMarker).c_str(), (CStr(oldMarker) + " " + path).c_str());
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not note the replacement of %s", oldMarker);
  }
}

void KestrelDiskAdv::EndReplacement(const CStr& newMarker) {
  std::lock_guard<std::mutex> guard(replacingLock_);
  replacing_.erase(newMarker.c_str());
}

void KestrelDiskAdv::ForgetReplacement(const CStr& newMarker) {
  EndReplacement(newMarker);
  {
    std::lock_guard<std::mutex> guard(replacingLock_);
    unresolved_.erase(newMarker.c_str());
  }
  if (!Database().IsOpen()) return;
  try {
    Database().RemoveKeyValue((kReplacingPrefix + newMarker).c_str());
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not remove the note of the replacement by %s", newMarker);
  }
}

bool KestrelDiskAdv::RetireNotedReplacements(ListingContext& context, std::vector<DirectoryEntry*>& group) {
  if (!Database().IsOpen()) return false;
  bool changed = false;
  // New markers of the group whose replaced entry stays in storage (its retirement
  // failed, or waits for its own): such an entry is not retired either, so that the chain
  // of replacements down from the newest entry stays whole for every computer's listing.
  std::set<std::string> pending;
  for (DirectoryEntry* replacing : group) {  // older first
    if (!replacing || !replacing->marker) continue;
    const CStr newMarker(replacing->marker);
    {
      std::lock_guard<std::mutex> guard(replacingLock_);
      if (replacing_.count(newMarker.c_str())) continue;
    }
    CStr oldMarker;
    try {
      if (!Database().GetKeyValue((kReplacingPrefix + newMarker).c_str(), oldMarker)) continue;
      oldMarker = NotedOldMarker(oldMarker);
      if (oldMarker.IsEmpty()) continue;
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Could not read the note of the replacement by %s", newMarker);
      continue;
    }
    bool resolved = true;
    for (DirectoryEntry*& old : group) {
      if (!old || old == replacing || !old->marker || oldMarker != old->marker) continue;
      if (!pending.count(old->marker)) {
        try {
          RetireReplacedEntry(context, old);
          old = nullptr;
          changed = true;
          continue;
        } catch (const KDException& e) {
          KD_REPORT(3, kReportWarning, e, "Failed to remove the replaced pointer %s", context.objects[old]);
        }
      }
      // Still replaced: left out of the listing, and tried again by the next one.
      resolved = false;
      context.list->RemoveEntry(old);
      old = nullptr;
    }
    if (resolved) {
      ForgetReplacement(newMarker);
      continue;
    }
    pending.insert(newMarker.c_str());
    std::lock_guard<std::mutex> guard(replacingLock_);
    unresolved_.insert(newMarker.c_str());
  }
  return changed;
}

void KestrelDiskAdv::RetireReplacedEntry(ListingContext& context, DirectoryEntry* old) {
  const CStr pointer = context.objects[old];
  // As its writer would have: archived where the disk keeps replaced versions.
  RemoveReplacedObjects(*old, pointer, old->fileSize > 0 && KeepsReplacedVersions(old->path), 0, nullptr);
  KD_LOG(3, "Removed %s, which an interrupted write of %s replaced", pointer, old->path);
  context.list->RemoveEntry(old);
}

bool KestrelDiskAdv::ReadReplacedMarker(const char* pointer, CStr& marker) {
  const CStr header = CStr(GetMetadataPrefix()) + kReplacesMetadata + ":";
  const CStr headers = StorageRequest()->GetFileHeaders(pointer);
  if (!KestrelHTTP::GetHeaderValue(header.c_str(), headers.c_str(), marker)) return false;
  marker.TrimLeft(" \t");
  marker.TrimRight(" \t");
  return !marker.IsEmpty();
}

bool KestrelDiskAdv::KeepsReplacedVersions(const char* path) {
  return ShouldArchive(path, 0, false, 0, nullptr) || ShouldArchive(path, 1, false, 0, nullptr);
}

void KestrelDiskAdv::NoteHiddenEntries(const ListingContext& context) {
  if (!Database().IsOpen()) return;
  try {
    const CStr prefix = CStr(kHiddenPrefix) + context.marker + "/";
    for (const auto& [key, value] : Database().GetKeyValuesStartingWith(prefix.c_str()))
      if (!context.hidden.count(std::string(key.c_str() + prefix.Length()))) Database().RemoveKeyValue(key.c_str());
    for (const auto& [newest, lines] : context.hidden)
      Database().AddUpdateKeyValue((prefix + newest.c_str()).c_str(), lines.c_str());
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not note the entries left out of the listing of %s", context.path);
  }
}

void KestrelDiskAdv::RetireHiddenBehind(const DirectoryEntry& entry, const CStr& parentMarker) {
  if (entry.isDirectory || !entry.marker || !*entry.marker || !Database().IsOpen()) return;
  const CStr key = CStr(kHiddenPrefix) + parentMarker + "/" + entry.marker;
  CStr lines;
  if (!Database().GetKeyValue(key.c_str(), lines)) return;
  const std::string_view all = lines.View();
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) continue;
    DirectoryEntry old(entry.path, false, 0, 0, 0);
    old.SetMarker(std::string(line.substr(0, space)).c_str());
    if (std::strcmp(old.marker, entry.marker) == 0) continue;
    const CStr pointer(std::string(line.substr(space + 1)).c_str());
    // Retired meanwhile (by its writer, or by a listing): its data may be an archived
    // version's now.
    const int64_t stored = StorageRequest()->GetLastModifiedTime(pointer.c_str(), nullptr, nullptr);
    if (stored < 0) continue;
    // As its writer would have retired it: archived where the disk keeps replaced versions.
    bool keep = false;
    try {
      ListedPointer listed;
      ReadListedPointer(pointer.c_str(), Keys().EncryptsFileNames() ? &Keys() : nullptr, listed);
      old.fileSize = listed.parsed.size;
      old.blockSize = listed.parsed.blockSize;
      old.attributes = listed.attributes;
      old.modifiedTime = stored;
      keep = old.fileSize > 0 && KeepsReplacedVersions(entry.path);
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Could not read the pointer %s", pointer);
    }
    RemoveReplacedObjects(old, pointer, keep, 0, nullptr);
    KD_LOG(3, "Removed %s, which %s of %s replaced", pointer, entry.marker, entry.path);
  }
  try {
    Database().RemoveKeyValue(key.c_str());
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not remove the note of the entries behind %s", entry.path);
  }
}

bool KestrelDiskAdv::SetAsideReplacedEntries(ListingContext& context, std::vector<DirectoryEntry*>& group) {
  DirectoryEntry* last = nullptr;
  for (DirectoryEntry* entry : group)
    if (entry) last = entry;
  if (!last || last->isDirectory) return false;
  // The chain of replacements from top, each named by the one after it.
  const auto chainFrom = [&](DirectoryEntry* top) {
    std::vector<DirectoryEntry*> chain;
    for (DirectoryEntry* current = top; current;) {
      CStr marker;
      try {
        if (!ReadReplacedMarker(context.objects[current].c_str(), marker)) break;
      } catch (const KDException& e) {
        KD_REPORT(4, kReportWarning, e, "Could not read the pointer %s", context.objects[current]);
        break;
      }
      DirectoryEntry* old = nullptr;
      for (DirectoryEntry* entry : group)
        if (entry && entry != top && !entry->isDirectory && entry->marker && marker == entry->marker &&
            std::find(chain.begin(), chain.end(), entry) == chain.end())
          old = entry;
      if (old) chain.push_back(old);
      current = old;
    }
    return chain;
  };
  // The newest entry is the last, but storage keeps times to the second: of entries
  // stored in the same second, the one that names another replaced it (a file moved onto
  // one written that second keeps its older marker, and so sorts first).
  DirectoryEntry* newest = nullptr;
  std::vector<DirectoryEntry*> replaced;
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    DirectoryEntry* candidate = *it;
    if (!candidate) continue;
    if (candidate->isDirectory || candidate->modifiedTime != last->modifiedTime) break;
    replaced = chainFrom(candidate);
    if (!replaced.empty()) {
      newest = candidate;
      break;
    }
  }
  if (replaced.empty()) return false;
  const bool retire = GetCurrentTime() - newest->modifiedTime > kReplacedKeepSeconds;
  bool changed = false;
  for (DirectoryEntry* old : replaced) {
    if (retire) {
      try {
        RetireReplacedEntry(context, old);
        changed = true;
      } catch (const KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Failed to remove the replaced pointer %s", context.objects[old]);
        context.list->RemoveEntry(old);
      }
    } else {
      KD_LOG(4, "Left out %s, which a write of %s under way replaces", context.objects[old], old->path);
      std::string& lines = context.hidden[newest->marker];
      lines.append(old->marker).append(" ").append(context.objects[old].c_str()).append("\n");
      context.list->RemoveEntry(old);
    }
    std::replace(group.begin(), group.end(), old, static_cast<DirectoryEntry*>(nullptr));
  }
  return changed;
}

void KestrelDiskAdv::ResolveReplacementNotes() {
  if (!Database().IsOpen()) return;
  std::vector<std::pair<CStr, CStr>> notes;
  try {
    notes = Database().GetKeyValuesStartingWith(kReplacingPrefix);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not read the notes of replacements");
    return;
  }
  for (const auto& [key, value] : notes) {
    const CStr newMarker = key.Mid(unsigned(std::strlen(kReplacingPrefix)));
    {
      std::lock_guard<std::mutex> guard(replacingLock_);
      if (replacing_.count(newMarker.c_str())) continue;
    }
    const CStr path = NotedPath(value);
    if (path.IsEmpty()) continue;  // an older note, without its path: left to the listings
    // A listing from storage retires the replaced entry when the new pointer landed.
    try {
      const CStr parent = GetParentDiskPath(path.c_str(), false);
      Directories().Distrust(parent.c_str());
      GetDirectoryListing(parent.c_str(), nullptr);
    } catch (const KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Could not list the folder of %s, written when the disk last stopped", path);
      continue;
    }
    CStr left;
    try {
      if (!Database().GetKeyValue(key.c_str(), left)) continue;
    } catch (const KDException&) {
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(replacingLock_);
      if (unresolved_.count(newMarker.c_str())) {
        KD_LOG(3, "The version of %s that a write replaced is still to be retired", path);
        continue;
      }
    }
    // The new pointer never landed (or the old entry went already): nothing to retire.
    KD_LOG(3, "The write of %s was stopped before its new version was stored", path);
    ForgetReplacement(newMarker);
  }
}

bool KestrelDiskAdv::ReplacementPending(const char* marker, const char* path) {
  if (!marker || !*marker || !path || !Database().IsOpen()) return false;
  const CStr key = CStr(kReplacingPrefix) + marker;
  CStr value;
  try {
    // A note of the marker's write at another path (it moved since) names nothing here.
    if (!Database().GetKeyValue(key.c_str(), value) || NotedPath(value) != path) return false;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not read the note of the replacement by %s", marker);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(replacingLock_);
    if (replacing_.count(marker)) return true;  // its write is still under way
    unresolved_.erase(marker);
  }
  // A listing from storage tries again to retire what the note names.
  try {
    const CStr parent = GetParentDiskPath(path, false);
    Directories().Distrust(parent.c_str());
    GetDirectoryListing(parent.c_str(), nullptr);
    if (!Database().GetKeyValue(key.c_str(), value)) return false;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not list the folder of %s", path);
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(replacingLock_);
    if (unresolved_.count(marker)) return true;
  }
  // The listing found nothing left to retire (another computer retired it, say).
  ForgetReplacement(CStr(marker));
  return false;
}

void KestrelDiskAdv::RequireReplacementRetired(const DirectoryEntry& entry) {
  if (entry.isDirectory || !ReplacementPending(entry.marker, entry.path)) return;
  KD_THROW(xFileWriteFailed,
           "The version of %s that its last write replaced could not be put in the version archive yet; it is "
           "tried again at the next listing",
           entry.path);
}

void KestrelDiskAdv::OnConfigured() {
  try {
    ResolveReplacementNotes();
  } catch (const KDException& e) {
    KD_REPORT(3, kReportWarning, e, "Could not resolve the notes of replacements");
  }
}

// ---- directory versions

bool KestrelDiskAdv::FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) {
  try {
    CStr current;
    if (!path || !*path) {
      if (directory) current = StorageRequest()->GetObjectEtag(kRootPointerName, modifiedTime);
    } else {
      std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
      if (!entry) {
        etag.Clear();
        return true;
      }
      if (directory) {
        current = StorageRequest()->GetObjectEtag(GetPointerObjectName(*entry).c_str(), modifiedTime);
      } else {
        current = EntryMarker(*entry);
        if (modifiedTime) *modifiedTime = entry->modifiedTime;
      }
    }
    if (current == etag) return false;
    etag = current;
    return true;
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::TouchDirectory(const char* path, CStr& etag) {
  try {
    if (!path || !*path) {
      etag = TouchObject(kRootPointerName);
      return;
    }
    std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
    if (!entry) {
      Directories().Invalidate(path);
      return;
    }
    etag = TouchObject(GetPointerObjectName(*entry).c_str());
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }
}

// ---- directories and attributes

void KestrelDiskAdv::CreateDirectory(const char* path, int64_t logID) {
  KD_ASSERT(path && *path);
  CreateDirectoryEntry(path, logID, [&](DirectoryEntry& entry, CStr& version) {
    if (!std::strchr(path, '/')) KD_THROW(xInvalidPath, "Create Directory - invalid path: %s", path);
    entry.SetMarker(NewMarker().c_str());
    const CStr name = GetPointerObjectName(entry);
    version = TouchObject(name.c_str());
    ConfirmParentStands(path, name, nullptr);
    return name;
  });
}

void KestrelDiskAdv::SetAttributes(const char* path, const CStr& attributes, int64_t logID) {
  ChangeAttributes(path, attributes, logID, [&](DirectoryEntry& entry, const CStr& changed) {
    const CStr oldName = GetPointerObjectName(entry);
    // The rewritten pointer names no replaced entry: what listings left out behind it goes.
    if (entry.path && *entry.path) RetireHiddenBehind(entry, ParentMarker(entry.path));
    entry.attributes = changed;
    const CStr newName = GetPointerObjectName(entry);
    // The new pointer first: an interruption leaves both (one marker, one name), and
    // the next listing keeps the newer.
    const CStr version = TouchObject(newName.c_str());
    if (newName != oldName) StorageRequest()->DeleteFile(oldName.c_str());
    return version;
  });
}

void KestrelDiskAdv::RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) {
  failed = fixed = files = directories = 0;
  try {
    AdvConsistencyCheck check(*this, fix);
    const AdvConsistencyCheck::Result result = check.Run();
    failed = result.failed;
    fixed = result.fixed;
    files = int(result.files);
    directories = int(result.directories);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- keys

void KestrelDiskAdv::LoadKeys() {
  BucketConfig* config = Config();
  KD_ASSERT(config);
  const CStr secretKey = config->GetSecretKey();
  const CStr& password = config->encryptionKey.value;
  try {
    KeyFileContext keyFile(secretKey, &ActiveOperations(), *StorageRequest(), GetMetadataPrefix(), Keys());
    std::unique_ptr<AdvKeyFile> record = keyFile.ReadKeyFile(password.c_str());
    if (record) {
      keyFile.ApplyKeyFile(*record);
      return;
    }
    // No key file yet: what older keys can read stays readable, and with a password
    // nothing is stored in plaintext by mistake until the key file exists.
    Keys().Init(secretKey.c_str(), "", &config->decryptionKeys.value, false, nullptr);
    if (!password.IsEmpty()) Keys().MarkKeyMissing();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KestrelDiskAdv::ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                          const KestrelStringArray* legacyKeys) {
  BucketConfig* config = Config();
  KD_ASSERT(config);
  try {
    KeyFileContext keyFile(config->GetSecretKey(), &ActiveOperations(), *StorageRequest(), GetMetadataPrefix(), Keys());
    keyFile.ChangeKeyFilePassword(oldPassword, newPassword, encryptFileNames, legacyKeys);
    // A new disk gets its root with its key file (after it: whether names are encrypted
    // is decided by the root's absence), so that it is whole before anything lists it.
    if (StorageRequest()->GetObjectEtag(kRootPointerName, nullptr).IsEmpty()) TouchObject(kRootPointerName);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
