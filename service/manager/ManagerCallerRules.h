// ManagerCallerRules: which link methods a caller may call at all, and what a caller of
// the manager's link methods may do beyond calling them. Administrators (uid 0, the admin group, install-token holders:
// KXRCaller::admin or tokenHolder) and the process itself (no caller) may do everything. Other local users act with
// their own uid on local folders and restore destinations; they and relay guests never read configuration secrets (a
// placeholder stands in, and a placeholder sent back keeps the stored value) and never change scripts. Relay guests
// have no uid: their local-folder and restore calls run as the service. A refusal is xAccessDenied (97) and applies
// nothing. The wire-level rules are in docs/link-sessions.md. Any thread may call these; the configurations passed
// belong to the calling thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/xmlrpc/KXRCaller.h"

class BackupJobConfig;
class BucketConfig;
class FoundBucketInfo;
class GlobalConfig;
class RestoreFileList;
class ScopedFsIdentity;

// The text that stands in for a secret a caller may not read.
inline constexpr const char* kSecretPlaceholder = "********";

// True for the process itself (null) and for administrators.
bool CallerIsAdmin(const KXRCaller* caller);

// Who may call which link method, checked by the dispatcher's gate before any target
// runs. Administrators and the process itself call every method. Other local users are
// observers: they call only "Hello", "Ping", "ManagerRetain", "ManagerRelease",
// "GetEvents" (their own queue, no debug lines, a status without file names) and the
// status methods a monitor shows the service's state with (the "mgr." methods whose rule
// in ManagerMethods.h is kEveryone). Relay guests call every method but the
// administrators' own ("SetDebugLevel", "ClearConfig"). A refusal is xAccessDenied (97);
// nothing has run.
enum class CallerClass { kAdmin, kRelayGuest, kObserver };
CallerClass ClassOfCaller(const KXRCaller* caller);
bool MayCallMethod(CallerClass who, const char* method);
void CheckMayCallMethod(const KXRCaller* caller, const char* method);
// The methods that change the configuration or what the service keeps in storage (rule
// kConfigurePassword in ManagerMethods.h): while the configuration asks the configure
// password, only the process itself and identities that passed
// "mgr.CheckConfigurePassword" call them.
bool MethodChangesConfiguration(const char* method);
// True when the caller may read configuration secrets (administrators only).
bool CallerMayReadSecrets(const KXRCaller* caller);

// Scripts: a non-admin caller's configuration may not differ from the stored one in any
// job's scriptsEnabled or script texts (a new job counts as differing when it enables or
// names a script). stored may be null (nothing configured).
void CheckScriptChanges(const KXRCaller* caller, const GlobalConfig* stored, const GlobalConfig& incoming);
void CheckNewJobScripts(const KXRCaller* caller, const BackupJobConfig& job);
// A non-admin caller may not load the configuration from a file of its choice (the file
// could bring its own scripts): a non-empty overrideConfigFilename is refused.
void CheckConfigFileChoice(const KXRCaller* caller, const char* overrideConfigFilename);
// Deleting the settings file is for administrators, as clearing the configuration is.
void CheckConfigDeletion(const KXRCaller* caller);

// Secrets: the passwords (login, proxy, network shares), the storage accounts' and disks'
// secret keys, the disks' encryption and decryption keys, and the configuration's
// encryption key. Hide replaces each one that is set with the placeholder (its modified
// flag stays). Keep puts the stored value back wherever the incoming one is the
// placeholder, matching disks by bucket name, access key and account type, storage
// accounts by access key, jobs by backupJobID and shares by path and user name; a list of
// keys holding a placeholder is kept whole as stored. A placeholder with nothing stored
// to match becomes empty (a new random key for the configuration's key). The proxy
// password is kept only for the stored proxy server and user name: else xAccessDenied.
// The secrets of disks hidden by HideBucketSecrets and HideFoundBucketSecrets (created or
// found, not yet configured) are remembered for the process's life (the latest few
// hundred), so that adding such a disk with its placeholders keeps them.
// The login ticket counts as a secret here: the account service hands out storage keys
// for it.
void HideConfigSecrets(GlobalConfig& config);
void KeepStoredSecrets(GlobalConfig& incoming, const GlobalConfig* stored);
void HideBucketSecrets(BucketConfig& bucket);
void KeepStoredBucketSecrets(BucketConfig& incoming, const GlobalConfig* stored);
void HideFoundBucketSecrets(FoundBucketInfo* first);  // the whole list from first on
// A proxy text (ConfigProxyServer::GetProxyURL's form) whose password is the placeholder
// gets the stored proxy's password, under the rule above.
void KeepStoredProxySecret(CStr& proxyText, const GlobalConfig* stored);

// Restore lists of non-admin local callers: defaultOwner becomes the caller's uid:gid (the
// gid from the user database when the front knows none) and every local destination must
// be writable by the caller, checked under the caller's filesystem ids: the destination
// itself when it exists, else the nearest existing folder above it; else xAccessDenied.
void CheckRestoreList(const KXRCaller* caller, RestoreFileList& list);

// Local-folder calls: for a non-admin local caller, the calling thread takes the caller's
// filesystem ids for the guard's life (null for administrators and relay guests). A
// non-admin local caller without a uid, or whose group cannot be found, is refused.
std::unique_ptr<ScopedFsIdentity> CallerFsScope(const KXRCaller* caller);
