/*
 * Converts a backup log record to an XML-RPC struct and back. Both directions spell the member
 * names out separately, so a name changed in one must change in the other. Reading checks a
 * member's type before using its value and limits the length of texts, which writing sends whole.
 */
#include "link/events/BackupLogStruct.h"

#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "service/logs/LogDocuments.h"

namespace {

int IntMember(const KXRStruct& s, const char* name) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kInt);
  return v->intValue;
}

// A text longer than keep bytes comes back shortened, so a record need not survive the round trip
// unchanged.
CStr TextMember(const KXRStruct& s, const char* name, size_t keep) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kString);
  return CStr(LogTextPrefix(v->text.View(), keep));
}

}  // namespace

// Returns a newly allocated struct that nothing here keeps, so the caller has to take ownership.
KXRStruct* BackupLogToStruct(const BackupLog& entry) {
  auto* s = new KXRStruct();
  s->AddInt("backupID", entry.backupID);
  s->AddInt64("startTime", entry.startTime);
  s->AddInt("duration", entry.duration);
  s->AddString("bucket", entry.bucket);
  s->AddInt("totalFileCount", entry.totalFileCount);
  s->AddInt("backupFileCount", entry.backupFileCount);
  s->AddInt64("backupFileSize", entry.backupFileSize);
  s->AddInt("errorCount", entry.errorCount);
  s->AddString("result", entry.result);
  s->AddString("jobName", entry.jobName);
  return s;
}

std::unique_ptr<BackupLog> BackupLogFromStruct(const KXRStruct& s) {
  // Held by a unique_ptr from the start, so a half-filled record is freed if a check below throws.
  auto entry = std::make_unique<BackupLog>();
  entry->backupID = IntMember(s, "backupID");
  // Times are 64-bit; a 32-bit int from an older service is taken too.
  const KXRValue* start = s.GetValue("startTime");
  if (start->kind == KXRValue::kInt)
    entry->startTime = start->intValue;
  else {
    start->CheckType(KXRValue::kInt64);
    entry->startTime = start->int64Value;
  }
  entry->duration = IntMember(s, "duration");
  entry->bucket = TextMember(s, "bucket", kMaxBucketBytes);
  entry->totalFileCount = IntMember(s, "totalFileCount");
  entry->backupFileCount = IntMember(s, "backupFileCount");
  // Only the 64-bit kind is taken here, matching AddInt64 above; a size of 3221225472 bytes would
  // not fit a 32-bit int.
  const KXRValue* size = s.GetValue("backupFileSize");
  size->CheckType(KXRValue::kInt64);
  entry->backupFileSize = size->int64Value;
  entry->errorCount = IntMember(s, "errorCount");
  entry->result = TextMember(s, "result", kMaxTextBytes);
  entry->jobName = TextMember(s, "jobName", kMaxTextBytes);
  return entry;
}
