/*
 * Decides, without touching a window, which operation types a general stop covers, how many backup
 * jobs exist, and which folder or web address a command may open. The functions keep no state
 * between calls. The two that check text return it only after their tests have passed and throw
 * otherwise.
 */
#include "monitor/main/MainCommandRules.h"

#include <strings.h>

#include <string>

#include "config/GlobalConfig.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"

bool StopsWithAllBackups(int opType) {
  return opType == BackupSearch || opType == Backup || opType == Restore || opType == BlockBackup;
}

BackupJobCount CountBackupJobs(const GlobalConfig& config) {
  BackupJobCount count;
  for (const BucketConfig* bucket = config.buckets.First(); bucket; bucket = config.buckets.Next(bucket)) {
    for (const BackupJobConfig* job = bucket->backupJobs.First(); job; job = bucket->backupJobs.Next(job)) {
      count.count++;
      // Overwritten for each job, so the two ids name a definite job only when count ends at 1;
      // without jobs they stay 0.
      count.bucketID = bucket->bucketID.value;
      count.backupJobID = job->backupJobID.value;
    }
  }
  return count;
}

namespace {

bool HasDotDotComponent(const std::string& path) {
  size_t start = 0;
  // Walks the parts between slashes: "/mnt/../x" gives "", "mnt" and then "..", which ends the
  // search. A name such as "a..b" is one part and does not match.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

CStr NetworkDriveFolder(const char* value, int platform) {
  const std::string text = value ? value : "";
  KD_ASSERT_TEXT(!text.empty(), "bucketConfig->networkDrive.IsEnabled(GetManager()->GetPlatform())");
  if (text[0] == '-' || HasDotDotComponent(text) || text.find('\0') != std::string::npos)
    KD_THROW(xInvalidPath, "Not a network drive folder: %s", text.c_str());
  if (platform == 1) {
    if (text.find('/') != std::string::npos) KD_THROW(xInvalidPath, "Not a volume name: %s", text.c_str());
    return CStr::Format("/Volumes/%s", text.c_str());
  }
  if (text[0] != '/') KD_THROW(xInvalidPath, "Not a network drive folder: %s", text.c_str());
  return CStr(text.c_str());
}

CStr WebInterfaceURL(const char* url, int bucketID) {
  const std::string text = url ? url : "";
  if (text.empty()) KD_THROW(xInvalidBucketID, "Unable to get web access URL for bucketID=%d", bucketID);
  size_t host = 0;
  if (strncasecmp(text.c_str(), "http://", 7) == 0)
    host = 7;
  else if (strncasecmp(text.c_str(), "https://", 8) == 0)
    host = 8;
  if (host == 0 || host >= text.size() || text[host] == '/' ||
      text.find_first_of(" \t\r\n\"'<>\\`", 0) != std::string::npos)
    KD_THROW(xInvalidPath, "Not a web address: %s", text.c_str());
  return CStr(text.c_str());
}
