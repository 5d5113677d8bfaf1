// ManagerMethods: the one list of the disk manager's "mgr." methods on the service link.
// Each entry holds the method's operation (the IKDManager operation and the handler named
// after it), its wire name, who may call it and its parameters after `objectHandle`, in
// the order the monitor sends them. Everything else about a method is made from it or
// checked against it:
//   - the service registers one handler per entry (ManagerMethodHandlers.cpp, from
//     KD_MANAGER_METHODS, so an entry without a handler does not compile);
//   - the caller rules read each method's rule from it (ManagerCallerRules.cpp);
//   - the monitor's proxy names each call by its ManagerMethodID (link/manager), and a
//     test compares every call the proxy sends with its entry;
//   - docs/manager-methods.md's table is compared with it by a test.
// Adding a method: docs/manager-methods.md, "Adding a method".
//
// Header only and constant: link/ uses it without linking service/; any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

// The value a parameter carries (docs/xmlrpc.md): int, bool, string, int64 (a "_i8:"
// string), object (a record's own form inside <value>) or array.
enum class ManagerValue { kInt, kBool, kString, kInt64, kObject, kArray };

// The type as docs/manager-methods.md names it: "int", "bool", "string", "int64",
// "object", "array".
constexpr const char* ManagerValueWord(ManagerValue value) {
  switch (value) {
    case ManagerValue::kInt:
      return "int";
    case ManagerValue::kBool:
      return "bool";
    case ManagerValue::kString:
      return "string";
    case ManagerValue::kInt64:
      return "int64";
    case ManagerValue::kObject:
      return "object";
    case ManagerValue::kArray:
      return "array";
  }
  return "?";
}

// Who may call a method. Administrators and the process itself call every method.
enum class ManagerCallerRule {
  kEveryone,           // observers too (local users who are no administrators): the status a monitor shows
  kNoObservers,        // relay guests, not observers
  kConfigurePassword,  // as kNoObservers; while the configuration asks the configure password, only
                       // identities that gave it ("mgr.CheckConfigurePassword")
};

struct ManagerMethodParam {
  const char* name = nullptr;
  ManagerValue value = ManagerValue::kInt;
  bool optional = false;  // may be left out; the operation is told it is absent
};

struct ManagerMethodDecl {
  static constexpr int kMaxParams = 6;

  // More than kMaxParams parameters do not compile: the table is evaluated at compile time.
  constexpr ManagerMethodDecl(const char* operationName, const char* methodName, ManagerCallerRule callerRule,
                              std::initializer_list<ManagerMethodParam> list)
      : operation(operationName), name(methodName), rule(callerRule), paramCount(int(list.size())) {
    int i = 0;
    for (const ManagerMethodParam& p : list) params[i++] = p;
  }

  constexpr std::span<const ManagerMethodParam> Params() const { return {params, size_t(paramCount)}; }

  const char* operation;  // "LoadConfig"
  const char* name;       // "mgr.LoadConfig", compared exactly
  ManagerCallerRule rule;
  int paramCount;
  ManagerMethodParam params[kMaxParams] = {};
};

