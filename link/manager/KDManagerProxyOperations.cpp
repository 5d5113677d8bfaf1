// The operations of KDManagerProxy: one "mgr." call each, named by its entry in
// service/surface/ManagerMethods.h (wire forms: docs/manager-methods.md), and what each
// does when its call fails (docs/manager-proxy.md).
#include <utility>

#include "backup/db/BackupStats.h"
#include "backup/engine/RestoreFileList.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/manager/KDManagerProxy.h"
#include "link/transport/KXRException.h"
#include "link/transport/KXRTransport.h"
#include "service/surface/BackupLogStruct.h"
#include "service/surface/LinkRecordLists.h"
#include "service/surface/ManagerMethods.h"

// One call and its response: the method (its wire name from ManagerMethods.h), the
// manager's handle first, then what the operation adds, in the order the method's entry
// lists its parameters.
class KDManagerProxy::Call {
 public:
  // The handle is read once, here, so a ManagerRetain on another thread while this call is being
  // built or repeated does not change what it sends. Without a handle, kNoHandle itself goes out
  // as -1.
  Call(const KDManagerProxy& proxy, ManagerMethodID id) : method(id), call(ManagerMethod(id).name) {
    call.AddParam("objectHandle", proxy.ObjectHandle());
  }
  // Kept beside the call because Send picks the time-out and the repeats from it.
  const ManagerMethodID method;
  KXRMethodCall call;
  // Filled by Send and read by the operation only after Send returned true. With kPass and
  // kPassHere a plain return already means that, as every failure throws; that is why those
  // operations ignore Send's result.
  KXRMethodResponse response;
};

using M = ManagerMethodID;

namespace {

// Looks at the outermost code only, unlike the FindCode search for a bad handle in Send. A fault
// of the service that merely carries one of these codes deeper in its chain still counts as an
// answer of the service.
bool IsTransportFailure(const KDException& e) { return e.code == xServiceTransport || e.code == xGatewayTransport; }

// The time-out of a method's first send, and whether a send that cannot reach the
// service is repeated.
int FirstTimeout(ManagerMethodID method, bool& repeated) {
  // Four methods get the long time-out, but only two of them are repeated: kGetDirectoryListing
  // gives 300 seconds and true, kGetBackupDirectorySize gives 300 and false, kIsOnline gives 60
  // and false.
  repeated = method == M::kGetDirectoryListing || method == M::kGetSnapshotDirectoryListing;
  if (repeated || method == M::kGetBackupDirectoryListing || method == M::kGetBackupDirectorySize)
    return KDManagerProxy::kListingTimeoutSeconds;
  return KDManagerProxy::kCallTimeoutSeconds;
}

// A configuration item's document: a root of the given name holding the item's element.
CStr ItemDocument(const char* rootName, const ConfigItem& item) {
  KXMLDocument document;
  // CreateBucket sets the same text form before it parses a document it receives; keep the two in
  // step.
  document.SetTextForm(XMLTextForm::kSystem);
  KXMLElement* root = document.AddElement(nullptr, rootName);
  // Without a root there is nothing to hang the item on, so this throws before the operation has
  // sent anything.
  if (!root) KD_THROW(xXMLCreationError, "Unable to create XML representation.");
  item.ToXML(root, nullptr);
  return document.ToString();
}

// "return" read into a new object (a listing or a report).
template <class T>
std::unique_ptr<T> ObjectResult(const KXRMethodResponse& response) {
  // The object is filled in place and owned from the start, so it is freed if reading the
  // parameter throws. Operations whose answer may lack "return" test HasParam before they come
  // here.
  auto object = std::make_unique<T>();
  response.GetObjectParam("return", *object);
  return object;
}

// Reads the parameter "return" unless the operation's text travels under another name, such as
// "exception", "name" or "lastException".
CStr TextResult(const KXRMethodResponse& response, const char* name = "return") {
  CStr out;
  response.GetStringParam(name, out);
  return out;
}

// The exception an exception text describes; none for "".
std::unique_ptr<KDException> ExceptionFromText(const CStr& text) {
  // An empty text means that the service had no exception to tell of, so the online checks hand
  // out null. CopyLastOnlineException does not come through here, because it makes an exception
  // even from an empty text.
  if (text.IsEmpty()) return nullptr;
  // The KXRException that reads the text is only a temporary; the caller gets a plain KDException
  // built from it.
  return std::make_unique<KDException>(KXRException(text.c_str()));
}

}  // namespace

// ---- sending

void KDManagerProxy::SetSender(Sender sender) { sender_ = std::move(sender); }

// One bare attempt, with no repeat, no default answer and no word to the link failure handler;
// Send adds those. ManagerRetain and the destructor call this directly and handle their failures
// themselves.
void KDManagerProxy::SendOnce(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) {
  // A sender that was set replaces the transport entirely. Otherwise the transport is looked up
  // for each attempt and not kept, so a repeat goes through whichever one is current by then.
  if (sender_) return sender_(call, response, timeoutSeconds);
  KXRTransport::GetTransport()->Send(call, response, timeoutSeconds);
}

