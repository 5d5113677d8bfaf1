/*
 * Writes the space figures of a vault as one XML element and reads them back. The two directions
 * share nothing but the seven attribute names, so a name changed in one must change in the other,
 * or that figure reads as 0.
 */
#include "backup/db/BackupStats.h"

#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRText.h"

void BackupStats::Serialize(CStr& out) const {
  // Appends, so what out already holds stays. Only numbers are filled in, so nothing needs XML
  // escaping.
  out.AppendFormat(
      "<backupStats currentBackupFiles='%d' oldBackupFiles='%d' currentBackupTotalSize='%lld' "
      "oldBackupTotalSize='%lld' currentBackupBlockSize='%lld' oldBackupBlockSize='%lld' garbageSize='%lld'  />",
      currentBackupFiles, oldBackupFiles, static_cast<long long>(currentBackupTotalSize),
      static_cast<long long>(oldBackupTotalSize), static_cast<long long>(currentBackupBlockSize),
      static_cast<long long>(oldBackupBlockSize), static_cast<long long>(garbageSize));
}

void BackupStats::Deserialize(const KXMLElement& value) {
  const KXMLElement* e = value.FindChild("backupStats");
  if (!e) return;
  currentBackupFiles = KXRParseInt32(e->GetAttribute("currentBackupFiles", "0"));
  oldBackupFiles = KXRParseInt32(e->GetAttribute("oldBackupFiles", "0"));
  currentBackupTotalSize = KXRParseDecimal(e->GetAttribute("currentBackupTotalSize", "0"));
  oldBackupTotalSize = KXRParseDecimal(e->GetAttribute("oldBackupTotalSize", "0"));
  currentBackupBlockSize = KXRParseDecimal(e->GetAttribute("currentBackupBlockSize", "0"));
  oldBackupBlockSize = KXRParseDecimal(e->GetAttribute("oldBackupBlockSize", "0"));
  garbageSize = KXRParseDecimal(e->GetAttribute("garbageSize", "0"));
}
