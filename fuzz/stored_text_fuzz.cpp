// Text fields that came from storage, as the two local databases keep them and read them
// back. The first byte picks the database; the rest is a list of fields, each a 2-byte
// length (big-endian) and its bytes.
//   even: cache.db (docs/cache-database.md). Fields: a directory path, its listing's
//     ETag, then per entry a leaf name, its attribute bytes and its marker, as a listing
//     gives them. The listing is stored by CacheDB::AddDirectoryList and read back by
//     GetDatabaseDirectoryListing, GetDatabaseDirectoryEntry and GetCacheEntry.
//   odd: a downloaded vault database (docs/vault-database.md). Fields: a file version's
//     name, metadata, inline data and its directory's path, written straight into the
//     rows (as text or as blob, by the bits of the first byte) as a damaged or hostile
//     snapshot could hold them, and read back by GetFilesInDirectory, GetSubdirectories
//     and FindFileInBackup as a restore reads them.
// Beyond crashes, leaks and undefined behaviour the target aborts when:
// - anything but a KDException of "xInvalidFilename" (a path too long) leaves a reader;
// - a cache listing does not read back the entries written (name order, names,
//   attributes byte for byte, markers, sizes, times, kinds) or the ETag written;
// - a vault row does not read back its bytes (zero bytes included), or a name read back
//   passes the restore's name check (IsPlainFileName) while it is empty, ".", "..", or
//   holds '/' or a zero byte; the metadata's pairs are looked up without reading past
//   the text.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/db/BackupDB.h"
#include "disk/cache/CacheDB.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::WriteSeed;

std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> fields;
  while (size >= 2) {
    const size_t n = std::min<size_t>(size_t(data[0]) << 8 | data[1], size - 2);
    fields.emplace_back(reinterpret_cast<const char*>(data + 2), n);
    data += 2 + n;
    size -= 2 + n;
  }
  return fields;
}

std::string CString(const std::string& s) { return std::string(s.c_str()); }

// The databases' files, removed when the process ends.
std::string Path(const char* prefix) {
  static std::vector<std::string>* made = [] {
    auto* m = new std::vector<std::string>;
    std::atexit([] {
      for (const std::string& path : *made)
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((path + suffix).c_str());
    });
    return m;
  }();
  made->push_back(std::string(prefix) + std::to_string(getpid()) + ".db");
  return made->back();
}

struct Entry {
  std::string attributes;
  std::string marker;
  int64_t size = 0;
  bool isDirectory = false;
};

void CacheListing(const std::vector<std::string>& fields) {
  static CacheDB* db = [] {
    auto* d = new CacheDB;
    d->SetClock([] { return int64_t(1700000000); });
    const std::string path = Path("/dev/shm/stored_text_fuzz-cache-");
    std::remove(path.c_str());
    d->Open(path.c_str());
    return d;
  }();
  if (fields.size() < 2) return;
  // A listing's directory is "" (the root) or "/" and names.
  std::string directory = CString(fields[0]);
  if (!directory.empty() && directory[0] != '/') directory.insert(0, "/");
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  const CStr etag{std::string_view(fields[1])};

  std::map<std::string, Entry> expected;
  DirectoryList list;
  for (size_t i = 2; i < fields.size(); i += 3) {
    const std::string name = CString(fields[i]);
    // A listing holds leaf names only, each once; a path too long is refused when read.
    if (name.empty() || name.find('/') != std::string::npos || expected.count(name)) continue;
    if (directory.size() + 1 + name.size() >= CacheDB::kMaxEntryPath) continue;
    Entry entry;
    entry.attributes = i + 1 < fields.size() ? fields[i + 1] : "";
    entry.marker = i + 2 < fields.size() ? CString(fields[i + 2]) : "";
    entry.size = int64_t(fields[i].size()) << 33 | int64_t(entry.attributes.size());
    entry.isDirectory = entry.marker.size() % 2 == 1;
    DirectoryEntry* e =
        list.AddEntry((directory + "/" + name).c_str(), entry.isDirectory, entry.size, entry.size / 3, int32_t(i));
    e->attributes = CStr(std::string_view(entry.attributes));
    if (!entry.marker.empty()) e->SetMarker(entry.marker.c_str());
    expected.emplace(name, entry);
  }

  int64_t id = 0;
  std::unique_ptr<DirectoryList> stored;
  try {
    id = db->AddDirectoryList(directory.c_str(), etag, &list);
    stored = db->GetDatabaseDirectoryListing(id, directory.c_str());
  } catch (...) {
    std::abort();
  }
  CacheEntryPtr row = db->GetCacheEntry(directory.c_str());
  Check(row && row->etag == etag);

  auto want = expected.begin();
  for (const DirectoryEntry* e = stored->First(); e; e = DirectoryList::Next(e), ++want) {
    Check(want != expected.end());
    Check(std::string_view(e->path) == directory + "/" + want->first);
    Check(e->attributes.View() == std::string_view(want->second.attributes));
    Check(std::string_view(e->marker ? e->marker : "") == want->second.marker);
    Check(e->isDirectory == want->second.isDirectory && e->fileSize == want->second.size &&
          e->modifiedTime == want->second.size / 3);
    std::unique_ptr<DirectoryEntry> one = db->GetDatabaseDirectoryEntry(id, want->first.c_str(), directory.c_str());
    Check(one && std::string_view(one->path) == e->path && one->attributes == e->attributes);
  }
  Check(want == expected.end());
  // Every input starts from an empty cache.
  db->RemoveCacheEntriesByType(kCacheEntryListing);
}

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A literal of those bytes: a blob, or the same bytes as text.
std::string Literal(const std::string& bytes, bool asText) {
  const std::string blob = "x'" + Hex(bytes) + "'";
  return asText ? "cast(" + blob + " as text)" : blob;
}