// Repeats come first, then the link failure handler, then a service fault is thrown, and only what
// is left, a service that cannot be reached, is treated as `how` says. Keep this order: it is what
// makes a fault reach the caller even from operations that have a default answer.
bool KDManagerProxy::Send(Call& c, OnFailure how, const char* ownText, std::unique_ptr<KDException>* failure) {
  // Ends the parameter list once, before the loop, so that every attempt sends the same finished
  // call. An operation must therefore add all its parameters before it calls Send.
  c.call.EndParams();
  bool repeated = false;
  int timeout = FirstTimeout(c.method, repeated);
  // The loop has no end condition of its own: each pass returns, throws or, for a repeated
  // listing, goes on with a longer time-out.
  for (int attempt = 0;; attempt++) {
    try {
      SendOnce(c.call, c.response, timeout);
      return true;
    } catch (KDException& e) {
      // A service that cannot be reached may be back for the next, longer try; a fault
      // is the service's answer and is not asked again.
      if (repeated && attempt < kListingRepeats && IsTransportFailure(e)) {
        // A listing that never reaches the service is tried with 300, 600 and then 1200 seconds.
        // At attempt 2 the test 2 < kListingRepeats fails and the failure is handled below, so the
        // caller may be blocked for up to 2100 seconds in all.
        timeout *= 2;
        continue;
      }
      // Comes after the repeats, so the handler hears of a listing once, when its last attempt has
      // failed, and not of attempts that are still followed by another. The bad handle is searched
      // for in the whole chain because the service may have wrapped it in a failure of its own.
      if (linkFailure_ && (IsTransportFailure(e) || e.code == xMethodCallBeforeHello || e.FindCode(xBadObjectHandle)))
        linkFailure_(e);
      // From here `how` has no say for a service fault. IsConfigured, for example, answers false
      // when the service is unreachable but throws when the service answers with a fault.
      if (!IsTransportFailure(e)) {
        // The service's own failure: the caller shows it under the link's report key,
        // unless the service named a key of its own (the online disk whose start failed).
        if (e.exceptionActivityID == 0) e.exceptionActivityID = KXRTransport::LinkReportKey();
        // Leaves the function, so the switch below sees nothing but transport failures.
        KD_RETHROW(e);
      }
      switch (how) {
        case OnFailure::kPass:
          // A bare throw passes on the very exception that was caught, with no place added to it.
          throw;
        case OnFailure::kPassHere:
          KD_RETHROW(e);
        case OnFailure::kError:
          // Only this mode adds the place before reporting; the warning and the own text report
          // the exception as it came.
          e.AddLocation(__FILE__, __LINE__, "");
          KD_REPORT(2, kReportError, e, "Error");
          return false;
        case OnFailure::kWarning:
          KD_REPORT(4, kReportWarning, e, "XML-RPC error");
          return false;
        case OnFailure::kOwnText:
          // The text is an argument and not the format, so a percent sign in it does no harm. An
          // operation that uses kOwnText has to give ownText, since the default is null.
          KD_REPORT(2, kReportError, e, "%s", ownText);
          return false;
        case OnFailure::kQuiet:
          // The caught exception ends with this handler, so the caller gets a copy that it owns.
          // Nothing is logged in this mode: a caller that gives no `failure` loses the reason.
          if (failure) *failure = std::make_unique<KDException>(e);
          return false;
      }
      // Reached only if `how` matches no case, such as a new mode without one. Without this throw
      // the loop would silently send the call again.
      throw;
    }
  }
}

// ---- the session's manager handle

void KDManagerProxy::ManagerRetain() {
  // Does not use Call, which would put an objectHandle in front: this call is the one that obtains
  // the handle. It also goes past Send, so the link failure handler is not told when it fails.
  try {
    KXRMethodCall call("ManagerRetain");
    call.EndParams();
    KXRMethodResponse response;
    SendOnce(call, response, kCallTimeoutSeconds);
    // The handle is stored only once it has been read from the answer. If the call or the reading
    // fails, the handle held before stays in place.
    SetObjectHandle(response.GetIntParam("objectHandle"));
  } catch (KDException& e) {
    // The link's key replaces any key the failure already had, whereas Send fills it in only where
    // there is none. A service that cannot be reached gets no key here either.
    if (!IsTransportFailure(e)) e.exceptionActivityID = KXRTransport::LinkReportKey();
    KD_RETHROW(e);
  }
}

// Destroying a proxy that holds a handle can block for up to kCallTimeoutSeconds. The failure has
// to be caught here, because an exception that leaves a destructor ends the process.
KDManagerProxy::~KDManagerProxy() {
  if (ObjectHandle() == kNoHandle) return;
  try {
    KXRMethodCall call("ManagerRelease");
    call.EndParams();
    KXRMethodResponse response;
    SendOnce(call, response, kCallTimeoutSeconds);
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(2, kReportError, e, "Error");
  }
}

