/*
 * Holds the entries of a directory listing, filters them by version and snapshot, converts them to
 * and from XML and maps their paths into a local folder. A list makes its entries in its arena and
 * chains them through made_, apart from the list links, so removing an entry from the list does
 * not end its life; the destructor does that. Free-standing entries own heap copies of their texts
 * and are deleted when discarded. The filters rest on the archive names: a current file and its
 * archived versions share one base name, which is what sorting and matching use.
 */
#include "disk/vocabulary/DirectoryList.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "disk/vocabulary/ArchiveNames.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/xml/KXMLElement.h"

// ---- DirectoryEntry ----

namespace {

char* HeapCopy(const char* text) {
  // A null text becomes an empty one, so a path set through here is never null and LeafName can
  // search it.
  char* copy = strdup(text ? text : "");
  if (!copy) throw std::bad_alloc();
  return copy;
}

char* ArenaCopy(MemoryArena& arena, const char* text) {
  char* copy = arena.StrDup(text ? text : "");
  if (!copy) throw std::bad_alloc();
  return copy;
}

}  // namespace

DirectoryEntry::DirectoryEntry(const char* entryPath, bool directory, int64_t size, int64_t time, int32_t block)
    : isDirectory(directory), fileSize(size), blockSize(block), modifiedTime(time) {
  SetPath(entryPath);
}

DirectoryEntry::~DirectoryEntry() {
  // The texts of an arena entry belong to the arena and must not be passed to free.
  if (!arena) {
    std::free(const_cast<char*>(path));
    std::free(const_cast<char*>(marker));
  }
}

// The copy has no arena even when the source has one, so it may outlive the list it was taken
// from.
DirectoryEntry* DirectoryEntry::Clone() const {
  auto* copy = new DirectoryEntry(path, isDirectory, fileSize, modifiedTime, blockSize);
  copy->SetMarker(marker);
  copy->attributes = attributes;
  copy->hasAppleDouble = hasAppleDouble;
  return copy;
}

void DirectoryEntry::SetPath(const char* text) {
  if (arena) {
    // The former text stays in the arena until the arena goes; each new path of a list's entry
    // costs memory for the life of the list.
    path = ArenaCopy(*arena, text);
    return;
  }
  // Copied before the old text is freed, so text may point into the present path, and a failed
  // allocation leaves the entry as it was.
  char* copy = HeapCopy(text);
  std::free(const_cast<char*>(path));
  path = copy;
}

void DirectoryEntry::SetMarker(const char* text) {
  if (arena) {
    marker = text ? ArenaCopy(*arena, text) : nullptr;
    return;
  }
  char* copy = text ? HeapCopy(text) : nullptr;
  std::free(const_cast<char*>(marker));
  marker = copy;
}

