// libFuzzer target of the list documents of the service link (docs/fuzzing.md): each
// input is read as a bucketList, a backupVaultList and a backupList document. Besides
// crashes, leaks and undefined behaviour, it stops when anything but "xXMLParseFailed"
// leaves a reader, when the readers disagree on whether the text is a list or on its
// number of records, and when a list read, written and read again, changes (after the
// first trip, which settles CR LF into a line feed) for lists of up to 256 records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "fuzz/FuzzSupport.h"
#include "service/surface/LinkRecordLists.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::SucceedsOrRefuses;

constexpr size_t kMostRecordsWritten = 256;

std::string Str(const CStr& s) { return std::string(s.View()); }

// A text as it reads back: CR LF as one line feed.
std::string ReadBack(const CStr& text) {
  std::string s(text.View());
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
  return s;
}

bool SameVaults(const std::vector<BackupVaultInfo>& a, const std::vector<BackupVaultInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ReadBack(a[i].backupGUID) != Str(b[i].backupGUID) || ReadBack(a[i].configGUID) != Str(b[i].configGUID) ||
        ReadBack(a[i].machineID) != Str(b[i].machineID) || ReadBack(a[i].computerName) != Str(b[i].computerName) ||
        a[i].timeStamp != b[i].timeStamp)
      return false;
  return true;
}

bool SameBackups(const BackupInfoList& a, const BackupInfoList& b) {
  if (a.Count() != b.Count()) return false;
  for (const BackupInfo *x = a.First(), *y = b.First(); x; x = BackupInfoList::Next(x), y = BackupInfoList::Next(y))
    if (x->backupId != y->backupId || x->startDate != y->startDate) return false;
  return true;
}

void WriteSeeds(const char* folder) {
  FoundBucketList buckets;
  for (int i = 0; i < 2; i++) {
    auto* info = new FoundBucketInfo;
    info->fileName = i ? "kd2-0123456789abcdef0123456789abcdef-eu" : "photos";
    info->displayName = "Tom's <Photos> & more";
    info->secretKey = "secret";
    info->plusServer = "eu-s7.gateway.example";
    info->type = i + 1;
    buckets.AddTail(info);
  }
  fuzzsupport::WriteSeed(folder, "buckets", Str(BucketListToXML(kBucketListRoot, buckets)));
  buckets.RemoveAll(true);

  std::vector<BackupVaultInfo> vaults(2);
  vaults[0].backupGUID = "{6F1C2B3A-0000-4000-8000-123456789ABC}";
  vaults[0].configGUID = "{C0}";
  vaults[0].machineID = "machine";
  vaults[0].computerName = "Tom's \"PC\"\tctl\x01\r\nend";
  vaults[0].timeStamp = (int64_t(1) << 32) + 5;
  vaults[1].timeStamp = -1;
  fuzzsupport::WriteSeed(folder, "vaults", Str(BackupVaultListToXML(kBackupVaultListRoot, vaults)));

  BackupInfoList backups;
  for (int i = 0; i < 3; i++) {
    auto* backup = new BackupInfo;
    backup->backupId = i + 1;
    backup->startDate = 1700000000 + 3600 * i;
    backups.AddTail(backup);
  }
  fuzzsupport::WriteSeed(folder, "backups", Str(BackupListToXML(kBackupListRoot, backups)));
  backups.RemoveAll(true);

  fuzzsupport::WriteSeed(folder, "foreign-names",
                         "<list><run backupID='12x' startTime=' -7'/><v timeStamp='99999999999999999999'/></list>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugLevel(0);
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  FoundBucketListPtr buckets;
  std::vector<BackupVaultInfo> vaults;
  BackupInfoListPtr backups;
  const bool bucketsRead = SucceedsOrRefuses(xXMLParseFailed, [&] { buckets = BucketListFromXML(text.c_str()); });
  const bool vaultsRead = SucceedsOrRefuses(xXMLParseFailed, [&] { vaults = BackupVaultListFromXML(text.c_str()); });
  const bool backupsRead = SucceedsOrRefuses(xXMLParseFailed, [&] { backups = BackupListFromXML(text.c_str()); });
  // Inputs stay far below the memory limit: the three agree.
  Check(bucketsRead == vaultsRead && vaultsRead == backupsRead);
  if (!bucketsRead) return 0;
  Check(buckets->Count() == int(vaults.size()) && backups->Count() == int(vaults.size()));
  // An empty child is written back fifty times longer (a disk's element has eleven
  // attributes): the trips are for lists of a size a mutation explores, so that a run's
  // time goes to the readers.
  if (vaults.size() > kMostRecordsWritten) return 0;

  // Two trips: the second writes what the first did.
  const CStr bucketsXML = BucketListToXML(kBucketListRoot, *buckets);
  const FoundBucketListPtr bucketsAgain = BucketListFromXML(bucketsXML.c_str());
  Check(bucketsAgain->Count() == buckets->Count());
  const CStr bucketsXMLAgain = BucketListToXML(kBucketListRoot, *bucketsAgain);
  Check(Str(bucketsXMLAgain) == Str(bucketsXML));

  const std::vector<BackupVaultInfo> vaultsAgain =
      BackupVaultListFromXML(BackupVaultListToXML(kBackupVaultListRoot, vaults).c_str());
  Check(SameVaults(vaults, vaultsAgain));

  const BackupInfoListPtr backupsAgain = BackupListFromXML(BackupListToXML(kBackupListRoot, *backups).c_str());
  Check(SameBackups(*backups, *backupsAgain));
  return 0;
}
