/*
 * Builds a list of the files a search includes, each with its local folder, the remote folder
 * worked out from it, its size and its times. Entries and texts are placed in one arena and stay
 * valid as long as the object does. SetCurrentSearch has to come before the first included file
 * reaches OnFile, which reads the folder's configuration through it. WriteXML stores each distinct
 * folder text once and lets files refer to it by index; ReadXML turns the indexes back into shared
 * pointers.
 */
#include "backup/search/BackupThreadSearchData.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"

namespace {

// A numeric attribute; 0 when it is missing or holds no number.
int64_t NumberAttribute(const KXMLElement& element, const char* name) {
  const char* text = element.GetAttribute(name);
  if (!text) return 0;
  // strtoll reports overflow only through errno and does not clear it, so it is reset first. A
  // number beyond 64 bits then reads as 0 instead of the clamped limit, while "12x" still reads as
  // 12.
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  return errno == 0 ? value : 0;
}

}  // namespace

BackupThreadSearchData::BackupThreadSearchData(const std::atomic<bool>* stopFlag, bool companions,
                                               uint32_t arenaBlockSize)
    : startTime(GetCurrentTime()), companions_(companions), stopFlag_(stopFlag), arena_(arenaBlockSize) {}

// Entries live in the arena: unlink them, the arena frees them.
BackupThreadSearchData::~BackupThreadSearchData() { files_.RemoveAll(false); }

const char* BackupThreadSearchData::Copy(const char* text) {
  char* copy = arena_.StrDup(text);
  if (!copy) throw std::bad_alloc();
  return copy;
}

// Stores the three text pointers as they are, so they must already point into the arena; callers
// pass results of Copy or the texts of an earlier entry.
BackupFile* BackupThreadSearchData::AppendEntry(const char* localFolder, const char* remoteFolder, const char* fileName,
                                                int64_t fileSize, int64_t previousSize, int64_t modifiedTime,
                                                int32_t fileStatus) {
  void* memory = arena_.AllocAligned(sizeof(BackupFile), alignof(BackupFile));
  if (!memory) throw std::bad_alloc();
  // This leaves the plain fields without a value, so each one is set below; a field added to
  // BackupFile needs its line here too.
  BackupFile* e = new (memory) BackupFile;
  e->localFolder = localFolder;
  e->remoteFolder = remoteFolder;
  e->fileName = fileName;
  e->fileSize = fileSize;
  e->previousSize = previousSize;
  e->modifiedTime = modifiedTime;
  e->fileStatus = fileStatus;
  e->isDirectory = false;
  e->download = false;
  e->renameDestination = false;
  e->deviceId = 0;
  e->deviceFileId = 0;
  files_.AddTail(e);
  return e;
}

BackupFile* BackupThreadSearchData::AddFoundFile(const char* localFolder, const char* remoteFolder,
                                                 const char* fileName, int64_t fileSize, int64_t previousSize,
                                                 int64_t modifiedTime, int32_t fileStatus) {
  if (!localFolder) localFolder = "";
  if (!remoteFolder) remoteFolder = "";
  // Only the last entry's folder is compared: a thousand files in a row from one folder cost one
  // copy, but a folder that returns after another is copied again.
  if (!lastLocal_ || std::strcmp(lastLocal_, localFolder) != 0) lastLocal_ = Copy(localFolder);
  if (!lastRemote_ || std::strcmp(lastRemote_, remoteFolder) != 0) lastRemote_ = Copy(remoteFolder);
  return AppendEntry(lastLocal_, lastRemote_, Copy(fileName ? fileName : ""), fileSize, previousSize, modifiedTime,
                     fileStatus);
}

void BackupThreadSearchData::OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) {
  if (stopFlag_ && stopFlag_->load(std::memory_order_relaxed)) {
    stop = true;
    return;
  }
  // Excluded entries are dropped here, so they count neither in the list nor in totalBackupSize.
  if (reason != kIncluded) return;
  KD_ASSERT(currentSearch_ != nullptr);
  const BackupDirectoryConfig& config = *currentSearch_->Configuration();
  const CStr& top = config.directoryName.value;
  if (!IsSubPath(top.c_str(), folder, '/')) return;

  // The remote folder: basePath, then the rest of the local folder below directoryName.
  if (!haveMapping_ || !mappedFolder_.Equals(folder)) {
    // With directoryName "/home/u" and basePath "set/", the folder "/home/u/docs" leaves "/docs",
    // then "docs", and maps to "set/docs". The top folder itself leaves nothing, and "set/" loses
    // its slash to become "set".
    const char* rest = folder + top.Length();
    if (*rest == '/') rest++;
    mappedRemote_ = config.basePath.value;
    mappedRemote_.Append(rest);
    mappedRemote_.Replace('\\', '/');
    if (mappedRemote_.EndsWith('/')) mappedRemote_.Truncate(mappedRemote_.Length() - 1);
    mappedFolder_ = folder;
    haveMapping_ = true;
  }
  // mappedRemote_ is overwritten for the next folder; the entry keeps the arena copy that
  // AddFoundFile makes.
  BackupFile* found = AddFoundFile(folder, mappedRemote_.c_str(), entry.fileName, entry.fileSize, 0, entry.modifiedTime,
                                   kFoundFileOrdinary);
  found->deviceId = entry.deviceID;
  found->deviceFileId = entry.deviceFileID;
  totalBackupSize += entry.fileSize;

  // companions_ is tested first, so a file's metadata is looked up only when companions are
  // wanted.
  if (companions_ && HasResourceForkOrFinderInfo(JoinPath(folder, entry.fileName).c_str())) {
    const CStr name = CStr("._") + entry.fileName;
    // AddFoundFile has just set lastLocal_ and lastRemote_ for this file, so "photo.jpg" and its
    // "._photo.jpg" share both folder texts. The companion has size 0 and adds nothing to the
    // total.
    AppendEntry(lastLocal_, lastRemote_, Copy(name.c_str()), 0, 0, entry.modifiedTime, kFoundFileCompanion);
  }
}