// X(operation, wire name, caller rule, parameters...), in the order of IKDManager. The
// parameters are written with the helpers of manager_methods::detail below.
// clang-format off
#define KD_MANAGER_METHODS(X)                                                                                      \
  X(LoadConfig, "mgr.LoadConfig", kNoObservers,                                                                    \
    Text("password"), Bool("forceLoadOnProtectedKeyFailure"), Text("overrideConfigFilename"))                      \
  X(SetConfig, "mgr.SetConfig", kConfigurePassword, Text("configuration"))                                         \
  X(Reconfigure, "mgr.Reconfigure", kConfigurePassword, Text("configuration"))                                     \
  X(SaveConfig, "mgr.SaveConfig", kConfigurePassword, Int("allowUserInteraction"))                                 \
  X(DeleteConfig, "mgr.DeleteConfig", kConfigurePassword)                                                          \
  X(GetManagerState, "mgr.GetManagerState", kEveryone)                                                             \
  X(AddBucket, "mgr.AddBucket", kConfigurePassword, Text("configuration"))                                         \
  X(AddBackupJob, "mgr.AddBackupJob", kConfigurePassword, Int("bucketID"), Text("configuration"))                  \
  X(RemoveBackupJob, "mgr.RemoveBackupJob", kConfigurePassword, Int("bucketID"), Int("backupJobID"))               \
  X(RemoveBucket, "mgr.RemoveBucket", kConfigurePassword, Int("bucketID"))                                         \
  X(Login, "mgr.Login", kNoObservers, Bool("firstLogin"))                                                          \
  X(Startup, "mgr.Startup", kNoObservers)                                                                          \
  X(Shutdown, "mgr.Shutdown", kNoObservers)                                                                        \
  X(CopyLastOnlineException, "mgr.CopyLastOnlineException", kNoObservers)                                          \
  X(GetActiveConfiguration, "mgr.GetActiveConfiguration", kNoObservers)                                            \
  X(GetEmptyConfiguration, "mgr.GetEmptyConfiguration", kNoObservers)                                              \
  X(FlushLogs, "mgr.FlushLogs", kNoObservers)                                                                      \
  X(GetLastBackupLogEntry, "mgr.GetLastBackupLogEntry", kEveryone, Int64("lastModifiedTime"))                      \
  X(GetActiveOperationReport, "mgr.GetActiveOperationReport", kNoObservers, Int("bucketID"))                       \
  X(GetPendingOperationReport, "mgr.GetPendingOperationReport", kNoObservers, Int("bucketID"))                     \
  X(CancelActiveOperation, "mgr.CancelActiveOperation", kNoObservers, Int("bucketID"), Int("operationID"))         \
  X(CancelQueuedOperations, "mgr.CancelQueuedOperations", kNoObservers, Int("bucketID"))                           \
  X(ExpireClearCache, "mgr.ExpireClearCache", kNoObservers, Int("bucketID"), Int("cacheType"), Bool("clear"))      \
  X(RunBackup, "mgr.RunBackup", kNoObservers, Int("bucketID"), Int("backupJobID"))                                 \
  X(CancelBackupRestore, "mgr.CancelBackupRestore", kNoObservers, Int("bucketID"), Int("backupJobID"))             \
  X(RunConsistencyCheck, "mgr.RunConsistencyCheck", kNoObservers, Int("bucketID"))                                 \
  X(GetDirectoryListing, "mgr.GetDirectoryListing", kNoObservers, Int("bucketID"), Text("path"))                   \
  X(GetBackupVaultList, "mgr.GetBackupVaultList", kNoObservers, Int("bucketID"))                                   \
  X(GetBackupList, "mgr.GetBackupList", kNoObservers, Int("bucketID"), Text("backupGUID"))                         \
  X(OpenBackupVaultForRestore, "mgr.OpenBackupVaultForRestore", kNoObservers,                                      \
    Int("bucketID"), Text("backupGUID"), Bool("openIfNotPresent"))                                                 \
  X(GetBackupDirectoryListing, "mgr.GetBackupDirectoryListing", kNoObservers,                                      \
    Int("bucketID"), Text("backupGUID"), Int("backupID"), Text("path"), Bool("includeDirectories"),                \
    Bool("includeFiles"))                                                                                          \
  X(GetBackupDirectorySize, "mgr.GetBackupDirectorySize", kNoObservers,                                            \
    Int("bucketID"), Text("backupGUID"), Int("backupID"), Text("path"), Bool("includeSubdirs"))                    \
  X(GetSnapshotDirectoryListing, "mgr.GetSnapshotDirectoryListing", kNoObservers,                                  \
    Int("bucketID"), Text("path"), Int64("snapshotTime"))                                                          \
  X(StartBlockRestore, "mgr.StartBlockRestore", kNoObservers, Object("rfList"), Int("bucketID"), Text("backupGUID")) \
  X(StartLegacyRestore, "mgr.StartLegacyRestore", kNoObservers, Object("rfList"), Int("bucketID"))                 \
  X(StartBackupSearch, "mgr.StartBackupSearch", kNoObservers, Int("bucketID"), Int("backupJobID"), Int("notifyParam")) \
  X(StartBackupCleanup, "mgr.StartBackupCleanup", kConfigurePassword, Text("list"))                                \
  X(StartBackupGarbageCollection, "mgr.StartBackupGarbageCollection", kNoObservers, Int("bucketID"))               \
  X(StartBackupOptimization, "mgr.StartBackupOptimization", kNoObservers, Int("bucketID"))                         \
  X(GetNextBackupJobInfo, "mgr.GetNextBackupJobInfo", kEveryone)                                                   \
  X(RestartKeyManagerForBucketByID, "mgr.RestartKeyManagerForBucketByID", kNoObservers, Int("bucketID"))           \
  X(StartDrives, "mgr.StartDrives", kNoObservers)                                                                  \
  X(ShutdownDrives, "mgr.ShutdownDrives", kNoObservers)                                                            \
  X(RemapDrive, "mgr.RemapDrive", kNoObservers, Int("bucketID"))                                                   \
  X(EnableAllBackups, "mgr.EnableAllBackups", kNoObservers, Bool("enable"))                                        \
  X(IsAllBackupsEnabled, "mgr.IsAllBackupsEnabled", kNoObservers)                                                  \
  X(EnableSync, "mgr.EnableSync", kConfigurePassword, Bool("enable"))                                              \
  X(IsSyncEnabled, "mgr.IsSyncEnabled", kNoObservers)                                                              \
  X(IsActive, "mgr.IsActive", kEveryone)                                                                           \
  X(IsConfigured, "mgr.IsConfigured", kEveryone)                                                                   \
  X(UpgradeBucket, "mgr.UpgradeBucket", kConfigurePassword,                                                        \
    Int("bucketID"), Text("name"), Bool("highSecurity"), Text("password"), Bool("encryptFilenames"),               \
    Bool("delete"))                                                                                                \
  X(GetPlatform, "mgr.GetPlatform", kNoObservers)                                                                  \
  X(GetWindowsVersion, "mgr.GetWindowsVersion", kNoObservers)                                                      \
  X(GetMacVersion, "mgr.GetMacVersion", kNoObservers)                                                              \
  X(GetAvailableDrives, "mgr.GetAvailableDrives", kNoObservers)                                                    \
  X(NetAddConnection, "mgr.NetAddConnection", kNoObservers, Text("path"), Text("username"), Text("password"))      \
  X(NetCancelConnection, "mgr.NetCancelConnection", kNoObservers, Text("path"))                                    \
  X(ImpersonateNetworkUser, "mgr.ImpersonateNetworkUser", kNoObservers, Text("username"), Text("password"))        \
  X(RevertNetworkUserToSelf, "mgr.kMMgrRevertNetworkUserToSelf", kNoObservers)                                     \
  X(DirectoryExistsUTF8, "mgr.DirectoryExistsUTF8", kNoObservers, Text("path"))                                    \
  X(IsDirectoryWriteableUTF8, "mgr.IsDirectoryWriteableUTF8", kNoObservers, Text("path"))                          \
  X(HasBackupPrivilege, "mgr.HasBackupPrivilege", kNoObservers)                                                    \
  X(TestServiceNetConnection, "mgr.TestServiceNetConnection", kNoObservers)                                        \
  X(GetLocalDirectoryListing, "mgr.GetLocalDirectoryListing", kNoObservers, Text("path"), Bool("includeFiles"))    \
  X(CreateLocalDirectory, "mgr.CreateLocalDirectory", kNoObservers, Text("path"))                                  \
  X(GetWebAccessURLByBucketID, "mgr.GetWebAccessURLByBucketID", kNoObservers, Int("bucketID"))                     \
  X(RunSingleOnlineCheck, "mgr.RunSingleOnlineCheck", kNoObservers, Text("configuration"))                         \
  X(IsOnline, "mgr.IsOnline", kEveryone, Bool("useCache"))                                                         \
  X(UpdateNetworkDrives, "mgr.UpdateNetworkDrives", kNoObservers)                                                  \
  X(CheckAmazonS3Credentials, "mgr.CheckAmazonS3Credentials", kNoObservers, Text("accessKey"), Text("secretKey"))  \
  X(CheckConfigurePassword, "mgr.CheckConfigurePassword", kNoObservers, Text("password"))                          \
  X(CheckBucketPassword, "mgr.CheckBucketPassword", kNoObservers, Text("configuration"), Text("password"))         \
  X(CreateBucket, "mgr.CreateBucket", kConfigurePassword,                                                          \
    Int("bucketType"), Int("accountType"), Text("name"), Int("location"), Text("accessKey"))                       \
  X(ChangeBucketPassword, "mgr.ChangeBucketPassword", kConfigurePassword,                                          \
    Int("bucketID"), Optional(Text("oldPassword")), Optional(Text("password")), Bool("encryptFilenames"),          \
    Optional(Array("legacyKeys")))                                                                                 \
  X(GetBucketList, "mgr.GetBucketList", kNoObservers)                                                              \
  X(DeleteBucket, "mgr.DeleteBucket", kConfigurePassword, Int("accountType"), Text("name"), Text("accessKey"))     \
  X(DeleteBackupVault, "mgr.DeleteBackupVault", kConfigurePassword, Int("bucketID"), Text("backupGUID"))           \
  X(CreateBackupVault, "mgr.CreateBackupVault", kConfigurePassword, Int("bucketID"))                               \
  X(AsyncQueryBackupStats, "mgr.AsyncQueryBackupStats", kNoObservers,                                              \
    Int("bucketID"), Text("backupGUID"), Bool("startNewQuery"))                                                    \
  X(UpdateSubAccount, "mgr.UpdateSubAccount", kConfigurePassword, Text("password"))                                \
  X(IsSubAccountPasswordUpdatable, "mgr.IsSubAccountPasswordUpdatable", kNoObservers)                              \
  X(BackupConfig, "mgr.BackupConfig", kNoObservers)
