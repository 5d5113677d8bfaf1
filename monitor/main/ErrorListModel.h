// The entries of the main window's error list without the list box: newest first, a
// repeated report (same positive exception id) replacing its older copy, reports alike
// (another id, the same texts) shown once with their count, the link's own
// failures (110, 112) dropped, records past the size limits (SnapshotLimits) refused with
// a logged error and the oldest entries dropped past the count limit, and the text
// reports for the clipboard. What reaches the desktop is DesktopNotices' to decide.
// Threads: any thread may add and clear (the program-wide log reports from any thread);
// every access holds lock_. The changed callback runs on the adding thread, outside lock_
// (under handlerLock_); the list box turns it into a queued event.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"

struct ErrorEntry {
  int severity = 0;  // 0 information, 1 warning, 2 error
  KDException exception;
  std::string description;  // UTF-8
  int count = 1;            // reports alike (same severity, description, code and message) it stands for
};

// The list's line of an entry: the description, and "(3 times)" for reports alike.
std::string ErrorEntryLine(const ErrorEntry& entry);

class ErrorListModel {
 public:
  ErrorListModel() = default;

  // The service's or the monitor's report.
  void AddMessage(int severity, const KDException& exception, const std::string& description);
  void AddEntry(ErrorEntry entry);
  // Removes the first entry with that exception id; false when there was none.
  bool ClearException(int exceptionID);
  void ClearAll();

  int Count() const;
  // A copy of the entry at row (0 = newest); false past the end.
  bool EntryAt(int row, ErrorEntry& out) const;
  // The errors (severity 2) reported after that time, newest first.
  std::vector<ErrorEntry> ErrorsSince(int64_t time) const;
  // FormatExceptionReport and "\n" for the row's entry, or for every entry newest first
  // when row is -1.
  std::string CopyText(int row) const;

  // Replacing the handler waits for a call of the old one that is under way.
  void SetChangedHandler(std::function<void()> changed);

 private:
  void Changed() const;

  mutable std::mutex handlerLock_;
  std::function<void()> changed_;  // guarded by handlerLock_
  mutable std::mutex lock_;
  std::deque<ErrorEntry> entries_;  // guarded by lock_, newest first
};
