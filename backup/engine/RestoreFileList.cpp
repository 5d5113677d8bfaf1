/*
 * Holds the files of a restore as a list of owned entries and carries it through an XML form.
 * AddFile splits full paths into folder and name, and Deserialize rebuilds the same pieces from
 * text; both end in AppendEntry, which puts the entry at the tail and adds its size to totalSize.
 * Serialize writes each distinct folder text once and lets the file elements refer to it by
 * number; Deserialize resolves the numbers and checks an entry before adding it.
 * SortAndRemoveDuplicates reorders the list by local path and deletes repeats.
 */
#include "backup/engine/RestoreFileList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/text/KestrelUnicode.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"

namespace {

// Folder (with its separator) and name of a path: '/' for paths that begin with one, '\\'
// for the others; without that separator the folder is "/".
void SplitRestorePath(std::string_view path, std::string_view& folder, std::string_view& name) {
  // The first character alone picks the form: "/a/b.txt" gives "/a/" and "b.txt", while "C:/a"
  // holds no '\\' and gives "/" with the whole text as the name. Both results are views into path
  // and live no longer than its text.
  const char separator = !path.empty() && path.front() == '/' ? '/' : '\\';
  const size_t at = path.rfind(separator);
  if (at == std::string_view::npos) {
    folder = "/";
    name = path;
    return;
  }
  folder = path.substr(0, at + 1);
  name = path.substr(at + 1);
}

// The last folder when the bytes are equal, so consecutive entries share its text; else a
// copy, which becomes the last folder.
const CStr& SharedFolder(std::string_view folder, CStr& last) {
  if (last.View() != folder) last = CStr(folder);
  return last;
}

int64_t ReadInt64(const KXMLElement& e, const char* name, const char* defaultValue) {
  return std::strtoll(e.GetAttribute(name, defaultValue), nullptr, 10);
}

CStr ReadText(const char* text) { return XMLUnescapeControlChars(text ? text : ""); }

// View() spans the whole length, while code that takes c_str() ends at the first zero byte, so a
// text holding one would be checked as one name and used as another.
bool HoldsZero(const CStr& text) { return text.View().find('\0') != std::string_view::npos; }

// A file's name as one path component: neither empty, "." nor "..", without '/' or zero bytes.
bool IsPlainName(const CStr& name) {
  const std::string_view n = name.View();
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos && !HoldsZero(name);
}

// A folder without "." or ".." components and zero bytes. Components end at '/' and, in
// a folder of the '\\' form, at '\\' as well.
bool IsCleanFolder(const CStr& folder) {
  if (HoldsZero(folder)) return false;
  const std::string_view f = folder.View();
  // In "/a\..\b" the '\\' is part of a name, so that folder passes; "C:\a/..\b" is split at both
  // characters and fails.
  const char* separators = !f.empty() && f.front() == '/' ? "/" : "/\\";
  size_t start = 0;
  // start may equal the size: "/a/" is taken as "", "a" and "", the last one at start 3. Empty
  // components pass, and so does an empty folder.
  while (start <= f.size()) {
    size_t end = f.find_first_of(separators, start);
    if (end == std::string_view::npos) end = f.size();
    const std::string_view component = f.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// The list comes from the link: what an entry names must stay where its folders say.
void CheckEntry(const CStr& remoteFolder, const CStr& remoteName, const CStr& localFolder, const CStr& localName,
                bool isDir) {
  for (const CStr* folder : {&remoteFolder, &localFolder})
    if (!IsCleanFolder(*folder)) KD_THROW(xXMLParseFailed, "Invalid folder in restoreFileList: %s", *folder);
  // A directory carries its whole path in the folder and may have an empty name, as AddFile builds
  // it; for a file an empty name is refused.
  for (const CStr* name : {&remoteName, &localName})
    if (!(isDir && name->IsEmpty()) && !IsPlainName(*name))
      KD_THROW(xXMLParseFailed, "Invalid file name in restoreFileList: %s", *name);
}

// The texts of the XML form, each once, numbered in order of first use.
class StringTable {
 public:
  int Add(const CStr& text) {
    // emplace leaves a known text alone and returns its number: "/a/", "/b/", "/a/" give 0, 1, 0.
    const auto [it, added] = index_.emplace(std::string(text.View()), int(texts_.size()));
    if (added) texts_.push_back(&it->first);
    return it->second;
  }
  const std::vector<const std::string*>& Texts() const { return texts_; }

 private:
  std::unordered_map<std::string, int> index_;
  // Points at the keys of index_, whose addresses stay valid when the unordered_map rehashes.
  std::vector<const std::string*> texts_;
};

}  // namespace

RestoreFileInfo* RestoreFileList::AddFile(const char* remotePath, const char* localPath, bool isDir,
                                          bool hasResourceFork, int64_t lastModified, bool isLocalRestore,
                                          int64_t fileSize, SyncJob* syncJob, int conflictCopy, int rowTag) {
  if (isDir) {
    return AppendEntry(CStr(remotePath ? remotePath : ""), CStr(), CStr(localPath ? localPath : ""), CStr(), true,
                       hasResourceFork, lastModified, isLocalRestore, fileSize, syncJob, conflictCopy, rowTag);
  }
  std::string_view remoteFolder, remoteName, localFolder, localName;
  SplitRestorePath(remotePath ? remotePath : "", remoteFolder, remoteName);
  SplitRestorePath(localPath ? localPath : "", localFolder, localName);
  const CStr remote(remoteName);
  // Texts are only made for what is not shared, so entries added one after another lie
  // close together in memory.
  const CStr& remoteShared = SharedFolder(remoteFolder, lastRemoteFolder);
  const CStr& localShared = SharedFolder(localFolder, lastLocalFolder);
  return AppendEntry(remoteShared, remote, localShared, localName == remoteName ? remote : CStr(localName), false,
                     hasResourceFork, lastModified, isLocalRestore, fileSize, syncJob, conflictCopy, rowTag);
}

int RestoreFileList::RemoveByRowTag(int rowTag) {
  int removed = 0;
  for (RestoreFileInfo* e = entries.First(); e;) {
    RestoreFileInfo* next = Entries::Next(e);
    if (e->rowTag == rowTag) {
      entries.Remove(e);
      totalSize -= e->fileSize;
      delete e;
      ++removed;
    }
    e = next;
  }
  return removed;
}

RestoreFileInfo* RestoreFileList::AppendEntry(const CStr& remoteFolder, const CStr& remoteName, const CStr& localFolder,
                                              const CStr& localName, bool isDir, bool hasResourceFork,
                                              int64_t lastModified, bool isLocalRestore, int64_t fileSize,
                                              SyncJob* syncJob, int conflictCopy, int rowTag) {
  auto* e = new RestoreFileInfo;
  e->remoteFolder = remoteFolder;
  e->remoteFileName = remoteName;
  e->localFolder = localFolder;
  e->localFileName = localName;
  e->isDir = isDir;
  e->hasResourceFork = hasResourceFork;
  e->lastModified = lastModified;
  e->isLocalRestore = isLocalRestore;
  e->fileSize = fileSize;
  e->syncJob = syncJob;
  e->conflictCopy = conflictCopy;
  e->rowTag = rowTag;
  totalSize += fileSize;
  entries.AddTail(e);
  return e;
}

void RestoreFileList::Clear() {
  entries.RemoveAll(true);
  totalSize = 0;
  lastRemoteFolder = CStr();
  lastLocalFolder = CStr();
}

// Orders by local folder, then local name, in the byte order of strcmp, so case counts. The remote
// path plays no part: two sources restored to the same local path compare equal.
int RestoreFileList::RestoreFileCompare(const RestoreFileInfo* a, const RestoreFileInfo* b) {
  const int c = std::strcmp(a->localFolder.c_str(), b->localFolder.c_str());
  return c != 0 ? c : std::strcmp(a->localFileName.c_str(), b->localFileName.c_str());
}

void RestoreFileList::SortAndRemoveDuplicates() {
  std::vector<RestoreFileInfo*> sorted;
  sorted.reserve(size_t(entries.Count()));
  while (RestoreFileInfo* e = entries.PopFirst()) sorted.push_back(e);
  // Stable, so among entries with the same local path the one added first comes first and is the
  // one kept.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RestoreFileInfo* a, const RestoreFileInfo* b) { return RestoreFileCompare(a, b) < 0; });
  const RestoreFileInfo* previous = nullptr;
  for (RestoreFileInfo* e : sorted) {
    if (previous && RestoreFileCompare(previous, e) == 0) {
      delete e;  // the total size stays: it counts every entry ever added
      continue;
    }
    entries.AddTail(e);
    // Moves on only for a kept entry, so it never points at a deleted one, and a third repeat is
    // still compared with the survivor.
    previous = e;
  }
}

void RestoreFileList::Serialize(CStr& out) const {
  // Room for the whole form at once (a file element is about 200 bytes besides its names),
  // so a long list is not copied again each time the text grows.
  size_t estimate = out.Length() + 256;
  for (const RestoreFileInfo* e = entries.First(); e; e = Entries::Next(e))
    estimate += 200 + e->remoteFileName.Length() + e->localFileName.Length();
  if (estimate < CStr::kMaxLength) out.Reserve(estimate);
  StringTable strings;
  out.Append(CStr::Format("<restoreFileList defaultOwner='%s' restoreOptions='%d'><restoreFiles>",
                          XMLEncode(defaultOwner), restoreOptions));
  for (const RestoreFileInfo* e = entries.First(); e; e = Entries::Next(e)) {
    // Remote and local folders share one table, so equal texts get one number. The table is
    // complete only after the last file, which is why the strings follow the files.
    const int remote = strings.Add(e->remoteFolder);
    const int local = strings.Add(e->localFolder);
    // syncJob, conflictCopy and rowTag are not written, so they do not survive the round trip.
    out.Append(CStr::Format(
        "<file remotePath='%d' remoteFileName='%s' localPath='%d' localFileName='%s' "
        "lastModified='%lld' hasResourceFork='%d' isLocalRestore='%d' isDir='%d' "
        "fileSize='%lld' />",
        remote, XMLEncode(e->remoteFileName), local, XMLEncode(e->localFileName), (long long)e->lastModified,
        int(e->hasResourceFork), int(e->isLocalRestore), int(e->isDir), (long long)e->fileSize));
  }
  out.Append("</restoreFiles><strings>");
  for (const std::string* text : strings.Texts()) {
    out.Append("<s>");
    out.Append(XMLEncode(text->c_str()));
    out.Append("</s>");
  }
  out.Append("</strings></restoreFileList>");
}

// Adds to the entries already in the list rather than replacing them. totalSize is not part of the
// form; it grows through AppendEntry.
void RestoreFileList::Deserialize(const KXMLElement& value) {
  lastRemoteFolder = CStr();
  lastLocalFolder = CStr();
  const KXMLElement* list = value.FindChild("restoreFileList");
  if (!list) KD_THROW(xXMLParseFailed, "Expected restoreFileList");
  defaultOwner = ReadText(list->GetAttribute("defaultOwner", ""));
  restoreOptions = int(ReadInt64(*list, "restoreOptions", "0"));
  const KXMLElement* files = list->FindChild("restoreFiles");
  if (!files) KD_THROW(xXMLParseFailed, "Unable to find files");
  const KXMLElement* stringsElement = list->FindChild("strings");
  if (!stringsElement) KD_THROW(xXMLParseFailed, "Unable to find strings");
  std::vector<CStr> strings;
  for (const KXMLElement* s = stringsElement->children.First(); s; s = KXMLElement::Children::Next(s))
    strings.push_back(ReadText(s->text.text));
  // Without strings no index can be resolved, so the file elements are ignored and the list gains
  // nothing; the owner and the options are already set.
  if (strings.empty()) return;

  // The returned reference points into strings, which must not grow while it is in use. A missing
  // attribute reads as 0, the first string; with 3 strings, 0 to 2 are accepted and -1 or 3
  // throws.
  const auto text = [&](const KXMLElement& file, const char* name) -> const CStr& {
    const int64_t index = ReadInt64(file, name, "0");
    if (index < 0 || index >= int64_t(strings.size())) KD_THROW(xAssertFailed, "idx < stringsArraySize");
    return strings[size_t(index)];
  };
  for (const KXMLElement* f = files->children.First(); f; f = KXMLElement::Children::Next(f)) {
    const CStr& remoteFolder = text(*f, "remotePath");
    const CStr& localFolder = text(*f, "localPath");
    const CStr remoteName = ReadText(f->GetAttribute("remoteFileName", ""));
    CStr localName = ReadText(f->GetAttribute("localFileName", ""));
    if (CompareFileNames(localName.c_str(), remoteName.c_str(), true) == 0) localName = remoteName;
    const bool isDir = ReadInt64(*f, "isDir", "0") != 0;
    // Runs once the names are final and before the entry exists. A throw here leaves the entries
    // added before it in the list.
    CheckEntry(remoteFolder, remoteName, localFolder, localName, isDir);
    // A missing isLocalRestore counts as set, while the other flags default to 0.
    AppendEntry(remoteFolder, remoteName, localFolder, localName, isDir, ReadInt64(*f, "hasResourceFork", "0") != 0,
                ReadInt64(*f, "lastModified", "0"), ReadInt64(*f, "isLocalRestore", "1") != 0,
                ReadInt64(*f, "fileSize", "0"));
  }
}
