/*
 * Converts a backup-history entry to an XML-RPC struct and back. The member names and value kinds
 * are all that ties the two directions together, so a change in one function needs its match in
 * the other. Reading goes through small helpers that check a value's kind before using its field,
 * so a wrong kind ends the read with an exception.
 */
#include "service/surface/BackupLogStruct.h"

#include <cstdint>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "service/logs/LogDocuments.h"

namespace {

// A missing member throws inside GetValue, so the result needs no null test.
int IntMember(const KXRStruct& s, const char* name) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kInt);
  return v->intValue;
}

// A 64-bit integer member; a 32-bit int (an older service's form) is taken too.
int64_t IntegerMember(const KXRStruct& s, const char* name) {
  const KXRValue* v = s.GetValue(name);
  if (v->kind == KXRValue::kInt) return v->intValue;
  v->CheckType(KXRValue::kInt64);
  return v->int64Value;
}

// The limit keep counts bytes, not characters.
CStr TextMember(const KXRStruct& s, const char* name, size_t keep) {
  const KXRValue* v = s.GetValue(name);
  v->CheckType(KXRValue::kString);
  return CStr(LogTextPrefix(v->text.View(), keep));
}

}  // namespace

// The struct is allocated here and belongs to the caller.
KXRStruct* BackupLogToStruct(const BackupLog& entry) {
  auto* s = new KXRStruct();
  // An int while the id fits, as monitors that read only ints expect.
  if (entry.backupID >= INT32_MIN && entry.backupID <= INT32_MAX)
    s->AddInt("backupID", int(entry.backupID));
  else
    s->AddInt64("backupID", entry.backupID);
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

// A throw from any member frees the half-filled entry, so the caller gets a whole entry or none.
std::unique_ptr<BackupLog> BackupLogFromStruct(const KXRStruct& s) {
  auto entry = std::make_unique<BackupLog>();
  entry->backupID = IntegerMember(s, "backupID");
  entry->startTime = IntegerMember(s, "startTime");
  entry->duration = IntMember(s, "duration");
  entry->bucket = TextMember(s, "bucket", kMaxBucketBytes);
  entry->totalFileCount = IntMember(s, "totalFileCount");
  entry->backupFileCount = IntMember(s, "backupFileCount");
  // Not read through IntegerMember, because a 32-bit int is refused for the size.
  const KXRValue* size = s.GetValue("backupFileSize");
  size->CheckType(KXRValue::kInt64);
  entry->backupFileSize = size->int64Value;
  entry->errorCount = IntMember(s, "errorCount");
  entry->result = TextMember(s, "result", kMaxTextBytes);
  entry->jobName = TextMember(s, "jobName", kMaxTextBytes);
  return entry;
}
