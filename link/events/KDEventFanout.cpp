/*
 * Passes each notification on to a list of receivers while other threads may change that list. A
 * notification takes a Use, which under lock_ counts it in running_ by the current epoch and holds
 * the list as it stands; the calls then run without the lock. Change installs a new list under the
 * next epoch and waits until no notification of an older epoch is left. The backup file list has
 * its own loop because its two records change owner.
 */
#include "link/events/KDEventFanout.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

// A copy through the records' own XML form.
template <class T, class Write, class Read>
std::unique_ptr<T> CopyThroughXML(const T& original, std::unique_ptr<T> copy, Write write, Read read) {
  // The caller builds the empty copy, since DeletedFileList needs its two ids at construction.
  // Text that does not parse, or has no root, throws, and copy is then freed.
  CStr text;
  (original.*write)(text);
  KXMLDocument document;
  document.SetTextForm(XMLTextForm::kSystem);
  if (!document.Parse(text.c_str(), false) || !document.Root())
    KD_THROW(xXMLParseFailed, "%s", document.GetErrorString());
  ((*copy).*read)(*document.Root());
  return copy;
}

}  // namespace

class KDEventFanout::Use {
 public:
  explicit Use(KDEventFanout& fanout) : fanout_(fanout) {
    // Epoch and list are taken under one lock: a change between the two would count this
    // notification under an epoch that does not match its list, and Change would wait for the
    // wrong calls.
    std::lock_guard<std::mutex> guard(fanout_.lock_);
    epoch_ = fanout_.epoch_;
    fanout_.running_[epoch_]++;
    receivers_ = fanout_.receivers_;
  }
  ~Use() {
    std::lock_guard<std::mutex> guard(fanout_.lock_);
    auto it = fanout_.running_.find(epoch_);
    // The last one out removes the entry, because Change looks at the smallest key present, not at
    // the counts.
    if (--it->second == 0) {
      fanout_.running_.erase(it);
      fanout_.finished_.notify_all();
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  const KDEventFanout::Receivers& List() const { return *receivers_; }

 private:
  KDEventFanout& fanout_;
  uint64_t epoch_ = 0;
  std::shared_ptr<const KDEventFanout::Receivers> receivers_;
};

template <class F>
void KDEventFanout::Change(const F& change) {
  // With epoch_ 4 and two notifications running, running_ holds 4: 2. The change installs its
  // list, sets epoch_ to 5 and waits; a notification starting now counts under 5. When both older
  // ones end, key 4 goes, the first key left is above 4 and the wait ends.
  std::unique_lock<std::mutex> guard(lock_);
  // Copied, not edited, as running notifications walk the old vector without the lock.
  Receivers now = *receivers_;
  if (!change(now)) return;
  receivers_ = std::make_shared<const Receivers>(std::move(now));
  const uint64_t old = epoch_++;
  waitingChanges_++;
  finished_.wait(guard, [&] { return running_.empty() || running_.begin()->first > old; });
  waitingChanges_--;
}

void KDEventFanout::AddReceiver(KestrelDiskManagerEvents* receiver) {
  Change([&](Receivers& now) {
    if (!receiver || std::find(now.begin(), now.end(), receiver) != now.end()) return false;
    now.push_back(receiver);
    return true;
  });
}

void KDEventFanout::RemoveReceiver(KestrelDiskManagerEvents* receiver) {
  Change([&](Receivers& now) {
    const auto end = std::remove(now.begin(), now.end(), receiver);
    if (end == now.end()) return false;
    now.erase(end, now.end());
    return true;
  });
}

size_t KDEventFanout::ReceiverCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return receivers_->size();
}

int KDEventFanout::WaitingChanges() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waitingChanges_;
}

template <class F>
void KDEventFanout::ForEach(const F& f) {
  const Use use(*this);
  for (KestrelDiskManagerEvents* r : use.List()) f(*r);
}

void KDEventFanout::OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                     int backupJobID, int notifyParam) {
  // Owned from the start, so both are freed on return when there is no receiver to take them.
  std::unique_ptr<BackupThreadSearchData> search(searchData);
  std::unique_ptr<DeletedFileList> deleted(deletedFiles);
  const Use use(*this);
  const Receivers& receivers = use.List();
  for (size_t i = 0; i < receivers.size(); i++) {
    std::unique_ptr<BackupThreadSearchData> s;
    std::unique_ptr<DeletedFileList> d;
    // The originals go last because the copies are made from them: of three receivers, 0 and 1 get
    // copies and 2 gets the originals.
    if (i + 1 == receivers.size()) {
      s = std::move(search);
      d = std::move(deleted);
    } else {
      // A notification never fails its sender: a copy that cannot be made is left out.
      try {
        if (search)
          s = CopyThroughXML(*search, std::make_unique<BackupThreadSearchData>(), &BackupThreadSearchData::WriteXML,
                             &BackupThreadSearchData::ReadXML);
        // When only this copy throws, the receiver still gets s, with d null.
        if (deleted)
          d = CopyThroughXML(*deleted, std::make_unique<DeletedFileList>(deleted->bucketID, deleted->backupJobID),
                             &DeletedFileList::ToXML, &DeletedFileList::Load);
      } catch (const KDException& e) {
        KD_REPORT(2, kReportError, e, "Error");
      }
    }
    receivers[i]->OnBackupFileList(s.release(), d.release(), bucketID, backupJobID, notifyParam);
  }
}

void KDEventFanout::OnDebugPrint(const CStr& line) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnDebugPrint(line); });
}

void KDEventFanout::OnException(int type, const KDException& e, const CStr& message) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnException(type, e, message); });
}

void KDEventFanout::OnClearException(int activityId) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnClearException(activityId); });
}

void KDEventFanout::OnConfigurationChanged() {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnConfigurationChanged(); });
}

void KDEventFanout::OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnMapDrive(skipPrefix, port, localPath, localhostDriveMapping); });
}

void KDEventFanout::OnUnmapDrive(const CStr& localPath) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnUnmapDrive(localPath); });
}

void KDEventFanout::OnFileSync(const CStr& path, int fse, int fso) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnFileSync(path, fse, fso); });
}

void KDEventFanout::OnRefreshSyncFolderIcon(const CStr& path) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnRefreshSyncFolderIcon(path); });
}

void KDEventFanout::OnMoveToTrashOrDelete(const CStr& path) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnMoveToTrashOrDelete(path); });
}

void KDEventFanout::OnShowConfiguration(int sc) {
  ForEach([&](KestrelDiskManagerEvents& r) { r.OnShowConfiguration(sc); });
}