// Sends the same call as IsConfigured but throws when the service cannot be reached, so a false
// from here is the service's own answer.
bool KDManagerProxy::IsConfiguredStrict() {
  Call c(*this, M::kIsConfigured);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

// ---- configuration and life cycle

bool KDManagerProxy::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                const char* overrideConfigFilename) {
  Call c(*this, M::kLoadConfig);
  c.call.AddParam("password", password);
  c.call.AddParam("forceLoadOnProtectedKeyFailure", forceLoadOnProtectedKeyFailure);
  // The parameter is always part of the call; no override travels as an empty text.
  c.call.AddParam("overrideConfigFilename", overrideConfigFilename ? overrideConfigFilename : "");
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

void KDManagerProxy::SetConfig(std::unique_ptr<GlobalConfig> configuration) {
  Call c(*this, M::kSetConfig);
  // The configuration must not be null. It is turned into text first and freed before the send, so
  // it is not held while the call blocks and is gone whether or not the call succeeds.
  c.call.AddParam("configuration", SerializeConfigForLink(*configuration));
  configuration.reset();
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::Reconfigure(std::unique_ptr<GlobalConfig> configuration) {
  Call c(*this, M::kReconfigure);
  // Same handling as in SetConfig: not null, written out first, freed before the send.
  c.call.AddParam("configuration", SerializeConfigForLink(*configuration));
  configuration.reset();
  Send(c, OnFailure::kPassHere);
}

// The value travels as a number and not as a boolean, which leaves room for the 2 that can only be
// sent through SaveConfigAllowing.
void KDManagerProxy::SaveConfig(bool allowUserInteraction) { SaveConfigAllowing(allowUserInteraction ? 1 : 0); }

void KDManagerProxy::SaveConfigAllowing(int allowUserInteraction) {
  Call c(*this, M::kSaveConfig);
  c.call.AddParam("allowUserInteraction", allowUserInteraction);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::DeleteConfig() {
  Call c(*this, M::kDeleteConfig);
  Send(c, OnFailure::kPassHere);
}

int KDManagerProxy::GetManagerState() {
  Call c(*this, M::kGetManagerState);
  // An unreachable service is logged and answered with 0, so a caller cannot tell it from a state
  // of 0 sent by the service.
  if (!Send(c, OnFailure::kOwnText, "Unable to get manager state")) return 0;
  return c.response.GetIntParam("return");
}

int KDManagerProxy::AddBucket(std::unique_ptr<BucketConfig> configuration) {
  Call c(*this, M::kAddBucket);
  const CStr document = ItemDocument("BucketConfig", *configuration);  // the configuration goes either way
  configuration.reset();
  c.call.AddParam("configuration", document);
  Send(c, OnFailure::kPassHere);
  return c.response.GetIntParam("return");
}

int KDManagerProxy::AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> configuration) {
  Call c(*this, M::kAddBackupJob);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("configuration", ItemDocument("BackupJob", *configuration));
  // Unlike AddBucket, this does not throw for an unreachable service: it logs a warning and
  // returns 0, so callers have to look at the result.
  const bool answered = Send(c, OnFailure::kWarning);
  // Frees the configuration when Send returns; when Send throws, the parameter's own destruction
  // does it.
  configuration.reset();
  return answered ? c.response.GetIntParam("return") : 0;
}

void KDManagerProxy::RemoveBackupJob(int bucketID, int backupJobID) {
  Call c(*this, M::kRemoveBackupJob);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupJobID", backupJobID);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::RemoveBucket(int bucketID) {
  Call c(*this, M::kRemoveBucket);
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::Login(bool firstLogin) {
  Call c(*this, M::kLogin);
  c.call.AddParam("firstLogin", firstLogin);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::Startup() {
  Call c(*this, M::kStartup);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::Shutdown() {
  Call c(*this, M::kShutdown);
  // An unreachable service is logged and Shutdown returns normally, whereas Startup throws for it.
  // A fault of the service still throws from both.
  Send(c, OnFailure::kError);
}

// The service ticks its own manager.
void KDManagerProxy::Tick(int64_t) {}

std::unique_ptr<KDException> KDManagerProxy::CopyLastOnlineException() {
  Call c(*this, M::kCopyLastOnlineException);
  // Null means only that the service could not be asked. When it answers, the caller always gets
  // an object.
  if (!Send(c, OnFailure::kOwnText, "Unable to copy last exception")) return nullptr;
  // An empty text still gives an exception, one without content.
  return std::make_unique<KDException>(KXRException(TextResult(c.response, "exception").c_str()));
}

std::unique_ptr<GlobalConfig> KDManagerProxy::GetActiveConfiguration() {
  Call c(*this, M::kGetActiveConfiguration);
  Send(c, OnFailure::kPass);
  // Read outside the try, so a failure to get the text out of the response goes to the caller;
  // only a failure to parse that text is replaced by the defaults. The caller is not told which of
  // the two configurations it got.
  const CStr text = TextResult(c.response);
  try {
    return ParseConfigFromLink(text, false);
  } catch (const KDException&) {
    // A text that does not read gives the defaults.
    return std::make_unique<GlobalConfig>();
  }
}

std::unique_ptr<GlobalConfig> KDManagerProxy::GetEmptyConfiguration() {
  Call c(*this, M::kGetEmptyConfiguration);
  Send(c, OnFailure::kPass);
  // No fallback here: a text that cannot be parsed throws, unlike in GetActiveConfiguration.
  return ParseConfigFromLink(TextResult(c.response), false);
}

void KDManagerProxy::FlushLogs() {
  Call c(*this, M::kFlushLogs);
  Send(c, OnFailure::kPass);
}

std::unique_ptr<BackupLog> KDManagerProxy::GetLastBackupLogEntry(int64_t& lastModifiedTime) {
  Call c(*this, M::kGetLastBackupLogEntry);
  // int64_t is long on some platforms and long long on others; the cast gives AddParam the same
  // type on all of them.
  c.call.AddParam("lastModifiedTime", static_cast<long long>(lastModifiedTime));
  // Null has two meanings: the service could not be reached, and then lastModifiedTime is
  // unchanged, or it answered without a "backup", and then the time is updated below.
  if (!Send(c, OnFailure::kWarning)) return nullptr;
  // Held in a local until the entry has been read as well. If that throws, the caller keeps its
  // old time and its next call asks from the same point, so the entry is not skipped.
  const int64_t time = c.response.GetInt64Param("lastModifiedTime");
  std::unique_ptr<BackupLog> entry;
  if (c.response.HasParam("backup")) {
    const std::unique_ptr<KXRValue> backup = c.response.GetValueParam("backup");
    // The type is checked before structValue is dereferenced, as only a struct value can be read
    // as a log entry.
    backup->CheckType(KXRValue::kStruct);
    entry = BackupLogFromStruct(*backup->structValue);
  }
  lastModifiedTime = time;
  return entry;
}

// ---- per-disk operations

std::unique_ptr<OperationReport> KDManagerProxy::GetActiveOperationReport(int bucketID) {
  Call c(*this, M::kGetActiveOperationReport);
  c.call.AddParam("bucketID", bucketID);
  // The result is never null: an unreachable service and an answer without "return" both give an
  // empty report. Send has to stand first, so that the response is looked at only when there was
  // an answer.
  if (!Send(c, OnFailure::kError) || !c.response.HasParam("return")) return std::make_unique<OperationReport>();
  return ObjectResult<OperationReport>(c.response);
}

std::unique_ptr<OperationReport> KDManagerProxy::GetPendingOperationReport(int bucketID) {
  Call c(*this, M::kGetPendingOperationReport);
  c.call.AddParam("bucketID", bucketID);
  // Gives an empty report in the same two cases as GetActiveOperationReport.
  if (!Send(c, OnFailure::kError) || !c.response.HasParam("return")) return std::make_unique<OperationReport>();
  return ObjectResult<OperationReport>(c.response);
}

void KDManagerProxy::CancelActiveOperation(int bucketID, int64_t operationID) {
  Call c(*this, M::kCancelActiveOperation);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("operationID", static_cast<int>(operationID));
  Send(c, OnFailure::kPass);
}

void KDManagerProxy::CancelQueuedOperations(int bucketID) {
  Call c(*this, M::kCancelQueuedOperations);
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::ExpireClearCache(int bucketID, int cacheType, bool clear) {
  Call c(*this, M::kExpireClearCache);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("cacheType", cacheType);
  c.call.AddParam("clear", clear);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::RunBackup(int bucketID, int backupJobID) {
  Call c(*this, M::kRunBackup);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupJobID", backupJobID);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::CancelBackupRestore(int bucketID, int backupJobID) {
  Call c(*this, M::kCancelBackupRestore);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupJobID", backupJobID);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::RunConsistencyCheck(int bucketID) {
  Call c(*this, M::kRunConsistencyCheck);
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPassHere);
}

std::unique_ptr<DirectoryList> KDManagerProxy::GetDirectoryListing(int bucketID, const char* path) {
  // The method ID alone brings the long time-out and the repeats; nothing else here asks for them.
  // A renamed or added listing method has to be entered in FirstTimeout too.
  Call c(*this, M::kGetDirectoryListing);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("path", path);
  Send(c, OnFailure::kPassHere);
  return ObjectResult<DirectoryList>(c.response);
}

std::vector<BackupVaultInfo> KDManagerProxy::GetBackupVaultList(int bucketID) {
  Call c(*this, M::kGetBackupVaultList);
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPass);
  // The list arrives as an XML document inside a string result, so it is parsed in a second step.
  // That step can still throw after the call itself has succeeded.
  return BackupVaultListFromXML(TextResult(c.response).c_str());
}

BackupInfoListPtr KDManagerProxy::GetBackupList(int bucketID, const char* backupGUID) {
  Call c(*this, M::kGetBackupList);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupGUID", backupGUID);
  Send(c, OnFailure::kPass);
  return BackupListFromXML(TextResult(c.response).c_str());
}

int KDManagerProxy::OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) {
  Call c(*this, M::kOpenBackupVaultForRestore);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupGUID", backupGUID);
  c.call.AddParam("openIfNotPresent", openIfNotPresent);
  Send(c, OnFailure::kPass);
  return c.response.GetIntParam("return");
}

std::unique_ptr<DirectoryList> KDManagerProxy::GetBackupDirectoryListing(int bucketID, const char* backupGUID,
                                                                         int backupID, const char* path,
                                                                         bool includeDirectories, bool includeFiles) {
  // Gets the long time-out but a single send, unlike GetDirectoryListing and
  // GetSnapshotDirectoryListing.
  Call c(*this, M::kGetBackupDirectoryListing);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupGUID", backupGUID);
  c.call.AddParam("backupID", backupID);
  c.call.AddParam("path", path);
  c.call.AddParam("includeDirectories", includeDirectories);
  c.call.AddParam("includeFiles", includeFiles);
  Send(c, OnFailure::kPass);
  return ObjectResult<DirectoryList>(c.response);
}

void KDManagerProxy::GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                            bool includeSubdirs, int& fileCount, int64_t& totalSize) {
  Call c(*this, M::kGetBackupDirectorySize);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupGUID", backupGUID);
  c.call.AddParam("backupID", backupID);
  c.call.AddParam("path", path);
  c.call.AddParam("includeSubdirs", includeSubdirs);
  Send(c, OnFailure::kPass);
  // The count waits in a local until the size has been read too. If reading either one throws,
  // both of the caller's variables keep their old values.
  const int count = c.response.GetIntParam("fileCount");
  totalSize = c.response.GetInt64Param("totalSize");
  fileCount = count;
}

std::unique_ptr<DirectoryList> KDManagerProxy::GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                                           int64_t snapshotTime) {
  Call c(*this, M::kGetSnapshotDirectoryListing);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("path", path);
  c.call.AddParam("snapshotTime", static_cast<long long>(snapshotTime));
  Send(c, OnFailure::kPassHere);
  return ObjectResult<DirectoryList>(c.response);
}

void KDManagerProxy::StartBlockRestore(int bucketID, const char* backupGUID, std::unique_ptr<RestoreFileList> rfList) {
  Call c(*this, M::kStartBlockRestore);
  // The list goes before bucketID here because parameters are added in the order the method's
  // entry lists them. It is freed on the next line, which relies on AddParam being done with the
  // pointer when it returns.
  c.call.AddParam("rfList", rfList.get());
  rfList.reset();
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupGUID", backupGUID);
  Send(c, OnFailure::kPassHere);
}

void KDManagerProxy::StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> rfList) {
  Call c(*this, M::kStartLegacyRestore);
  // The list is first and is freed straight after being added, as in StartBlockRestore.
  c.call.AddParam("rfList", rfList.get());
  rfList.reset();
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPassHere);
}