const char* DirectoryEntry::LeafName() const {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int64_t DirectoryEntry::GetNonZeroMTime(int64_t defaultValue) const {
  const int64_t t = GetMTime(defaultValue);
  // The default goes through the same test: without "mtime" a default of 0 gives 1.
  return t <= 0 ? 1 : t;
}

int64_t DirectoryEntry::GetCTime(int64_t defaultValue) const {
  // An attribute that is present decides even when it holds no number: strtoll then gives 0, and
  // "mtime" is not consulted.
  if (const char* c = GetAttribute("ctime")) return std::strtoll(c, nullptr, 10);
  return GetMTime(defaultValue);
}

void DirectoryEntry::SetMAttr(const void* bytes, unsigned length) {
  SetAttribute("mattr", Base64Encode(bytes, length).c_str());
}

CStr DirectoryEntry::GetMAttr(const CStr& defaultValue) const {
  const char* encoded = GetAttribute("mattr");
  return encoded ? Base64Decode(encoded) : defaultValue;
}

// ---- DirectoryList ----

DirectoryList::~DirectoryList() {
  Clear(true);
  // Entries built with placement new need their destructor called by hand, which releases their
  // attributes. The chain also holds those already taken off the list, and next is read before the
  // entry ends.
  for (DirectoryEntry* e = made_; e;) {
    DirectoryEntry* next = e->arenaNext_;
    e->~DirectoryEntry();
    e = next;
  }
}

DirectoryEntry* DirectoryList::NewEntry() {
  void* memory = arena_.AllocAligned(sizeof(DirectoryEntry), alignof(DirectoryEntry));
  if (!memory) throw std::bad_alloc();
  auto* entry = new (memory) DirectoryEntry(&arena_);
  // Chained as soon as it exists, so the destructor reaches the entry even if it never gets onto
  // the list.
  entry->arenaNext_ = made_;
  made_ = entry;
  return entry;
}

DirectoryEntry* DirectoryList::AddEntry(const char* path, bool isDirectory, int64_t fileSize, int64_t modifiedTime,
                                        int32_t blockSize, bool atHead) {
  DirectoryEntry* e = NewEntry();
  e->SetPath(path);
  e->isDirectory = isDirectory;
  e->fileSize = fileSize;
  e->modifiedTime = modifiedTime;
  e->blockSize = blockSize;
  if (atHead)
    AddHead(e);
  else
    AddTail(e);
  return e;
}

DirectoryEntry* DirectoryList::AddEntryCopy(const DirectoryEntry& entry) {
  DirectoryEntry* e = AddEntry(entry.path, entry.isDirectory, entry.fileSize, entry.modifiedTime, entry.blockSize);
  e->SetMarker(entry.marker);
  e->attributes = entry.attributes;
  e->hasAppleDouble = entry.hasAppleDouble;
  return e;
}

void DirectoryList::Discard(DirectoryEntry* entry) {
  Remove(entry);
  // An arena entry is only unlinked here and stays in the made_ chain; deleting it would hand
  // arena memory to the heap.
  if (!entry->arena) delete entry;
}

void DirectoryList::Clear(bool freeEntries) {
  if (freeEntries) {
    while (DirectoryEntry* e = First()) {
      // The entry itself lives until the list is destroyed, so its attributes are dropped now
      // instead of being held until then.
      if (e->arena == &arena_) e->attributes = CStr();
      Discard(e);
    }
  }
  // With freeEntries false this alone empties the list: free-standing entries are not deleted and
  // remain their holder's to free.
  first_ = last_ = nullptr;
  count_.store(0, std::memory_order_relaxed);
}

DirectoryEntry* DirectoryList::FindEntry(const char* name) const {
  if (!name) return nullptr;
  for (DirectoryEntry* e = First(); e; e = Next(e)) {
    const char* slash = std::strrchr(e->path, '/');
    // Only paths with a '/' can match, case matters, and the first match in list order wins.
    if (slash && std::strcmp(slash + 1, name) == 0) return e;
  }
  return nullptr;
}

void DirectoryList::Sort(Compare compare) {
  std::vector<DirectoryEntry*> entries;
  entries.reserve(size_t(Count()));
  for (DirectoryEntry* e = First(); e; e = Next(e)) entries.push_back(e);
  // Stable, so entries that compare equal keep their order; KeepNewestVersions depends on this
  // when two times are equal.
  std::stable_sort(entries.begin(), entries.end(),
                   [compare](const DirectoryEntry* a, const DirectoryEntry* b) { return compare(a, b) < 0; });
  // The list is emptied, links and count, before the entries are appended again in sorted order.
  first_ = last_ = nullptr;
  count_.store(0, std::memory_order_relaxed);
  for (DirectoryEntry* e : entries) AddTail(e);
}

void DirectoryList::SortByNameNoCase() { Sort(CompareNamesNoCase); }

void DirectoryList::FoldAppleDoubleCompanions() {
  // The entries by last component (those with a '/'), in list order, so each companion
  // finds its file in constant time; an entry leaves its slot when it is folded.
  std::unordered_map<std::string_view, std::vector<DirectoryEntry*>> byLeaf;
  byLeaf.reserve(size_t(Count()));
  for (DirectoryEntry* e = First(); e; e = Next(e)) {
    if (const char* slash = std::strrchr(e->path, '/')) byLeaf[slash + 1].push_back(e);
  }
  for (DirectoryEntry* e = First(); e;) {
    // Taken first, because e may be discarded below.
    DirectoryEntry* next = Next(e);
    const char* leaf = e->LeafName();
    if (!e->isDirectory && leaf[0] == '.' && leaf[1] == '_') {
      const auto found = byLeaf.find(std::string_view(leaf + 2));
      // Of several entries with the companion's name less "._", the first still in the index is
      // used. If that one is a directory, the companion stays in the list.
      DirectoryEntry* target = found != byLeaf.end() && !found->second.empty() ? found->second.front() : nullptr;
      bool fold = false;
      if (target && !target->isDirectory) {
        target->hasAppleDouble = true;
        fold = true;
      } else if (!target) {
        // With no file to fold into, only the companion of an archived version is dropped: a lone
        // "._ARCHIVE100-a" goes, a lone "._a" stays as an entry of its own.
        fold = IsAppleDoubleArchiveName(leaf);
      }
      if (fold) {
        // Only entries whose path has a '/' were indexed. The folded one must leave its slot
        // before it is discarded, or a later companion could find it as a target.
        if (leaf != e->path) {
          std::vector<DirectoryEntry*>& same = byLeaf[std::string_view(leaf)];
          same.erase(std::find(same.begin(), same.end(), e));
        }
        Discard(e);
      }
    }
    e = next;
  }
}

void DirectoryList::KeepNewestVersions() {
  FoldAppleDoubleCompanions();
  // Brings files before directories and puts entries of one base name next to each other, so a
  // single pass comparing neighbours is enough. Companions are folded beforehand, so that they do
  // not form groups of their own beside their files.
  Sort(CompareByBaseName);
  DirectoryEntry* previous = First();
  CStr previousName = previous ? GetEntryBaseName(*previous) : CStr();
  for (DirectoryEntry* current = previous ? Next(previous) : nullptr; current;) {
    DirectoryEntry* next = Next(current);
    CStr name = GetEntryBaseName(*current);
    if (current->isDirectory == previous->isDirectory && name == previousName) {
      const auto time = [](const DirectoryEntry* e) {
        // A file's own "mtime" attribute counts before the time the storage reports; directories
        // use the reported time alone.
        return e->isDirectory ? e->modifiedTime : e->GetMTime(e->modifiedTime);
      };
      // The older of the two goes, and on equal times the one that comes first. With times 10, 30
      // and 20 for "a", the 10 is discarded for the 30, then the 20 is discarded against it.
      if (time(current) < time(previous)) {
        Discard(current);
      } else {
        Discard(previous);
        previous = current;
      }
    } else {
      // A new name or kind starts a new group, and the entry before it stays as the newest of its
      // own.
      previous = current;
      previousName = name;
    }
    current = next;
  }
}

void DirectoryList::KeepVersionsStandingAtSnapshot() {
  // The earliest archive time of each file name among the archived versions.
  std::unordered_map<std::string, int64_t> replaced;
  for (const DirectoryEntry* e = First(); e; e = Next(e)) {
    bool appleDouble = false;
    int64_t archived = 0;
    CStr name;
    if (e->isDirectory || !ParseArchiveFileName(e->LeafName(), appleDouble, archived, &name)) continue;
    const auto [slot, added] = replaced.emplace(name.c_str(), archived);
    // Keeps the smallest time: "ARCHIVE200-a" and "ARCHIVE100-a" leave 100 for "a".
    if (!added && archived < slot->second) slot->second = archived;
  }
  // Without archived versions no file has a rival, and the second pass would change nothing.
  if (replaced.empty()) return;
  for (DirectoryEntry* e = First(); e;) {
    DirectoryEntry* next = Next(e);
    if (!e->isDirectory) {
      bool appleDouble = false;
      int64_t archived = 0;
      CStr name;
      if (ParseArchiveFileName(e->LeafName(), appleDouble, archived, &name)) {
        // The first pass recorded each name that parses here, so the look-up adds nothing. Of
        // versions archived at 100 and 200 only the one at 100 stays; equal times all stay.
        if (archived > replaced[name.c_str()]) Discard(e);
      } else if (replaced.count(e->LeafName()) != 0) {
        // A current file gives way to any archived version of its name left in the list, because
        // that version was the one in place before it.
        Discard(e);
      }
    }
    e = next;
  }
}

// Keeps the files that existed at time t. At t = 150 a version archived at 100 goes, one archived
// at 200 with a creation time of 120 stays, and one created at 180 goes. Directories are kept
// whatever their time.
void DirectoryList::FilterToSnapshot(int64_t t) {
  for (DirectoryEntry* e = First(); e;) {
    DirectoryEntry* next = Next(e);
    if (!e->isDirectory) {
      bool appleDouble = false;
      int64_t archived = 0;
      bool remove;
      if (ParseArchiveFileName(e->LeafName(), appleDouble, archived)) {
        int64_t created = 0;
        // The first attribute present in this order gives the creation time. With none of them it
        // stays 0, and for a t of 0 or more only the archive time decides.
        for (const char* name : {"btime", "mtime", "ctime"}) {
          if (const char* v = e->GetAttribute(name)) {
            created = std::strtoll(v, nullptr, 10);
            break;
          }
        }
        remove = archived < t || t < created;
      } else {
        // A file changed exactly at t is kept; only a later change removes it.
        remove = t < e->modifiedTime;
      }
      if (remove) RemoveEntry(e);
    }
    e = next;
  }
}

void DirectoryList::Serialize(CStr& out) const {
  out.Append("<array><data>");
  CStr joined;
  for (const DirectoryEntry* e = First(); e; e = Next(e)) {
    out.Append("<value><struct>");
    KXRWriteStringMember(out, "fileName", e->path);
    KXRWriteBoolMember(out, "isDirectory", e->isDirectory);
    KXRWriteInt64Member(out, "fileSize", e->fileSize);
    KXRWriteInt64Member(out, "modifiedTime", e->modifiedTime);
    KXRWriteIntMember(out, "blockSize", e->blockSize);
    // The pairs are joined into one string for the XML member, and Deserialize splits that string
    // again.
    e->attributes.JoinPairList(joined);
    KXRWriteStringMember(out, "attributes", joined);
    out.Append("</struct></value>");
  }
  out.Append("</data></array>");
}

// Appends to what the list already holds. Members with unknown names are skipped and absent ones
// keep their defaults; entries read before a malformed value stay in the list when it throws.
void DirectoryList::Deserialize(const KXMLElement& value) {
  const KXMLElement* data = FindXRArrayData(&value);
  if (!data) KD_THROW(xXMLParseFailed);
  CStr text;
  for (const KXMLElement* v = data->children.First(); v; v = KXMLElement::Children::Next(v)) {
    const KXMLElement* st = v->FindChild("struct");
    if (!st) KD_THROW(xXMLParseFailed);
    CStr path, attributes;
    bool isDirectory = false;
    int64_t fileSize = 0, modifiedTime = 0;
    int blockSize = 0;
    for (const KXMLElement* m = st->children.First(); m; m = KXMLElement::Children::Next(m)) {
      const KXMLElement *name, *member;
      KXRMemberParts(*m, name, member);
      if (name->text == "fileName") {
        KXRReadString(member, path);
      } else if (name->text == "isDirectory") {
        isDirectory = KXRReadBool(member);
      } else if (name->text == "fileSize") {
        fileSize = KXRReadInt64(member);
      } else if (name->text == "modifiedTime") {
        modifiedTime = KXRReadInt64(member);
      } else if (name->text == "blockSize") {
        blockSize = KXRReadInt(member);
      } else if (name->text == "attributes") {
        KXRReadString(member, text);
        attributes.Clear();
        attributes.SplitPairList(text.c_str());
      }
    }
    DirectoryEntry* e = AddEntry(path.c_str(), isDirectory, fileSize, modifiedTime, blockSize);
    e->attributes = attributes;
  }
}

void DeleteDirectoryList(DirectoryList* list) { delete list; }

int CompareNamesNoCase(const DirectoryEntry* a, const DirectoryEntry* b) { return strcasecmp(a->path, b->path); }

CStr GetEntryBaseName(const DirectoryEntry& entry) {
  // "ARCHIVE100-a" gives "a" and "._ARCHIVE100-a" gives "._a"; any other leaf name is returned as
  // it is.
  const char* leaf = entry.LeafName();
  CStr name;
  if (!GetArchivedFileName(leaf, name)) name = leaf;
  return name;
}

int CompareByBaseName(const DirectoryEntry* a, const DirectoryEntry* b) {
  // Files come before directories, so a file and a directory of the same name never fall into one
  // group.
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? 1 : -1;
  const CStr x = GetEntryBaseName(*a);
  const CStr y = GetEntryBaseName(*b);
  const int c = std::strcmp(x.c_str(), y.c_str());
  return c < 0 ? -1 : c > 0;
}

// Replaces the base path at the front of the entry's path with the local folder. An empty path or
// base gives the local folder itself.
CStr MapEntryToSyncPath(const DirectoryEntry& entry, const char* directoryName, const char* basePath) {
  const CStr local(directoryName ? directoryName : "");
  const CStr base(basePath ? basePath : "");
  const CStr path(entry.path ? entry.path : "");
  if (path.IsEmpty() || base.IsEmpty()) return local;
  // Under the base: the base itself, or the base and a '/' (the base may end with one).
  if (!path.StartsWith(base.c_str()) ||
      (path.Length() > base.Length() && !base.EndsWith('/') && path[base.Length()] != '/'))
    KD_THROW(xAssertFailed, "localPath.StartsWith(dirConfig->basePath.value)");
  unsigned b = base.Length();
  unsigned d = local.Length();
  // Makes exactly one '/' stand at the joint. With local "/home/x" and base "docs/", b drops from
  // 5 to 4, so "docs/a" leaves "/a" and gives "/home/x/a". With local "/home/x/" and base "docs",
  // d drops from 8 to 7 for the same result. When both or neither end with '/', the lengths
  // already fit.
  if (!local.EndsWith('/') && base.EndsWith('/')) {
    if (--b == 0) KD_THROW(xAssertFailed, "remoteBasePathLength != 0");
  } else if (local.EndsWith('/') && !base.EndsWith('/')) {
    if (--d == 0) KD_THROW(xAssertFailed, "localBasePathLength != 0");
  }
  // The rest comes from storage: it must not climb out of the local folder.
  const std::string_view rest = path.View().substr(b);
  std::string_view components = rest;
  if (!components.empty() && components.front() == '/') components.remove_prefix(1);
  // rest does not change, so the loop ends by the break after the last component or by the
  // exception. An empty rest, the base itself, skips it. Empty components are refused along with
  // "." and "..", so "/a//b" and "/a/" both throw.
  while (!rest.empty()) {
    const size_t slash = components.find('/');
    const std::string_view c = components.substr(0, slash);
    if (c.empty() || c == "." || c == "..")
      KD_THROW(xInvalidPath, "Online-disk path not allowed in a local folder: %s", path);
    if (slash == std::string_view::npos) break;
    components.remove_prefix(slash + 1);
  }
  CStr result = local.Left(d);
  result.Append(rest.data(), unsigned(rest.size()));
  return result;
}
