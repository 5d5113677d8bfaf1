// KestrelDiskManagerEvents: how the disk manager tells its owner about changes. The
// service's session object queues each call as an event record for the monitor; the
// monitor's application object receives the replayed records. Every call runs on the
// sender's thread, so an implementation guards its own state.
#pragma once

#include "backup/engine/BackupJobEvents.h"
#include "foundation/base/CStr.h"
#include "foundation/port/KestrelLogSink.h"

class KestrelDiskManagerEvents : public BackupJobEvents, public KestrelLogSink {
 public:
  // The configuration was installed or changed: the receiver reads it again.
  virtual void OnConfigurationChanged() = 0;
  // A drive mapping was made: the volume server's skip prefix, its port, the local path
  // and whether the mapping goes to this computer.
  virtual void OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) = 0;
  // The mapping at localPath was removed.
  virtual void OnUnmapDrive(const CStr& localPath) = 0;
  // A sync step on path: fse the file's sync event, fso the sync operation.
  virtual void OnFileSync(const CStr& path, int fse, int fso) = 0;
  // The sync state of the folder at path changed: its icon is drawn again.
  virtual void OnRefreshSyncFolderIcon(const CStr& path) = 0;
  // The local file at path goes to the user's trash, or is deleted where there is none.
  virtual void OnMoveToTrashOrDelete(const CStr& path) = 0;
  // Asks the receiver to show a configuration window; sc 0 is the configure dialog.
  virtual void OnShowConfiguration(int sc) = 0;

 protected:
  ~KestrelDiskManagerEvents() override = default;
};