bool KDManagerProxy::StartBackupSearch(int bucketID, int backupJobID, int notifyParam) {
  Call c(*this, M::kStartBackupSearch);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupJobID", backupJobID);
  c.call.AddParam("notifyParam", notifyParam);
  // False means either that the service declined or that it could not be reached; only the logged
  // warning tells the two apart. The && also keeps the response from being read when there was no
  // answer.
  return Send(c, OnFailure::kWarning) && c.response.GetBoolParam("return");
}

bool KDManagerProxy::StartBackupCleanup(std::unique_ptr<DeletedFileList> list) {
  Call c(*this, M::kStartBackupCleanup);
  CStr document;
  // Needs a list that is not null. Its content is in the document before the list is freed, so
  // nothing of it is held during the send.
  list->ToXML(document);
  list.reset();
  c.call.AddParam("list", document);
  return Send(c, OnFailure::kWarning) && c.response.GetBoolParam("return");
}

bool KDManagerProxy::StartBackupGarbageCollection(int bucketID) {
  Call c(*this, M::kStartBackupGarbageCollection);
  c.call.AddParam("bucketID", bucketID);
  return Send(c, OnFailure::kWarning) && c.response.GetBoolParam("return");
}

bool KDManagerProxy::StartBackupOptimization(int bucketID) {
  Call c(*this, M::kStartBackupOptimization);
  c.call.AddParam("bucketID", bucketID);
  return Send(c, OnFailure::kWarning) && c.response.GetBoolParam("return");
}

