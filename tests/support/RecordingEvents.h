// An events sink that records what the debug log forwards, from any thread; read its
// records from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/port/KestrelLogSink.h"

class RecordingEvents : public KestrelLogSink {
 public:
  struct Report {
    int type;
    int code;
    std::string message;
    int activityId;       // the exception's exceptionActivityID
    std::string details;  // the exception's own message (errorDetails)
  };

  void OnDebugPrint(const CStr& line) override;
  void OnException(int type, const KDException& e, const CStr& message) override;
  void OnClearException(int activityId) override;

  std::vector<std::string> Lines() const;
  std::vector<Report> Reports() const;
  std::vector<int> Cleared() const;
  // Forgets everything recorded so far.
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;  // guarded by lock_
  std::vector<Report> reports_;     // guarded by lock_
  std::vector<int> cleared_;        // guarded by lock_
};