// Folders get no entry of their own, so one without included files leaves no trace in the list.
bool BackupThreadSearchData::OnDirectory(const char*, const KFoundFile&, int, bool&) { return true; }

void BackupThreadSearchData::WriteXML(CStr& out) const {
  out.AppendFormat("<backupThreadSearchData totalBackupSize=\"%lld\" progress=\"%lld\" startTime=\"%lld\">",
                   totalBackupSize, progress, startTime);
  out.Append("<fileList>");
  // Every distinct folder text once, numbered in order of first use.
  std::unordered_map<std::string_view, int> index;
  std::vector<const char*> strings;
  const char* lastText = nullptr;
  int lastIndex = -1;
  auto indexOf = [&](const char* text) {
    if (text == lastText) return lastIndex;
    // The size is taken before the push below, so the index is the place the text is about to get.
    // Files in /a, /a and /c that all map to b are written as 0 1, 0 1 and 2 1, with the strings
    // /a, b, /c.
    auto [it, added] = index.try_emplace(std::string_view(text), int(strings.size()));
    if (added) strings.push_back(text);
    lastText = text;
    lastIndex = it->second;
    return lastIndex;
  };
  for (const BackupFile* e = files_.First(); e; e = FileList::Next(e)) {
    const int local = indexOf(e->localFolder);
    const int remote = indexOf(e->remoteFolder);
    out.AppendFormat(
        "<file localPath=\"%d\" remotePath=\"%d\" filename=\"%s\" fileSize=\"%lld\" previousSize=\"%lld\" "
        "modifiedTime=\"%lld\" fileStatus=\"%d\" />",
        local, remote, XMLEncode(e->fileName), e->fileSize, e->previousSize, e->modifiedTime, e->fileStatus);
  }
  out.Append("</fileList><strings>");
  for (const char* text : strings) {
    out.Append("<s>");
    out.Append(XMLEncode(text));
    out.Append("</s>");
  }
  out.Append("</strings></backupThreadSearchData>");
}

void BackupThreadSearchData::ReadXML(const KXMLElement& element) {
  totalBackupSize = NumberAttribute(element, "totalBackupSize");
  progress = NumberAttribute(element, "progress");
  startTime = NumberAttribute(element, "startTime");

  std::vector<const char*> strings;
  // The strings are written after the files but must be read first, because each file is resolved
  // against them as it is appended.
  if (const KXMLElement* list = element.FindChild("strings")) {
    for (const KXMLElement* s = list->children.First(); s; s = KXMLElement::Children::Next(s))
      if (s->name == "s") strings.push_back(Copy(s->text.text));
  }
  const KXMLElement* fileList = element.FindChild("fileList");
  if (!fileList) return;
  const int64_t count = int64_t(strings.size());
  for (const KXMLElement* f = fileList->children.First(); f; f = KXMLElement::Children::Next(f)) {
    if (!(f->name == "file")) continue;
    const int64_t local = NumberAttribute(*f, "localPath");
    const int64_t remote = NumberAttribute(*f, "remotePath");
    // With three strings the indexes 0 to 2 pass and 3 throws; without strings every file throws.
    // A missing attribute counts as index 0. Files appended before the throw stay in the list.
    if (local < 0 || local >= count || remote < 0 || remote >= count)
      KD_THROW(xXMLParseFailed, "Invalid string array index: %lld %lld vs %lld", local, remote, count);
    const BackupFile* e =
        AppendEntry(strings[size_t(local)], strings[size_t(remote)], Copy(f->GetAttribute("filename", "")),
                    NumberAttribute(*f, "fileSize"), NumberAttribute(*f, "previousSize"),
                    NumberAttribute(*f, "modifiedTime"), int32_t(NumberAttribute(*f, "fileStatus")));
    // Keeps the rule that these are the last entry's folders, so a later AddFoundFile for the same
    // folder reuses the texts.
    lastLocal_ = e->localFolder;
    lastRemote_ = e->remoteFolder;
  }
}