// ---- schedules, drives, backups and sync

bool KDManagerProxy::GetNextBackupJobInfo(int64_t& time, CStr& name) {
  Call c(*this, M::kGetNextBackupJobInfo);
  if (!Send(c, OnFailure::kWarning)) return false;
  // All three values are read before either output is assigned, so a failed read leaves the
  // caller's time and name as they were. The same holds when the service cannot be reached and
  // false is returned.
  const int64_t next = c.response.GetInt64Param("time");
  CStr nextName = TextResult(c.response, "name");
  const bool none = c.response.GetBoolParam("return");
  time = next;
  name = std::move(nextName);
  return none;
}

void KDManagerProxy::RestartKeyManagerForBucketByID(int bucketID) {
  Call c(*this, M::kRestartKeyManagerForBucketByID);
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPass);
}

void KDManagerProxy::StartDrives() {
  Call c(*this, M::kStartDrives);
  Send(c, OnFailure::kPass);
}

void KDManagerProxy::ShutdownDrives() {
  Call c(*this, M::kShutdownDrives);
  Send(c, OnFailure::kPass);
}

void KDManagerProxy::RemapDrive(int bucketID) {
  Call c(*this, M::kRemapDrive);
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPass);
}

void KDManagerProxy::EnableAllBackups(bool enable) {
  Call c(*this, M::kEnableAllBackups);
  c.call.AddParam("enable", enable);
  // Switching throws when the service cannot be reached, while asking with IsAllBackupsEnabled
  // then answers true. A true from there is therefore no proof that the switch took effect.
  Send(c, OnFailure::kPassHere);
}