void VaultRows(uint8_t kinds, const std::vector<std::string>& fields) {
  static int64_t directoryId = 0;
  static BackupDB* db = [] {
    auto* d = new BackupDB;
    const std::string path = Path("/dev/shm/stored_text_fuzz-vault-");
    std::remove(path.c_str());
    d->Open(path.c_str());
    d->AddBackup(1, 100);
    directoryId = d->GetDirectoryId("/d", true);
    return d;
  }();
  auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
  const std::string name = field(0), metadata = field(1), inlineData = field(2), path = field(3);

  // A fresh version for every input in the one directory (its path is rewritten).
  db->Execute("delete from files;");
  BackupFileRecord r;
  r.fileId = db->NextFileId();
  r.directoryId = directoryId;
  r.filename = "f";
  r.type = 1;
  r.size = 100;
  r.addedInBackupId = 1;
  r.backupJobId = 1;
  db->AddFile(r);
  try {
    db->Execute(("update files set filename = " + Literal(name, kinds & 2) + ", metadata = " +
                 Literal(metadata, kinds & 4) + ", blockdata = " + Literal(inlineData, kinds & 8) + ";")
                    .c_str());
    db->Execute(("update directories set path = " + Literal(path, kinds & 16) +
                 " where directoryid = " + std::to_string(directoryId) + ";")
                    .c_str());
  } catch (KDException&) {
    // Rows the schema refuses (a path another directory has) are in no snapshot either.
    return;
  }

  BackupFileRecordList files;
  DirectoryInfoList directories;
  try {
    db->GetFilesInDirectory(1, directoryId, files);
    db->GetSubdirectories(0, directories);
  } catch (...) {
    std::abort();
  }
  Check(files.Count() == 1 && directories.Count() == 1);
  const BackupFileRecord& read = *files.First();
  Check(read.filename.View() == std::string_view(name));
  Check(read.metadata.View() == std::string_view(metadata));
  Check(read.blockData.View() == std::string_view(inlineData));
  Check(directories.First()->path.View() == std::string_view(path));

  if (IsPlainFileName(read.filename)) {
    Check(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
          name.find('\0') == std::string::npos);
  }
  // The restore looks up the times among the metadata's pairs.
  for (const char* key : {"mtime", "ctime", "btime", ""}) {
    if (const char* value = read.metadata.GetPair(key)) {
      const char* begin = read.metadata.c_str();
      Check(value >= begin && value <= begin + read.metadata.Length());
    }
  }
  // The version as a restore of one named file finds it.
  if (path.find('\0') == std::string::npos && name.find('\0') == std::string::npos) {
    BackupFileRecord found;
    bool ok = false;
    try {
      ok = db->FindFileInBackup(1, path.c_str(), name.c_str(), found);
    } catch (...) {
      std::abort();
    }
    (void)ok;
  }
  files.RemoveAll(true);
  directories.RemoveAll(true);
}

std::string Packed(char kind, const std::vector<std::string>& fields) {
  std::string out(1, kind);
  for (const std::string& f : fields) {
    out += char(f.size() >> 8);
    out += char(f.size() & 0xff);
    out += f;
  }
  return out;
}

void WriteSeeds(const char* folder) {
  using namespace std::string_literals;
  DirectoryEntry entry;
  entry.SetMTime(1700000000);
  entry.SetMD5("0123456789abcdef0123456789abcdef");
  entry.SetMAttr("\x01\x02", 2);
  const std::string attributes(entry.attributes.View());
  WriteSeed(folder, "cache-listing",
            Packed(0, {"/Documents", "\"0123abcd\"", "report.txt", attributes, "00105e5f0123456789abcdef01234567",
                       "Photos", "", "00105e5f89abcdef0123456789abcdef"}));
  WriteSeed(folder, "cache-root", Packed(0, {"", "", "a", "", ""}));
  WriteSeed(folder, "vault-version", Packed(1 | 2 | 4 | 16, {"report.txt", attributes, "", "/home/user/Documents"}));
  WriteSeed(folder, "vault-inline",
            Packed(1 | 2 | 16, {"notes",
                                "mtime\0"
                                "1\0"s,
                                "short file", "/home/user"}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<std::string> fields = Fields(data + 1, size - 1);
  if (data[0] % 2 == 0)
    CacheListing(fields);
  else
    VaultRows(data[0], fields);
  return 0;
}
