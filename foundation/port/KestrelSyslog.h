// The system log. Any thread may write; messages never interleave.
#pragma once

// Receives system-log messages in place of syslog(3) (tests install one).
class SyslogSink {
 public:
  virtual ~SyslogSink() = default;
  virtual void Write(const char* message) = 0;
};

// Writes the message as "%s" under the identity "kestreldiskservermanagement", facility
// user, priority notice; the log is opened and closed around each message. Failures are
// not reported.
void WriteSyslog(const char* message);

// Sends every later message to the sink instead (null restores syslog); answers the
// previous sink. The sink must stay alive until it is replaced.
SyslogSink* SetSyslogSink(SyslogSink* sink);