// A service that cannot be asked is taken to have backups on: no warning for nothing.
bool KDManagerProxy::IsAllBackupsEnabled() {
  Call c(*this, M::kIsAllBackupsEnabled);
  // The negated Send turns a handled failure into true, and the || reads the response only when
  // there is one.
  return !Send(c, OnFailure::kWarning) || c.response.GetBoolParam("return");
}

void KDManagerProxy::EnableSync(bool enable) {
  Call c(*this, M::kEnableSync);
  c.call.AddParam("enable", enable);
  Send(c, OnFailure::kPassHere);
}

bool KDManagerProxy::IsSyncEnabled() {
  Call c(*this, M::kIsSyncEnabled);
  // Like IsAllBackupsEnabled, answers true with a logged warning when the service cannot be
  // reached.
  return !Send(c, OnFailure::kWarning) || c.response.GetBoolParam("return");
}

bool KDManagerProxy::IsActive() {
  Call c(*this, M::kIsActive);
  // There is no default here: an unreachable service throws, so the result is always the service's
  // own.
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::IsConfigured() {
  Call c(*this, M::kIsConfigured);
  // False also stands for a service that cannot be reached. A caller that must tell the difference
  // uses IsConfiguredStrict.
  return Send(c, OnFailure::kWarning) && c.response.GetBoolParam("return");
}

void KDManagerProxy::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                   bool encryptFilenames, bool deleteOld) {
  Call c(*this, M::kUpgradeBucket);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("name", name);
  c.call.AddParam("highSecurity", highSecurity);
  c.call.AddParam("password", password);
  c.call.AddParam("encryptFilenames", encryptFilenames);
  // The wire name is "delete", a C++ keyword, so the argument has to be called something else
  // here.
  c.call.AddParam("delete", deleteOld);
  Send(c, OnFailure::kPass);
}

// ---- platform and local folders

namespace {
// Lets the three platform queries accept an answer without "return". With their own default, a 0
// from them can mean no such value in the answer, a service that cannot be reached, or a real 0.
int IntOrZero(const KXRMethodResponse& response) {
  return response.HasParam("return") ? response.GetIntParam("return") : 0;
}
}  // namespace

int KDManagerProxy::GetPlatform() {
  Call c(*this, M::kGetPlatform);
  return Send(c, OnFailure::kError) ? IntOrZero(c.response) : 0;
}

int KDManagerProxy::GetWindowsVersion() {
  Call c(*this, M::kGetWindowsVersion);
  return Send(c, OnFailure::kError) ? IntOrZero(c.response) : 0;
}

int KDManagerProxy::GetMacVersion() {
  Call c(*this, M::kGetMacVersion);
  return Send(c, OnFailure::kError) ? IntOrZero(c.response) : 0;
}

int KDManagerProxy::GetAvailableDrives() {
  Call c(*this, M::kGetAvailableDrives);
  // Stands outside the try on purpose of the split: a failed call throws, and only an answer whose
  // "return" cannot be read is logged and given as 0. The platform queries above do the reverse
  // for an unreachable service.
  Send(c, OnFailure::kPass);
  try {
    return c.response.GetIntParam("return");
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_REPORT(2, kReportError, e, "Error");
    return 0;
  }
}

