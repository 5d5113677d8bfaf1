#include "tests/support/RecordingEvents.h"

void RecordingEvents::OnDebugPrint(const CStr& line) {
  std::lock_guard<std::mutex> lock(lock_);
  lines_.emplace_back(line.View());
}

void RecordingEvents::OnException(int type, const KDException& e, const CStr& message) {
  std::lock_guard<std::mutex> lock(lock_);
  reports_.push_back(
      {type, e.code, std::string(message.View()), e.exceptionActivityID, std::string(e.errorDetails.View())});
}

void RecordingEvents::OnClearException(int activityId) {
  std::lock_guard<std::mutex> lock(lock_);
  cleared_.push_back(activityId);
}

std::vector<std::string> RecordingEvents::Lines() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lines_;
}

std::vector<RecordingEvents::Report> RecordingEvents::Reports() const {
  std::lock_guard<std::mutex> lock(lock_);
  return reports_;
}

std::vector<int> RecordingEvents::Cleared() const {
  std::lock_guard<std::mutex> lock(lock_);
  return cleared_;
}

void RecordingEvents::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  lines_.clear();
  reports_.clear();
  cleared_.clear();
}
