// What the main window tells the desktop's notification service, without windows: a
// backup's outcome and the errors of the error list, each once. A history entry is told
// when it is new: a failure (anything short of a clean finish) always, a clean finish
// when its run started while this window watched. An error is told unless it belongs to
// a backup whose failure was told (its time lies within that run), at most one notice a
// minute (errors that came meanwhile are told together); while a backup runs, errors
// wait for its outcome. What was told (the newest entry's start time and run id, the
// newest error's time, the span of the last failed run) is kept in the monitor's
// settings, so neither the window that follows a service restart nor a monitor started
// again tells it a second time.
// Started backups, online and offline, and background work are quiet. User-interface
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/main/MainWindowStatus.h"

class ErrorListModel;
class GenericConfiguration;
struct BackupLog;

// The notice of a history entry: its title and a sentence, no codes.
Notification BackupOutcomeNotice(const BackupLog& entry);

class DesktopNotices {
 public:
  // An error is told at most this often (seconds of the window's clock).
  static constexpr int64_t kErrorInterval = 60;
  // How long errors wait for the history entry of a backup whose panel went (seconds).
  static constexpr int64_t kOutcomeWait = 60;

  // settings: where what was told is kept (null: only while this object lives);
  // remembered: called after it changed there (the owner saves the settings).
  DesktopNotices(GenericConfiguration* settings, std::function<void()> remembered);

  // What one tick of a usable link to a configured service shows.
  struct Snapshot {
    bool backupRunning = false;         // a backup's operation panel shows
    const BackupLog* newest = nullptr;  // the newest history entry; null: none
    bool loggingEnabled = true;         // the service keeps a history
    int64_t serverTime = 0;             // the service's clock
    int64_t now = 0;                    // the window's clock
  };
  struct Result {
    std::vector<Notification> notices;  // in order
    bool newFailure = false;            // a failed run not told before
  };
  Result Tick(const Snapshot& snapshot, const ErrorListModel* errors);

 private:
  void Remember();

  GenericConfiguration* settings_;
  std::function<void()> remembered_;
  std::pair<int64_t, int64_t> toldEntry_{0, 0};  // start time and run id
  int64_t toldError_ = 0;                        // the newest error handled
  int64_t watchedSince_ = -1;                    // service time of the first tick
  bool wasRunning_ = false;
  bool awaiting_ = false;   // a run seen running whose entry has not come
  int64_t endedAt_ = 0;     // window time its panel went (0: still running)
  int64_t failedFrom_ = 0;  // the span of the last failed run told
  int64_t failedTo_ = -1;
  int64_t lastErrorNotice_ = 0;
  bool errorTold_ = false;
};
