// Captures system-log messages while alive (installed in the constructor, the previous
// sink restored in the destructor). Any thread may write to it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/port/KestrelSyslog.h"

class RecordingSyslog : public SyslogSink {
 public:
  RecordingSyslog();
  ~RecordingSyslog() override;
  RecordingSyslog(const RecordingSyslog&) = delete;
  RecordingSyslog& operator=(const RecordingSyslog&) = delete;

  void Write(const char* message) override;
  std::vector<std::string> Messages() const;

 private:
  SyslogSink* previous_;
  mutable std::mutex lock_;
  std::vector<std::string> messages_;  // guarded by lock_
};