// clang-format on

// A method by its operation: ManagerMethodID::kLoadConfig.
enum class ManagerMethodID : int {
#define KD_MANAGER_METHOD_ID(operation, ...) k##operation,
  KD_MANAGER_METHODS(KD_MANAGER_METHOD_ID)
#undef KD_MANAGER_METHOD_ID
};

namespace manager_methods::detail {

constexpr ManagerMethodParam Int(const char* name) { return {name, ManagerValue::kInt, false}; }
constexpr ManagerMethodParam Bool(const char* name) { return {name, ManagerValue::kBool, false}; }
constexpr ManagerMethodParam Text(const char* name) { return {name, ManagerValue::kString, false}; }
constexpr ManagerMethodParam Int64(const char* name) { return {name, ManagerValue::kInt64, false}; }
constexpr ManagerMethodParam Object(const char* name) { return {name, ManagerValue::kObject, false}; }
constexpr ManagerMethodParam Array(const char* name) { return {name, ManagerValue::kArray, false}; }
constexpr ManagerMethodParam Optional(ManagerMethodParam param) {
  param.optional = true;
  return param;
}

#define KD_MANAGER_METHOD_DECL(operation, name, rule, ...) \
  ManagerMethodDecl(#operation, name, ManagerCallerRule::rule, {__VA_ARGS__}),
inline constexpr ManagerMethodDecl kTable[] = {KD_MANAGER_METHODS(KD_MANAGER_METHOD_DECL)};
#undef KD_MANAGER_METHOD_DECL

}  // namespace manager_methods::detail

// Every method, in the order of ManagerMethodID.
inline constexpr std::span<const ManagerMethodDecl> kManagerMethods = manager_methods::detail::kTable;

constexpr const ManagerMethodDecl& ManagerMethod(ManagerMethodID id) { return kManagerMethods[size_t(id)]; }

// The method of exactly this wire name, or null.
constexpr const ManagerMethodDecl* FindManagerMethod(std::string_view name) {
  for (const ManagerMethodDecl& method : kManagerMethods)
    if (name == method.name) return &method;
  return nullptr;
}
