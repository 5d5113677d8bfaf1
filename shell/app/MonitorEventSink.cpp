/*
 * Turns the service's events into actions on this desktop: mounting and unmounting volumes,
 * trashing files, and passing configuration, errors and file lists to the main window. The window,
 * the manager and the road are asked for through Context at each event, so an event that finds no
 * window or manager is dropped or cleaned up here. Mounted volumes are kept in two parallel
 * vectors that OnMapDrive fills and OnUnmapDrive empties. Log text takes a separate way: it
 * gathers in one buffer under a lock until TakePendingDebugText fetches it.
 */
#include "shell/app/MonitorEventSink.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "config/BackupDirectoryConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "link/manager/KDManagerProxy.h"
#include "shell/app/IMonitorMainWindow.h"
#include "shell/volumes/KDVolumeMounter.h"

namespace {

// Gives the time in the locale's own form, such as "14:05:09: " in the C locale. It uses
// localtime_r because log lines may come from several threads, and localtime would share one
// static result between them.
CStr TimeOfDayPrefix() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%X: ", &local);
  return CStr(text);
}

// The resolved path, or "" when it cannot be resolved.
CStr Resolved(const char* path) {
  char buffer[PATH_MAX];
  // realpath fails for a path that does not exist, so a missing file gives "" and InsideSyncFolder
  // then treats it as outside.
  if (!path || !*path || !realpath(path, buffer)) return CStr();
  return CStr(buffer);
}

// True when child lies below folder (both resolved).
bool IsBelow(const CStr& child, const CStr& folder) {
  // The folder itself is not below itself, so equal lengths answer false. An empty folder must be
  // turned away here, since back() below needs at least one character.
  if (folder.IsEmpty() || child.Length() <= folder.Length()) return false;
  if (std::string_view(child.c_str(), folder.Length()) != folder.View()) return false;
  // The prefix must end at a path separator. With folder "/a/sync", the child "/a/sync/f" has '/'
  // at index 7 and is below it, while "/a/sync2/f" has '2' there and is not. A folder that ends in
  // '/', such as the root, needs no further separator.
  return folder.View().back() == '/' || child.c_str()[folder.Length()] == '/';
}

}  // namespace

MonitorEventSink::MonitorEventSink(Context context)
    : context_(std::move(context)),
      mounter_([this](const char* urlPath, int port, const char* name, bool useLocalhost, CStr& mountPath,
                      std::string& why, std::string& details) {
        // The password file is the admin group's; an administrator by the install token
        // has the credentials from the service.
        WebDAVCredentials credentials = ReadVolumeCredentials();
        // The service is asked only when the password file gave nothing. If it gives nothing
        // either, the mount is still tried with empty credentials, and its status tells the
        // outcome.
        CStr user, password;
        if (credentials.Empty() && context_.volumeCredentials && context_.volumeCredentials(user, password))
          credentials = WebDAVCredentials{user.c_str(), password.c_str()};
        return MountWebDAVVolume(urlPath, port, name, useLocalhost, mountPath, credentials, &why, &details);
      }),
      unmounter_(&UnmountVolume),
      trasher_(&MoveToTrash) {}

// Both are replaced together because the unmounter is later given the mount paths that the mounter
// returned.
void MonitorEventSink::SetMounter(Mounter mounter, Unmounter unmounter) {
  mounter_ = std::move(mounter);
  unmounter_ = std::move(unmounter);
}

// Copying and clearing happen under one lock, so a line added by another thread lands either in
// this text or in the next one, not in both and not in neither.
CStr MonitorEventSink::TakePendingDebugText() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  CStr text = pendingDebugText_;
  pendingDebugText_.Clear();
  return text;
}

