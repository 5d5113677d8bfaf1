#include "tests/support/RecordingActivityLog.h"

#include <algorithm>

namespace {

std::string Text(const char* s) { return s ? s : ""; }

}  // namespace

void RecordingActivityLog::LogOperation(int64_t runID, int opType, const char* bucket, const char* path, int64_t size,
                                        int64_t bytes, int64_t startTime, int duration, const char* result,
                                        const char* details) {
  Line line{runID, opType, Text(bucket), Text(path), size, bytes, startTime, duration, Text(result), Text(details)};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (off_) return;
    if (runID != 0 && std::find(openRuns_.begin(), openRuns_.end(), runID) == openRuns_.end()) return;
    lines_.push_back(line);
  }
  if (onLine) onLine(line);
}

int64_t RecordingActivityLog::OpenBackupLog() {
  std::lock_guard<std::mutex> guard(lock_);
  if (off_) return -1;
  openRuns_.push_back(++lastRun_);
  return lastRun_;
}

void RecordingActivityLog::SetNextRunID(int64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  lastRun_ = id - 1;
}

void RecordingActivityLog::CloseBackupLog(int64_t runID, int64_t, int, const char* bucket, int totalFileCount,
                                          int64_t totalBackupSize, int backupFileCount, int64_t backupFileSize,
                                          int errorCount, const char* result, const char* jobName) {
  std::lock_guard<std::mutex> guard(lock_);
  if (off_) return;
  openRuns_.erase(std::remove(openRuns_.begin(), openRuns_.end(), runID), openRuns_.end());
  summaries_.push_back({runID, Text(bucket), totalFileCount, totalBackupSize, backupFileCount, backupFileSize,
                        errorCount, Text(result), Text(jobName)});
}

void RecordingActivityLog::SetLoggingOff(bool off) {
  std::lock_guard<std::mutex> guard(lock_);
  off_ = off;
}

std::vector<RecordingActivityLog::Line> RecordingActivityLog::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

std::vector<RecordingActivityLog::Summary> RecordingActivityLog::Summaries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return summaries_;
}

std::vector<RecordingActivityLog::Line> RecordingActivityLog::LinesOfType(int opType) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Line> lines;
  for (const Line& line : lines_)
    if (line.opType == opType) lines.push_back(line);
  return lines;
}

void RecordingActivityLog::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
  summaries_.clear();
}
