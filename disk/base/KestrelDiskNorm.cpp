/*
 * Stands between a caller and a disk whose stored names may be in composed (NFC) or decomposed
 * (NFD) Unicode. Calls that act on a path first pass it through MapPath, which finds the spelling
 * the disk holds, or picks one for a new name. GetFileInfo and GetDirectoryListing instead ask the
 * disk directly, retry with the other form, and hand names back in the caller's spelling. Calls
 * without a path are forwarded.
 */
#include "disk/base/KestrelDiskNorm.h"

#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/text/KestrelUnicode.h"

int KestrelDiskNorm::PlatformCallerForm() { return GetPlatformType() == kPlatformMac ? kFormNFD : kFormNFC; }

// Any value other than kFormNFD counts as NFC, so callerForm_ and otherForm_ are always opposites.
KestrelDiskNorm::KestrelDiskNorm(KestrelDiskAPI* onlineDisk, int callerForm, int defaultForm)
    : disk_(onlineDisk),
      callerForm_(callerForm == kFormNFD ? kFormNFD : kFormNFC),
      otherForm_(callerForm == kFormNFD ? kFormNFC : kFormNFD),
      defaultForm_(defaultForm == kFormNFD ? kFormNFD : kFormNFC) {
  KD_ASSERT(NULL != onlineDisk);
}

CStr KestrelDiskNorm::ToForm(const char* text, int form) const { return NormalizeUnicode(text, form == kFormNFD); }

// Costs up to four lookups for a non-ASCII path: the path, its other form, the parent, and the
// parent's other form. For example, an NFC caller creates "Ré/a.txt" where the disk holds "Ré" in
// NFD: the first three lookups fail, the fourth succeeds, and the whole path is returned in NFD,
// so the file lands in the existing folder.
CStr KestrelDiskNorm::MapPath(const char* path) {
  if (!path) path = "";
  // ASCII text is the same in both forms, so it needs no lookup.
  if (!HasNonASCII(path) || PathExists(*disk_, path)) return CStr(path);
  const CStr other = ToForm(path, otherForm_);
  // Equal text means the conversion changed nothing, and a second lookup would only repeat the
  // first.
  if (other != path && PathExists(*disk_, other.c_str())) return other;

  // A new name: follow the spelling of its parent.
  int form = defaultForm_;
  const CStr parent = GetParentDirectory(path, '/');
  // With an ASCII parent, or one found in neither form, the new name takes defaultForm_.
  if (HasNonASCII(parent.c_str())) {
    if (PathExists(*disk_, parent.c_str())) {
      form = callerForm_;
    } else {
      const CStr otherParent = ToForm(parent.c_str(), otherForm_);
      if (otherParent != parent && PathExists(*disk_, otherParent.c_str())) form = otherForm_;
    }
  }
  // In the caller's form the path goes back exactly as given, without being normalized.
  return form == callerForm_ ? CStr(path) : ToForm(path, form);
}

void KestrelDiskNorm::NormalizeListingNames(DirectoryList& list) const {
  for (DirectoryEntry* entry = list.First(); entry; entry = DirectoryList::Next(entry)) {
    if (HasNonASCII(entry->path)) entry->SetPath(ToForm(entry->path, callerForm_).c_str());
  }
}

void KestrelDiskNorm::CreateDirectory(const char* path, int64_t logID) {
  // The temporary string lives until the call returns, so the pointer stays valid throughout.
  disk_->CreateDirectory(MapPath(path).c_str(), logID);
}

void KestrelDiskNorm::ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking,
                               bool noCache, int64_t logID) {
  disk_->ReadFile(MapPath(path).c_str(), callback, userData, noTracking, noCache, logID);
}

// Writing over a file stored in the other form reaches that file, instead of adding a second one
// whose name looks the same.
void KestrelDiskNorm::WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache,
                                bool noTracking, const CStr* attributes, int64_t* bytesWritten, CStr* etag,
                                int64_t logID, const BackupJobConfig* archiveOverride) {
  disk_->WriteFile(MapPath(path).c_str(), size, source, userData, noCache, noTracking, attributes, bytesWritten, etag,
                   logID, archiveOverride);
}

std::unique_ptr<DirectoryEntry> KestrelDiskNorm::GetFileInfo(const char* path) {
  if (!path) path = "";
  std::unique_ptr<DirectoryEntry> entry = disk_->GetFileInfo(path);
  if (entry || !HasNonASCII(path)) return entry;
  const CStr other = ToForm(path, otherForm_);
  if (other == path) return nullptr;
  entry = disk_->GetFileInfo(other.c_str());
  // The entry was found under the other spelling; the caller gets back the path it asked for.
  if (entry) entry->SetPath(path);
  return entry;
}

std::unique_ptr<DirectoryList> KestrelDiskNorm::GetDirectoryListing(const char* path, bool* found) {
  if (!path) path = "";
  bool listed = false;
  std::unique_ptr<DirectoryList> list = disk_->GetDirectoryListing(path, &listed);
  // The retry depends on the disk's found flag, not on the list pointer, so an existing but empty
  // directory is not asked for twice.
  if (!listed && HasNonASCII(path)) {
    const CStr other = ToForm(path, otherForm_);
    if (other != path) {
      list.reset();
      list = disk_->GetDirectoryListing(other.c_str(), &listed);
    }
  }
  // The caller may pass null for found; the local flag still decides whether names are converted.
  if (found) *found = listed;
  if (listed && list) NormalizeListingNames(*list);
  return list;
}

void KestrelDiskNorm::SetAttributes(const char* path, const CStr& attributes, int64_t logID) {
  disk_->SetAttributes(MapPath(path).c_str(), attributes, logID);
}

void KestrelDiskNorm::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                                   int64_t logID) {
  // Each path is mapped on its own, so source and destination may end up in different forms.
  const CStr from = MapPath(source);
  const CStr to = MapPath(destination);
  disk_->CopyMovePath(from.c_str(), to.c_str(), overwrite, move, noCache, logID);
}

void KestrelDiskNorm::DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) {
  disk_->DeletePath(MapPath(path).c_str(), logID, archiveOverride);
}

void KestrelDiskNorm::MoveOrReturn(const char* source, const char* destination, const char* origin, int64_t logID) {
  const CStr from = MapPath(source);
  const CStr to = MapPath(destination);
  // MapPath turns null into an empty path, so a missing origin is kept apart and passed on as
  // null.
  const CStr back = origin ? MapPath(origin) : CStr();
  disk_->MoveOrReturn(from.c_str(), to.c_str(), origin ? back.c_str() : nullptr, logID);
}

void KestrelDiskNorm::NoteSetAside(const char* aside, const char* destination, const char* origin) {
  const CStr at = MapPath(aside);
  const CStr to = MapPath(destination);
  const CStr back = origin ? MapPath(origin) : CStr();
  disk_->NoteSetAside(at.c_str(), to.c_str(), origin ? back.c_str() : nullptr);
}

void KestrelDiskNorm::EndSetAside(const char* aside) { disk_->EndSetAside(MapPath(aside).c_str()); }

void KestrelDiskNorm::ArchiveCleanup(int) { disk_->ArchiveCleanup(-1); }

void KestrelDiskNorm::CheckConsistency(bool fix) { disk_->CheckConsistency(fix); }

CStr KestrelDiskNorm::GetOperationReportXML() { return disk_->GetOperationReportXML(); }

OperationReport* KestrelDiskNorm::GetOperationReport(OperationReport* report) {
  return disk_->GetOperationReport(report);
}

bool KestrelDiskNorm::HasAccess(int bits) { return disk_->HasAccess(bits); }
