// A double of the main window's side of the application that records what it is told.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "shell/app/IMonitorMainWindow.h"

// Takes the main window's place without drawing anything: calls are counted or their arguments
// kept in public fields for the test to read. Single values hold the latest call, while the lists
// keep every call in order. A test holds lock while it reads the exception lists, because
// AddException fills them under it.
class RecordingMainWindow : public IMonitorMainWindow {
 public:
  wxWindow* Window() override { return nullptr; }
  // Writes lastLink just as ConnectionStateChanged does, so only the counters tell which of the
  // two was called.
  void Refresh(KDManagerMonitorData&, const MonitorLinkState& link) override {
    refreshes++;
    lastLink = link;
  }
  void ConnectionStateChanged(const MonitorLinkState& link) override {
    stateChanges++;
    lastLink = link;
  }
  // Takes ownership and destroys the configuration kept before, so a pointer into lastConfig is
  // good only until the next call.
  void UpdateConfig(std::unique_ptr<GlobalConfig> configuration) override {
    configs++;
    lastConfig = std::move(configuration);
  }
  void AddException(int type, const KDException& e, const CStr& text) override {
    std::lock_guard<std::mutex> guard(lock);
    // All three lists grow under one lock, so the same index describes the same report in each.
    exceptions.push_back(std::to_string(type) + " " + std::string(text.View()));
    exceptionDetails.emplace_back(e.errorDetails.View());
    exceptionObjects.push_back(e);
  }
  void ClearException(int reportKey) override { cleared.push_back(reportKey); }
  void OnBackupFileList(BackupThreadSearchData*, DeletedFileList*, int, int, int) override {}
  void ShowConfiguration() override { configurationShown++; }
  void SetExitDelay(int64_t seconds) override { exitDelay = seconds; }
  void SetPendingRestore(int bucketID) override { pendingRestore = bucketID; }
  void ShowAsObserver(const CStr& notice) override { observerNotice = notice.c_str(); }
  bool CanClose(bool force) override {
    closeAsked.push_back(force);
    return mayClose;
  }

  int refreshes = 0;
  int stateChanges = 0;
  int configs = 0;
  int configurationShown = 0;
  int pendingRestore = 0;
  // Stays -1 until SetExitDelay is called, which keeps a delay of 0 distinct from none.
  int64_t exitDelay = -1;
  bool mayClose = true;
  std::string observerNotice;  // "" until the window is an observer's
  std::vector<bool> closeAsked;
  MonitorLinkState lastLink;
  std::unique_ptr<GlobalConfig> lastConfig;
  std::mutex lock;
  std::vector<std::string> exceptions;        // guarded by lock
  std::vector<std::string> exceptionDetails;  // their messages, guarded by lock
  std::vector<KDException> exceptionObjects;  // the reports themselves, guarded by lock
  std::vector<int> cleared;
};