// Folds "\r\n" to "\n" and keeps a lone '\r'. The time prefix is put once before each call's text,
// not before each line, and no line end is added: the caller's text must bring its own. The
// folding works on a local copy, so the lock is held only for the shared buffer.
void MonitorEventSink::AppendDebugText(const CStr& text) {
  CStr folded;
  const std::string_view view = text.View();
  for (size_t i = 0; i < view.size(); i++) {
    if (view[i] == '\r' && i + 1 < view.size() && view[i + 1] == '\n') continue;
    folded.Append(&view[i], 1);
  }
  std::lock_guard<std::mutex> guard(pendingLock_);
  pendingDebugText_.Append(TimeOfDayPrefix());
  pendingDebugText_.Append(folded);
  // Nobody may be taking it: the oldest lines make room.
  const unsigned length = pendingDebugText_.Length();
  if (length > kMaxPendingDebugText) {
    const std::string_view pending = pendingDebugText_.View();
    // The cut goes to the first line end at or after the excess, so that whole lines leave. With
    // 100 characters too many and the next '\n' at index 130, 131 characters go. If no line end
    // follows, the whole text goes.
    size_t cut = pending.find('\n', length - kMaxPendingDebugText);
    cut = cut == std::string_view::npos ? length : cut + 1;
    pendingDebugText_.Delete(0, unsigned(cut));
  }
}

void MonitorEventSink::OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                        int backupJobID, int notifyParam) {
  if (IMonitorMainWindow* window = context_.mainWindow()) {
    window->OnBackupFileList(searchData, deletedFiles, bucketID, backupJobID, notifyParam);
    return;
  }
  // The two objects belong to the receiver of the event. Without a window to take them over, they
  // must be freed here.
  delete searchData;
  delete deletedFiles;
}

void MonitorEventSink::OnConfigurationChanged() {
  // The shared pointer keeps the manager alive during the call, even if the application lets go of
  // it meanwhile.
  const std::shared_ptr<KDManagerProxy> manager = context_.manager();
  if (!manager) return;
  std::unique_ptr<GlobalConfig> config;
  try {
    config = manager->GetActiveConfiguration();
  } catch (const KDException&) {
    // When the configuration cannot be fetched, the window keeps the one it has.
    return;
  }
  KD_ASSERT_TEXT(config != nullptr, "newGlobalConfig != NULL");
  if (IMonitorMainWindow* window = context_.mainWindow()) window->UpdateConfig(std::move(config));
}

void MonitorEventSink::OnDebugPrint(const CStr& line) { AppendDebugText(line); }

void MonitorEventSink::OnException(int type, const KDException& e, const CStr& message) {
  // Any thread: the error list is reached on the user-interface thread.
  context_.post([this, type, copy = KDException(e), message] {
    if (IMonitorMainWindow* window = context_.mainWindow()) window->AddException(type, copy, message);
  });
  AppendDebugText(FormatExceptionReport(type, &e, message.c_str()));
}

void MonitorEventSink::OnClearException(int activityId) {
  if (IMonitorMainWindow* window = context_.mainWindow()) window->ClearException(activityId);
}

void MonitorEventSink::OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) {
  if (!context_.localRoad()) {
    KD_LOG(2, "Ignoring a drive mapping asked over the relay: %s\n", localPath.c_str());
    return;
  }
  CStr mountPath;
  std::string why;
  std::string details;
  const int result =
      mounter_(skipPrefix.c_str(), port, localPath.c_str(), localhostDriveMapping, mountPath, why, details);
  const std::string drive(localPath.View());
  if (result == 0) {
    // Both vectors grow together, and only after a successful mount: OnUnmapDrive uses the index
    // found in one to read the other.
    mappedDrives_.push_back(localPath);
    mountedVolumePaths_.push_back(mountPath);
    // The drive mounts now: an earlier refusal's row goes.
    if (const auto row = failedMountRows_.find(drive); row != failedMountRows_.end()) {
      const int id = row->second;
      failedMountRows_.erase(row);
      context_.post([this, id] {
        if (IMonitorMainWindow* window = context_.mainWindow()) window->ClearException(id);
      });
    }
  } else {
    KD_LOG(2, "Failed to mount volume with local path %s: %d\n", localPath.c_str(), result);
    // The user asked for the drive: the refusal and its reason go into the error list,
    // one row per drive; what the mounting tool said only under its details.
    if (why.empty()) why = SystemErrorText(result).c_str();
    // The text goes in as an argument to "%s", so a percent sign in it is not read as a format.
    KDException failure = KD_EXCEPTION(xFailed, "%s", why.c_str());
    if (!details.empty()) {
      const KDException said = KD_EXCEPTION(xFailed, "%s", details.c_str());
      failure.SetInner(&said);
    }
    // A drive that failed before keeps its id: if its first failure got 41, emplace finds that
    // entry on the second, added is false and 41 is used again. A later successful mount clears
    // row 41 and forgets it.
    auto [row, added] = failedMountRows_.emplace(drive, 0);
    if (added) row->second = int(NewUniqueId());
    failure.exceptionActivityID = row->second;
    const CStr message = CStr::Format("Unable to mount the network drive %s", localPath.c_str());
    context_.post([this, failure, message] {
      if (IMonitorMainWindow* window = context_.mainWindow()) window->AddException(kReportError, failure, message);
    });
  }
  KD_ASSERT_TEXT(mappedDrives_.size() == mountedVolumePaths_.size(),
                 "mappedDrives.Count() == mountedVolumePaths.Count()");
}

