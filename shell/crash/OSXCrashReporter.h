// Sends the crash logs of this program (KDCrashHandler.h) to the maker's web service:
// a thread that, once per start, finds the logs that appeared since the last completed
// scan ("KDLastCrashReportCheck" in the user defaults), reads a few facts out of each,
// zips it and posts it with those facts as a multipart form over HTTPS; a log that was
// sent is renamed "*.reported.crash". The owner (user-interface thread) constructs,
// sets the values and starts; the scan runs on the reporter's thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/AsyncThread.h"

// Form fields of one report, in the order they are sent.
using CrashReportFields = std::vector<std::pair<std::string, std::string>>;

// "0" switches the upload of crash reports off; "1" (the default) uploads. The monitor
// reads it from the service's settings file where it may read that file.
extern KestrelSetting crashReportsSetting;

class OSXCrashReporter : public AsyncThread {
 public:
  OSXCrashReporter();
  ~OSXCrashReporter() override;

  // Take the lock only to store the value; a running scan works on its own copies.
  void SetEmail(const char* email);
  void SetProxyURL(const char* proxy);
  void SetStartDelay(int seconds);

  // One scan: every unsent log newer than the last completed scan; a failure ends the
  // scan, keeps that log's name and the last-scan date, and is logged.
  static void ScanAndSubmitCrashReports(const CStr& proxyURL, const CStr& email);
  // The form fields of a log; false when it cannot be read.
  static bool ParseCrashLog(const char* path, const CStr& email, CrashReportFields& fields);
  // Zips and posts one log; throws KDException on failure. The temporary zip is gone
  // afterwards in every case.
  static void SubmitCrashReport(const char* path, const CrashReportFields& fields, const CStr& proxyURL);
  // The body's head: the fields and the start of the file part.
  static std::string CrashReportHead(const CrashReportFields& fields);

  // Seconds since 1970 as the scan sees them (tests move it).
  static void SetClockForTests(std::function<int64_t()> now);

 protected:
  void Run() override;

 private:
  std::mutex lock_;
  CStr proxyURL_;       // guarded by lock_
  CStr email_;          // guarded by lock_
  int startDelay_ = 0;  // guarded by lock_
};

constexpr char kLastCrashReportCheckKey[] = "KDLastCrashReportCheck";
// The closing boundary's length: "\r\n--MULTI-PART-FORM-DATA-BOUNDARY--\r\n".
constexpr int kCrashReportClosingLength = 37;
