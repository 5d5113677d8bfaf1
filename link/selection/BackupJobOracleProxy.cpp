#include "link/selection/BackupJobOracleProxy.h"

#include "config/BackupDirectoryConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/transport/KXRTransport.h"
#include "service/selection/SelectionConfigText.h"

BackupJobOracleProxy::BackupJobOracleProxy(std::unique_ptr<BackupJobConfig> job) {
  try {
    KXRMethodCall call("bjo.Create");
    call.AddParam("configuration", job ? WriteConfigurationText(*job) : CStr());
    job.reset();
    KXRMethodResponse response;
    Send(call, response);
    handle_ = response.GetIntParam("objectHandle");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

BackupJobOracleProxy::~BackupJobOracleProxy() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("bjo.Delete");
    KXRMethodResponse response;
    Send(*call, response);
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
}

std::unique_ptr<KXRMethodCall> BackupJobOracleProxy::NewCall(const char* method) const {
  auto call = std::make_unique<KXRMethodCall>(method);
  call->AddParam("objectHandle", handle_);
  return call;
}

void BackupJobOracleProxy::Send(KXRMethodCall& call, KXRMethodResponse& response) {
  call.EndParams();
  KXRTransport::GetTransport()->Send(call, response, kCallTimeoutSeconds);
}

void BackupJobOracleProxy::StartBackupEnumeration(const BackupDirectoryConfig& directory, bool countTypes) {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("bjo.StartBackupEnumeration");
    call->AddParam("configuration", WriteConfigurationText(directory));
    call->AddParam("count", countTypes);
    KXRMethodResponse response;
    Send(*call, response);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupJobOracleProxy::CancelBackupEnumeration() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("bjo.CancelBackupEnumeration");
    KXRMethodResponse response;
    Send(*call, response);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupJobOracleProxy::GetEnumerationCounts(int& count, int64_t& size) {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("bjo.GetEnumerationCounts");
    KXRMethodResponse response;
    Send(*call, response);
    count = response.GetIntParam("count");
    size = response.GetInt64Param("size");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool BackupJobOracleProxy::BackupEnumerationActive() {
  try {
    std::unique_ptr<KXRMethodCall> call = NewCall("bjo.BackupEnumerationActive");
    KXRMethodResponse response;
    Send(*call, response);
    return response.GetBoolParam("return");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