void MonitorEventSink::OnUnmapDrive(const CStr& localPath) {
  KD_ASSERT_TEXT(mappedDrives_.size() == mountedVolumePaths_.size(),
                 "mappedDrives.Count() == mountedVolumePaths.Count()");
  size_t i = 0;
  while (i < mappedDrives_.size() && mappedDrives_[i].View() != localPath.View()) i++;
  if (i == mappedDrives_.size()) {
    KD_LOG(3, "OnUnmapDrive couldn't find %s in mappedDrives.\n", localPath.c_str());
    return;
  }
  // The mount path is read before the entries are erased. They go even when unmounting fails, and
  // UnmapAll relies on that: each of its rounds removes an entry, so its loop ends.
  const bool unmounted = unmounter_(mountedVolumePaths_[i].c_str());
  mappedDrives_.erase(mappedDrives_.begin() + long(i));
  mountedVolumePaths_.erase(mountedVolumePaths_.begin() + long(i));
  if (!unmounted) KD_LOG(3, "OnUnmapDrive failed to unmount drive.\n");
}

void MonitorEventSink::UnmapAll() {
  while (!mappedDrives_.empty()) OnUnmapDrive(CStr(mappedDrives_.front()));
}

void MonitorEventSink::OnFileSync(const CStr&, int, int) {}

void MonitorEventSink::OnRefreshSyncFolderIcon(const CStr&) {}

bool MonitorEventSink::InsideSyncFolder(const CStr& path) {
  const std::shared_ptr<KDManagerProxy> manager = context_.manager();
  if (!manager) return false;
  // Links and ".." are resolved before comparing: "/a/sync/../doc" becomes "/a/doc" and so is not
  // inside "/a/sync".
  const CStr target = Resolved(path.c_str());
  if (target.IsEmpty()) return false;
  const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  if (!config) return false;
  for (const BucketConfig* bucket : config->buckets)
    for (const BackupDirectoryConfig* folder : bucket->syncConfig)
      if (IsBelow(target, Resolved(folder->directoryName.value.c_str()))) return true;
  return false;
}

// The road is checked first, then the place of the file, and only then is anything touched. The
// Trash is tried before the file is deleted for good; if both fail, only a log line tells of it.
void MonitorEventSink::OnMoveToTrashOrDelete(const CStr& path) {
  if (!context_.localRoad()) {
    KD_LOG(2, "Ignoring a request to delete %s over the relay\n", path.c_str());
    return;
  }
  if (!InsideSyncFolder(path)) {
    KD_LOG(2, "Ignoring a request to delete %s: not inside a sync folder of this computer\n", path.c_str());
    return;
  }
  if (trasher_(path.c_str()) == 0) return;
  if (DestroyFile(path.c_str()) != 0)
    KD_LOG(3, "Sync: Could not delete file \"%s\". It may be open in another program.\n", path.c_str());
}

void MonitorEventSink::OnShowConfiguration(int sc) {
  IMonitorMainWindow* window = context_.mainWindow();
  if (!window) return;
  // Only 0 is supported. The window is checked first, so without one other values are ignored and
  // do not throw.
  if (sc != 0) KD_THROW(xNotImplemented);
  window->ShowConfiguration();
}
