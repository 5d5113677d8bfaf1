/*
 * Builds vault file paths only from GUIDs that pass the character check, so a GUID cannot bring in
 * a '/' or '.' that leads out of the folder.
 */
#include "backup/db/VaultGUID.h"

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLText.h"

bool IsValidVaultGUID(const char* guid) {
  if (!guid || !*guid) return false;
  for (const char* p = guid; *p; p++) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void CheckVaultGUID(const char* guid) {
  if (!IsValidVaultGUID(guid)) KD_THROW(xInvalidFilename, "Invalid backup vault id: %s", XMLEncode(guid ? guid : ""));
}

CStr VaultFilePath(const CStr& folder, const char* guid, const char* suffix) {
  // Checked before any part of the path is built; null and empty GUIDs throw too.
  CheckVaultGUID(guid);
  CStr path(folder);
  path.Append(guid);
  path.Append(suffix ? suffix : "");
  return path;
}
