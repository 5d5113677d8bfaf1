// KestrelDiskNorm: an online disk seen through one Unicode normalisation form. Accented
// names can be spelled composed (NFC) or decomposed (NFD); callers of this adapter pass
// names in one form (callerForm), while the disk may hold a name in either. Every path is
// mapped to the spelling the disk already holds, listings and entries come back in the
// caller's form, and new names take the form their parent directory suggests.
//
// ASCII paths have one spelling and pass straight through without extra lookups.
// Threads: as the wrapped disk; the adapter itself holds no changing state.
#pragma once

#include <memory>

#include "disk/base/KestrelDiskAPI.h"
#include "foundation/base/CStr.h"

class KestrelDiskNorm : public KestrelDiskAPI {
 public:
  // Normalisation forms.
  static constexpr int kFormNFC = 0;
  static constexpr int kFormNFD = 1;

  // The form local file names take on this platform (NFD where the file system hands
  // out decomposed names, else NFC).
  static int PlatformCallerForm();

  // onlineDisk: not owned, must outlive the adapter. defaultForm: the form of a new name whose
  // parent gives no hint.
  KestrelDiskNorm(KestrelDiskAPI* onlineDisk, int callerForm, int defaultForm);
  KestrelDiskNorm(const KestrelDiskNorm&) = delete;
  KestrelDiskNorm& operator=(const KestrelDiskNorm&) = delete;

  void CreateDirectory(const char* path, int64_t logID) override;
  void ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking, bool noCache,
                int64_t logID) override;
  void WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache, bool noTracking,
                 const CStr* attributes, int64_t* bytesWritten, CStr* etag, int64_t logID,
                 const BackupJobConfig* archiveOverride) override;
  // Tries the caller's spelling, then the other; an entry found under the other carries
  // the caller's path.
  std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) override;
  // The entries' paths in the caller's form.
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override;
  void SetAttributes(const char* path, const CStr& attributes, int64_t logID) override;
  // Source and destination are mapped each on its own.
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int64_t logID) override;
  void DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) override;
  void MoveOrReturn(const char* source, const char* destination, const char* origin, int64_t logID) override;
  // The paths as the disk spells them, as the replace's steps will name them.
  void NoteSetAside(const char* aside, const char* destination, const char* origin) override;
  void EndSetAside(const char* aside) override;
  // Runs the disk's cleanup with its own setting (-1), whatever days says.
  void ArchiveCleanup(int days) override;
  void CheckConsistency(bool fix) override;
  CStr GetOperationReportXML() override;
  OperationReport* GetOperationReport(OperationReport* report) override;
  bool HasAccess(int bits) override;
  bool AwaitLastChange(int timeoutMs) override { return disk_->AwaitLastChange(timeoutMs); }

  // The spelling of path to hand to the disk: the path as given when it is ASCII or the
  // disk holds it so; else the other form when the disk holds that; else (a new name)
  // the form of its parent's stored spelling, or defaultForm when the parent is ASCII or
  // unknown.
  CStr MapPath(const char* path);

  int CallerForm() const { return callerForm_; }
  int OtherForm() const { return otherForm_; }
  int DefaultForm() const { return defaultForm_; }

 private:
  CStr ToForm(const char* text, int form) const;
  // Renames every non-ASCII entry of the listing into the caller's form.
  void NormalizeListingNames(DirectoryList& list) const;

  KestrelDiskAPI* const disk_;
  const int callerForm_;
  const int otherForm_;
  const int defaultForm_;
};
