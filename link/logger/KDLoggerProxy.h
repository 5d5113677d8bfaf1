// KDLoggerProxy: the monitor's reader of the service's activity logs. It asks the
// service for a read-only logger ("logger.Create") and sends one "logger." call per
// operation through the process-wide transport; lists travel as documents
// (service/logs/LogDocuments.h, docs/logger-link.md). Any thread may call it; calls do
// not share state beyond the handle, which never changes.
#pragma once

#include <cstdint>
#include <memory>

#include "service/logs/IKDLogger.h"

class KXRMethodCall;
class KXRMethodResponse;

class KDLoggerProxy final : public IKDLogger {
 public:
  static constexpr int kCallTimeoutSeconds = 60;

  // A proxy for a new logger of the service. A fault is passed on with this place
  // appended; a transport error as it is.
  static std::unique_ptr<KDLoggerProxy> Create();
  // Sends "logger.Delete"; a failure is logged (level 2) and otherwise ignored.
  ~KDLoggerProxy();
  KDLoggerProxy(const KDLoggerProxy&) = delete;
  KDLoggerProxy& operator=(const KDLoggerProxy&) = delete;

  int ObjectHandle() const { return handle_; }

  // 0 on any failure, logged as a warning at level 4.
  int64_t GetLastModifiedTime() override;
  // The readers pass faults and transport errors on unchanged; a document that does
  // not parse throws xXMLParseFailed. LoadBackupLog always answers a list.
  FoundFileListPtr EnumerateOperationLogFiles() override;
  std::unique_ptr<OperationInfoList> LoadOperationLog(const char* fileName) override;
  BackupLogListPtr LoadBackupLog() override;
  std::unique_ptr<OperationInfoList> LoadBackupOperationLog(int64_t runID) override;

 private:
  explicit KDLoggerProxy(int handle) : handle_(handle) {}
  // Ends the call and sends it.
  static void Send(KXRMethodCall& call, KXRMethodResponse& response);
  // The call with the handle as its first parameter.
  std::unique_ptr<KXRMethodCall> NewCall(const char* method) const;
  // The "return" document of a reader's call.
  CStr SendForDocument(KXRMethodCall& call);

  const int handle_;
};
