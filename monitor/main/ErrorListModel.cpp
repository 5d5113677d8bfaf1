/*
 * Keeps the error list under one lock and tells a handler when an entry is added or a single one
 * removed. AddMessage filters and checks sizes before passing a report to AddEntry, which puts it
 * in front, merges it with an older copy and trims the list from the old end. Readers get copies,
 * so nothing they hold depends on the lock afterwards.
 */
#include "monitor/main/ErrorListModel.h"

#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "link/status/SnapshotLimits.h"

std::string ErrorEntryLine(const ErrorEntry& entry) {
  // A count of 1 adds no suffix.
  if (entry.count <= 1) return entry.description;
  return entry.description + " (" + std::to_string(entry.count) + " times)";
}

void ErrorListModel::AddMessage(int severity, const KDException& exception, const std::string& description) {
  // The link's own failures are not the user's business.
  if (exception.code == xBadObjectHandle || exception.code == xMethodCallBeforeHello) return;
  const SnapshotLimits limits = SnapshotLimits::Current();
  try {
    CheckText(limits, "bytes in an error's description", CStr(std::string_view(description)));
    // The messages of the whole chain of inner exceptions are checked, and one that is too long
    // refuses the report altogether.
    for (const KDException* e = &exception; e; e = e->Inner())
      CheckText(limits, "bytes in an error's message", e->errorDetails);
  } catch (const KDException&) {
    return;  // logged by the check
  }
  AddEntry(ErrorEntry{severity, exception, description});
}

// Entries added directly skip the link-failure filter and the size checks of AddMessage.
void ErrorListModel::AddEntry(ErrorEntry entry) {
  const int maxEntries = SnapshotLimits::Current().maxErrorEntries;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The id is read before the entry is moved away.
    const int id = entry.exception.exceptionActivityID;
    entries_.push_front(std::move(entry));
    // A repeated id, or the same report again (the service sends its kept errors to each
    // monitor that greets it), replaces the older copy.
    const ErrorEntry& added = entries_.front();
    const auto same = [&](const ErrorEntry& other) {
      // A positive id decides alone. Without one, time, code, texts and severity must all agree,
      // and a time of 0 matches nothing.
      if (id > 0) return other.exception.exceptionActivityID == id;
      const KDException& a = added.exception;
      const KDException& b = other.exception;
      return a.exceptionTime != 0 && a.exceptionTime == b.exceptionTime && a.code == b.code &&
             a.errorDetails == b.errorDetails && added.severity == other.severity &&
             added.description == other.description;
    };
    // Unlike the test above, this one ignores id and time, so the same trouble reported at
    // different moments counts as alike.
    const auto alike = [&](const ErrorEntry& other) {
      const KDException& a = added.exception;
      const KDException& b = other.exception;
      return a.code == b.code && a.errorDetails == b.errorDetails && a.serverCode == b.serverCode &&
             added.severity == other.severity && added.description == other.description;
    };
    // The search starts behind the new entry and stops at the first match. Leaving at once
    // matters, because erasing from a deque can invalidate both the iterator and the reference the
    // two tests use.
    for (auto it = entries_.begin() + 1; it != entries_.end(); ++it) {
      if (same(*it)) {
        entries_.erase(it);
        break;
      }
      if (alike(*it)) {
        // The new entry takes over the older count: 1 plus an older 2 gives "(3 times)". A report
        // matched by the test before this one replaces its copy without adding to the count.
        entries_.front().count += it->count;
        entries_.erase(it);
        break;
      }
    }
    while (int(entries_.size()) > maxEntries) entries_.pop_back();
  }
  // Called after lock_ is released, so the handler may read the list without deadlock.
  Changed();
}

bool ErrorListModel::ClearException(int exceptionID) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.begin();
    while (it != entries_.end() && it->exception.exceptionActivityID != exceptionID) ++it;
    if (it == entries_.end()) return false;
    entries_.erase(it);
  }
  Changed();
  return true;
}

void ErrorListModel::ClearAll() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

int ErrorListModel::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return int(entries_.size());
}

bool ErrorListModel::EntryAt(int row, ErrorEntry& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (row < 0 || row >= int(entries_.size())) return false;
  out = entries_[row];
  return true;
}

std::vector<ErrorEntry> ErrorListModel::ErrorsSince(int64_t time) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The time must be strictly later, so passing the newest handled time does not return that error
  // again.
  std::vector<ErrorEntry> errors;
  for (const ErrorEntry& e : entries_)
    if (e.severity >= 2 && e.exception.exceptionTime > time) errors.push_back(e);
  return errors;
}

std::string ErrorListModel::CopyText(int row) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string text;
  for (int i = 0; i < int(entries_.size()); i++) {
    // A row outside the list matches nothing and gives an empty text.
    if (row != -1 && i != row) continue;
    const ErrorEntry& e = entries_[i];
    text += FormatExceptionReport(e.severity, &e.exception, e.description.c_str()).c_str();
    text += "\n";
  }
  return text;
}

void ErrorListModel::SetChangedHandler(std::function<void()> changed) {
  std::lock_guard<std::mutex> guard(handlerLock_);
  changed_ = std::move(changed);
}

void ErrorListModel::Changed() const {
  std::lock_guard<std::mutex> guard(handlerLock_);
  // Runs with handlerLock_ held, so a handler must not call SetChangedHandler itself.
  if (changed_) changed_();
}
