/*
 * Copies a source disk into a destination, depth first: a directory is listed, its names are made
 * valid and unique, subdirectories are created before they are entered, and files are handed to
 * the destination to import. Both source_ and destination_ must be set before Run. Failures are
 * retried once the connection is back; a listing or directory that keeps failing ends the run by
 * exception, while such a file is counted and passed over. Counters and the cancel flag are
 * atomics, so another thread can use them during Run.
 */
#include "disk/simple/KestrelDiskConverter.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/IConverterDestination.h"
#include "disk/vocabulary/IConverterSource.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/threads/OnlineWait.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

CStr JoinDiskPath(const CStr& folder, const char* leaf) { return folder + "/" + leaf; }

// name with "-n" before its extension (the text from its last "." on, unless that "."
// begins the name).
CStr WithSerial(const CStr& name, int n) {
  const unsigned dot = name.ReverseFind('.');
  // With n = 2, "a.tar.gz" gives "a.tar-2.gz" and ".profile" gives ".profile-2".
  const unsigned cut = dot == CStr::npos || dot == 0 ? name.Length() : dot;
  return name.Left(cut) + CStr::Format("-%d", n) + name.Mid(cut);
}

}  // namespace

// The result matches names index by index. Valid names are reserved in a first pass, so a repaired
// name gives way even to a valid one listed after it. Beside a valid "a_.txt", a bad name repaired
// to "a_.txt" becomes "a_-2.txt" and the next one "a_-3.txt"; the serial goes on the repaired
// name, so suffixes don't pile up.
std::vector<CStr> MapConvertedNames(const std::vector<CStr>& names) {
  std::unordered_set<std::string> taken;
  for (const CStr& name : names)
    if (IsValidUTF8(name.c_str())) taken.emplace(name.View());
  std::vector<CStr> mapped;
  mapped.reserve(names.size());
  for (const CStr& name : names) {
    if (IsValidUTF8(name.c_str())) {
      mapped.push_back(name);
      continue;
    }
    const CStr repaired = ReplaceInvalidUTF8(name.c_str(), '_');
    CStr candidate = repaired;
    for (int n = 2; taken.count(std::string(candidate.View())) != 0; n++) candidate = WithSerial(repaired, n);
    taken.emplace(candidate.View());
    mapped.push_back(candidate);
  }
  return mapped;
}

KestrelDiskConverter::KestrelDiskConverter() = default;

void KestrelDiskConverter::SetSleeper(std::function<void(int)> sleeper) { sleeper_ = std::move(sleeper); }

void KestrelDiskConverter::Run(int total) {
  KD_ASSERT(source_ && destination_);
  total_.store(total, std::memory_order_relaxed);
  ConvertDirectory(CStr(), CStr());
  // An exception skips this as well, so finished_ means the whole tree was walked, though single
  // files may have failed.
  if (!IsCancelled()) finished_.store(true, std::memory_order_release);
}

void KestrelDiskConverter::Cancel() {
  // Set before the wake, so a wait that wakes finds the flag up instead of going back to sleep.
  cancelled_.store(true, std::memory_order_release);
  WakeStoppableWaits();
  if (source_) source_->CancelOperation(-1);
}

bool KestrelDiskConverter::Pause(int milliseconds) {
  while (milliseconds > 0) {
    if (IsCancelled()) return false;
    // Short slices let a cancel end a long pause early, even when sleeper_ does the sleeping.
    const int step = std::min(milliseconds, kOnlinePollMs);
    if (sleeper_)
      sleeper_(step);
    else
      PauseUnlessStopped(step, [this] { return IsCancelled(); });
    milliseconds -= step;
  }
  return !IsCancelled();
}

bool KestrelDiskConverter::WaitUntilOnline() {
  KestrelOnlineCheck& online = online_ ? *online_ : KestrelOnlineCheck::Global();
  OnlineWait offline;
  offline.online = [&online](bool allowCached) { return online.IsOnline(allowCached); };
  offline.stopped = [this] { return IsCancelled(); };
  offline.pollMs = kOnlinePollMs;
  offline.probeFirst = true;
  offline.pause = [this](int milliseconds) { Pause(milliseconds); };
  return ::WaitUntilOnline(offline) != OnlineWaitEnd::kStopped;
}

