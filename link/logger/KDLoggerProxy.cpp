/*
 * Turns each logger operation into one request to the service and waits for its reply. Create
 * obtains a handle, NewCall puts it at the head of each later call, Send closes the parameters and
 * transmits, and the list readers pass the returned text to the document parsers. The destructor
 * gives the handle back, so the remote logger is meant to live as long as the proxy.
 */
#include "link/logger/KDLoggerProxy.h"

#include <cstdint>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/logger/LogDocumentReaders.h"
#include "link/transport/KXRException.h"
#include "link/transport/KXRTransport.h"

std::unique_ptr<KDLoggerProxy> KDLoggerProxy::Create() {
  try {
    KXRMethodCall call("logger.Create");
    KXRMethodResponse response;
    Send(call, response);
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<KDLoggerProxy>(new KDLoggerProxy(response.GetIntParam("objectHandle")));
  } catch (KXRException& e) {
    KD_RETHROW(e);
  }
}

// Nothing may escape a destructor, as that would end the process, so a failed request stops at the
// catch.
KDLoggerProxy::~KDLoggerProxy() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("logger.Delete");
    KXRMethodResponse response;
    Send(*call, response);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

void KDLoggerProxy::Send(KXRMethodCall& call, KXRMethodResponse& response) {
  // This closes the parameter list, so callers add their own parameters between NewCall and Send.
  call.EndParams();
  KXRTransport::GetTransport()->Send(call, response, kCallTimeoutSeconds);
}

std::unique_ptr<KXRMethodCall> KDLoggerProxy::NewCall(const char* method) const {
  auto call = std::make_unique<KXRMethodCall>(method);
  call->AddParam("objectHandle", handle_);
  return call;
}

CStr KDLoggerProxy::SendForDocument(KXRMethodCall& call) {
  KXRMethodResponse response;
  Send(call, response);
  CStr text;
  response.GetStringParam("return", text);
  return text;
}

int64_t KDLoggerProxy::GetLastModifiedTime() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("logger.GetLastModifiedTime");
    KXRMethodResponse response;
    Send(*call, response);
    return response.GetInt64Param("return");
  } catch (const KDException& e) {
    KD_REPORT(4, kReportWarning, e, "XML-RPC error");
    return 0;
  }
}

FoundFileListPtr KDLoggerProxy::EnumerateOperationLogFiles() {
  std::unique_ptr<KXRMethodCall> call = NewCall("logger.EnumerateOperationLogFiles");
  return FoundFilesFromXML(SendForDocument(*call).c_str());
}

std::unique_ptr<OperationInfoList> KDLoggerProxy::LoadOperationLog(const char* fileName) {
  std::unique_ptr<KXRMethodCall> call = NewCall("logger.LoadOperationLog");
  // A null name travels as an empty string, so the parameter is present in every call.
  call->AddParam("filename", fileName ? fileName : "");
  return OperationLogFromXML(SendForDocument(*call).c_str());
}

BackupLogListPtr KDLoggerProxy::LoadBackupLog() {
  std::unique_ptr<KXRMethodCall> call = NewCall("logger.LoadBackupLog");
  return BackupLogFromXML(SendForDocument(*call).c_str());
}

// The largest id sent as an int is 2147483647; 2147483648 already goes as a 64-bit value.
std::unique_ptr<OperationInfoList> KDLoggerProxy::LoadBackupOperationLog(int64_t runID) {
  std::unique_ptr<KXRMethodCall> call = NewCall("logger.LoadBackupOperationLog");
  // An int while the id fits in 32 bits, as services that read only ints expect.
  if (runID >= INT32_MIN && runID <= INT32_MAX)
    call->AddParam("backupJobID", int(runID));
  else
    call->AddParam("backupJobID", static_cast<long long>(runID));
  return OperationLogFromXML(SendForDocument(*call).c_str(), kRunLogFailure);
}