bool KDManagerProxy::NetAddConnection(const char* path, const char* username, const char* password) {
  Call c(*this, M::kNetAddConnection);
  c.call.AddParam("path", path);
  c.call.AddParam("username", username);
  c.call.AddParam("password", password);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

int KDManagerProxy::NetCancelConnection(const char* path) {
  Call c(*this, M::kNetCancelConnection);
  c.call.AddParam("path", path);
  Send(c, OnFailure::kPass);
  return c.response.GetIntParam("return");
}

bool KDManagerProxy::ImpersonateNetworkUser(const char* username, const char* password) {
  Call c(*this, M::kImpersonateNetworkUser);
  c.call.AddParam("username", username);
  c.call.AddParam("password", password);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

void KDManagerProxy::RevertNetworkUserToSelf() {
  Call c(*this, M::kRevertNetworkUserToSelf);
  // ImpersonateNetworkUser throws when the service cannot be reached, but going back is only
  // logged then, so a caller that is tidying up is not interrupted by a lost link. A fault of the
  // service still throws.
  Send(c, OnFailure::kError);
}

bool KDManagerProxy::DirectoryExistsUTF8(const char* path) {
  Call c(*this, M::kDirectoryExistsUTF8);
  c.call.AddParam("path", path);
  Send(c, OnFailure::kPass);
  // A false is the service's answer about its own view of the path; a service that cannot be asked
  // throws and is not taken for a missing folder.
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::IsDirectoryWriteableUTF8(const char* path) {
  Call c(*this, M::kIsDirectoryWriteableUTF8);
  c.call.AddParam("path", path);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::HasBackupPrivilege() {
  Call c(*this, M::kHasBackupPrivilege);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::TestServiceNetConnection() {
  Call c(*this, M::kTestServiceNetConnection);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

std::unique_ptr<DirectoryList> KDManagerProxy::GetLocalDirectoryListing(const char* path, bool includeFiles) {
  Call c(*this, M::kGetLocalDirectoryListing);
  c.call.AddParam("path", path);
  c.call.AddParam("includeFiles", includeFiles);
  Send(c, OnFailure::kPass);
  return ObjectResult<DirectoryList>(c.response);
}

bool KDManagerProxy::CreateLocalDirectory(const char* path) {
  Call c(*this, M::kCreateLocalDirectory);
  c.call.AddParam("path", path);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

CStr KDManagerProxy::GetWebAccessURLByBucketID(int bucketID) {
  Call c(*this, M::kGetWebAccessURLByBucketID);
  c.call.AddParam("bucketID", bucketID);
  // An empty text is returned when the service cannot be reached, so callers should test for it
  // before using the URL.
  if (!Send(c, OnFailure::kWarning)) return CStr();
  return TextResult(c.response);
}

// ---- online checks and accounts

bool KDManagerProxy::RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* lastException) {
  // Checked before the call is built, so nothing is sent for a configuration that fails the check.
  // The label in the check differs from the wire name "configuration".
  KD_ASSERT_TEXT(configuration, "packedProxyString");
  Call c(*this, M::kRunSingleOnlineCheck);
  c.call.AddParam("configuration", configuration);
  std::unique_ptr<KDException> failure;
  // False can mean an offline result or a service that was not reached. In the second case
  // lastException receives the transport failure itself; as kQuiet logs nothing, a caller that
  // passes null gets no trace of it.
  if (!Send(c, OnFailure::kQuiet, nullptr, &failure)) {
    if (lastException) *lastException = std::move(failure);
    return false;
  }
  const bool online = c.response.GetBoolParam("return");
  // On an answered call the caller's exception is always replaced, with null when the text is
  // empty, so one left from an earlier check does not linger. The boolean is read first; if that
  // throws, the old exception stays.
  if (lastException) *lastException = ExceptionFromText(TextResult(c.response, "lastException"));
  return online;
}

bool KDManagerProxy::IsOnline(bool useCache, std::unique_ptr<KDException>* lastException) {
  Call c(*this, M::kIsOnline);
  c.call.AddParam("useCache", useCache);
  std::unique_ptr<KDException> failure;
  // Handled as in RunSingleOnlineCheck: the transport failure goes to lastException and the result
  // is false.
  if (!Send(c, OnFailure::kQuiet, nullptr, &failure)) {
    if (lastException) *lastException = std::move(failure);
    return false;
  }
  const bool online = c.response.GetBoolParam("return");
  if (lastException) *lastException = ExceptionFromText(TextResult(c.response, "lastException"));
  return online;
}

void KDManagerProxy::UpdateNetworkDrives() {
  Call c(*this, M::kUpdateNetworkDrives);
  Send(c, OnFailure::kError);
}

bool KDManagerProxy::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) {
  Call c(*this, M::kCheckAmazonS3Credentials);
  c.call.AddParam("accessKey", accessKey);
  c.call.AddParam("secretKey", secretKey);
  Send(c, OnFailure::kPassHere);
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::CheckConfigurePassword(const char* password) {
  Call c(*this, M::kCheckConfigurePassword);
  c.call.AddParam("password", password);
  Send(c, OnFailure::kPassHere);
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::CheckBucketPassword(const BucketConfig& configuration, const char* password) {
  Call c(*this, M::kCheckBucketPassword);
  // The configuration is only borrowed and stays the caller's, unlike in AddBucket. The service
  // gets the whole document and no bucket ID.
  c.call.AddParam("configuration", ItemDocument("BucketConfig", configuration));
  c.call.AddParam("password", password);
  Send(c, OnFailure::kPassHere);
  return c.response.GetBoolParam("return");
}

std::unique_ptr<BucketConfig> KDManagerProxy::CreateBucket(int bucketType, int accountType, const char* name,
                                                           int location, const char* accessKey) {
  Call c(*this, M::kCreateBucket);
  c.call.AddParam("bucketType", bucketType);
  c.call.AddParam("accountType", accountType);
  c.call.AddParam("name", name);
  c.call.AddParam("location", location);
  c.call.AddParam("accessKey", accessKey);
  Send(c, OnFailure::kPass);
  // An answer without "return" is not an error: the caller gets null and has to test for it.
  if (!c.response.HasParam("return")) return nullptr;
  KXMLDocument document;
  // Both settings have to precede Parse to apply to it. Entities are declared in a document type
  // declaration, so refusing one also keeps entity definitions out of the parse.
  document.SetRefuseDoctype(true);
  document.SetTextForm(XMLTextForm::kSystem);
  // Only a result of 1 counts as parsed, and the root is tested as well because FromXML is handed
  // it below.
  if (document.Parse(TextResult(c.response).c_str(), false) != 1 || !document.Root())
    KD_THROW(xXMLParseFailed, "%s", document.GetErrorString());
  auto bucket = std::make_unique<BucketConfig>();
  bucket->FromXML(document.Root(), nullptr, true);
  return bucket;
}

bool KDManagerProxy::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                          bool encryptFilenames, const KestrelStringArray* legacyKeys) {
  Call c(*this, M::kChangeBucketPassword);
  c.call.AddParam("bucketID", bucketID);
  // Null arguments are left out of the call altogether, while an empty text is still sent, so the
  // service can tell the two apart. With a null oldPassword, an empty password and no legacyKeys
  // the call holds objectHandle, bucketID, password and encryptFilenames.
  if (oldPassword) c.call.AddParam("oldPassword", oldPassword);
  if (password) c.call.AddParam("password", password);
  c.call.AddParam("encryptFilenames", encryptFilenames);
  if (legacyKeys) c.call.AddParam("legacyKeys", KXRValue(*legacyKeys));
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

FoundBucketListPtr KDManagerProxy::GetBucketList() {
  Call c(*this, M::kGetBucketList);
  Send(c, OnFailure::kPass);
  // The buckets come as an XML text in the string result, like the vault and backup lists, so
  // parsing can fail after a successful call.
  return BucketListFromXML(TextResult(c.response).c_str());
}

void KDManagerProxy::DeleteBucket(int accountType, const char* name, const char* accessKey) {
  Call c(*this, M::kDeleteBucket);
  c.call.AddParam("accountType", accountType);
  c.call.AddParam("name", name);
  c.call.AddParam("accessKey", accessKey);
  Send(c, OnFailure::kPass);
}

void KDManagerProxy::DeleteBackupVault(int bucketID, const char* backupGUID) {
  Call c(*this, M::kDeleteBackupVault);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupGUID", backupGUID);
  Send(c, OnFailure::kPass);
}

void KDManagerProxy::CreateBackupVault(int bucketID) {
  Call c(*this, M::kCreateBackupVault);
  c.call.AddParam("bucketID", bucketID);
  Send(c, OnFailure::kPass);
}

bool KDManagerProxy::AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                                           BackupStats& stats) {
  Call c(*this, M::kAsyncQueryBackupStats);
  c.call.AddParam("bucketID", bucketID);
  c.call.AddParam("backupGUID", backupGUID);
  c.call.AddParam("startNewQuery", startNewQuery);
  Send(c, OnFailure::kPass);
  // The caller's object is filled directly and before the result is read. After an exception its
  // content should not be relied on.
  c.response.GetObjectParam("stats", stats);
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::UpdateSubAccount(const char* password) {
  Call c(*this, M::kUpdateSubAccount);
  c.call.AddParam("password", password);
  Send(c, OnFailure::kPass);
  return c.response.GetBoolParam("return");
}

bool KDManagerProxy::IsSubAccountPasswordUpdatable() {
  Call c(*this, M::kIsSubAccountPasswordUpdatable);
  Send(c, OnFailure::kPass);
  // False is the service's own answer, as an unreachable service throws.
  return c.response.GetBoolParam("return");
}

void KDManagerProxy::BackupConfig() {
  Call c(*this, M::kBackupConfig);
  // No result is read: returning without an exception is the only sign that the service carried
  // out the call without a fault.
  Send(c, OnFailure::kPassHere);
}