void KestrelDiskConverter::ConvertDirectory(const CStr& sourcePath, const CStr& destinationPath) {
  std::unique_ptr<DirectoryList> listing;
  for (int retries = 0;; retries++) {
    try {
      listing = source_->GetDirectoryListing(sourcePath.c_str());
      break;
    } catch (KDException& e) {
      // A cancel while waiting also leaves here with the listing's exception, so Run can throw
      // after Cancel.
      if (retries >= kMaxRetries || !WaitUntilOnline()) KD_RETHROW(e);
    }
  }

  std::vector<CStr> leaves;
  for (DirectoryEntry* entry = listing->First(); entry; entry = DirectoryList::Next(entry))
    leaves.emplace_back(entry->LeafName());
  const std::vector<CStr> names = MapConvertedNames(leaves);

  size_t i = 0;
  for (DirectoryEntry* entry = listing->First(); entry && !IsCancelled(); entry = DirectoryList::Next(entry), i++) {
    const CStr destination = JoinDiskPath(destinationPath, names[i].c_str());
    if (names[i] != leaves[i]) {
      const KDException renamed = KD_EXCEPTION(xInvalidFilename, "Invalid UTF8 characters in filename");
      KD_REPORT(3, kReportWarning, renamed, "Renamed invalid filename: %s", destination);
    }
    if (entry->isDirectory) {
      CreateDirectory(*entry, destination);
      // Reads on from the entry's own source path but writes below the mapped name, so the
      // children of a renamed directory follow it.
      ConvertDirectory(CStr(entry->path), destination);
    } else {
      ImportFile(*entry, destination);
    }
  }
}

void KestrelDiskConverter::CreateDirectory(const DirectoryEntry& entry, const CStr& destinationPath) {
  for (int retries = 0;; retries++) {
    try {
      destination_->CreateDirectory(destinationPath.c_str(), 0);
      if (!entry.attributes.IsEmpty()) destination_->SetAttributes(destinationPath.c_str(), entry.attributes, 0);
      return;
    } catch (KDException& e) {
      if (retries >= kMaxRetries || !WaitUntilOnline()) KD_RETHROW(e);
    }
  }
}

void KestrelDiskConverter::ImportFile(const DirectoryEntry& entry, const CStr& destinationPath) {
  const CStr objectName = source_->GetObjectNameForPath(entry.path, 1);
  DirectoryEntry target(destinationPath.c_str(), false, entry.fileSize, entry.modifiedTime, entry.blockSize);
  target.attributes = entry.attributes;
  for (int retries = 0;;) {
    try {
      destination_->ImportFile(target, objectName.c_str(), source_->GetStorageRequest(), entry.path);
      break;
    } catch (KDException& e) {
      if (retries >= kMaxRetries) {
        KD_REPORT(3, kReportError, e, "Failed to import file: %s (%s)", entry.path, objectName);
        failed_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      if (!WaitUntilOnline()) KD_RETHROW(e);
      // Raised before the pause, so the waits grow: 1000 ms after the first failure, 2000 ms after
      // the second.
      retries++;
      // A missing source object is given up at once, without using the remaining retries.
      if (e.code == xHTTPBadResult && e.resultCode == 404) {
        KD_REPORT(3, kReportWarning, e, "Source file not found during conversion: %s", entry.path);
        failed_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      KD_REPORT(3, kReportWarning, e, "Retry import file: %s (%s)", entry.path, objectName);
      // A cancel during the pause leaves the file for a later run.
      if (!Pause(retries * 1000)) return;
    }
  }
  // Reached after success and after a counted failure alike, so processed_ includes the files in
  // failed_.
  processed_.fetch_add(1, std::memory_order_relaxed);
}
