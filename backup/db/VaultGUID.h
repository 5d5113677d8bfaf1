// Vault GUIDs enter local file names ("<guid>-backup.db", "<guid>-search.db",
// "<guid>-<chunk>.chunk") and object keys, and they come from outside: settings, vault
// name objects, downloaded snapshots, the service link. Only letters, digits and '-' are
// accepted wherever one is read. Reentrant.
#pragma once

#include "foundation/base/CStr.h"

// True for a non-empty text of ASCII letters, digits and '-' only.
bool IsValidVaultGUID(const char* guid);
// Throws xInvalidFilename "Invalid backup vault id: <guid>" unless IsValidVaultGUID.
void CheckVaultGUID(const char* guid);

// "<folder><guid><suffix>" for a checked GUID; folder ends with '/' (a disk's cache
// folder). The vault database is VaultFilePath(folder, guid, "-backup.db"), the search
// database VaultFilePath(folder, guid, "-search.db").
CStr VaultFilePath(const CStr& folder, const char* guid, const char* suffix);
