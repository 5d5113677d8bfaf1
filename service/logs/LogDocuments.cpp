/*
 * Turns in-memory log lists into XML text and parsed XML back into lists. The writers append to
 * the caller's string. The readers walk the root's children in order, charge each child to its
 * document before building anything from it, then convert its attributes and append the record.
 * Writer and reader are tied together by nothing but the attribute names, so a name changed on one
 * side silently reads as 0 or empty on the other.
 */
#include "service/logs/LogDocuments.h"

#include <memory>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRText.h"

namespace {

// The empty default spares the number and text helpers below a null pointer when the attribute is
// missing.
const char* Attribute(const KXMLElement& element, const char* name) { return element.GetAttribute(name, ""); }

int32_t Int32(const KXMLElement& element, const char* name) { return KXRParseInt32(Attribute(element, name)); }

int64_t Int64(const KXMLElement& element, const char* name) { return KXRParseDecimal(Attribute(element, name)); }

// The text is cut before it is copied, so an oversized attribute does not first become an equally
// large string.
CStr Prefix(const KXMLElement& element, const char* name, size_t keep) {
  return CStr(LogTextPrefix(Attribute(element, name), keep));
}

// What a reader builds of one child counts against its document's memory limit, so a
// document of many tiny elements cannot build a list many times its own size.
void Charge(const KXMLElement& child, size_t recordSize) {
  if (!child.document) return;
  // The extra byte per value makes empty attributes count too: values "7" and "abc" add (1 + 1) +
  // (3 + 1) = 6 bytes to recordSize.
  size_t cost = recordSize;
  for (const KXMLAttribute* a = child.attributes.First(); a; a = KXMLElement::Attributes::Next(a))
    cost += size_t(a->value.length) + 1;
  child.document->ChargeReaderMemory(cost);
}

}  // namespace

std::string_view LogTextPrefix(std::string_view text, size_t keep) {
  // Past this return text[keep] exists, which the byte tests below rely on.
  if (text.size() <= keep) return text;
  // Back over the continuation bytes of a character cut in two (at most three of them).
  size_t cut = keep;
  // The byte at cut is the first one dropped; while it continues a character, the cut moves left.
  // For 61 C3 A9 with keep 2, A9 at index 2 moves it to 1, where C3 starts a character, so just 61
  // stays.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; i++) cut--;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = keep;  // not UTF-8: bytes as they are
  return text.substr(0, cut);
}

void WriteFoundFilesXML(const FoundFileList* list, CStr& out) {
  out.Append("<foundFiles>");
  if (list)
    for (const KFoundFile* f = list->First(); f; f = FoundFileList::Next(f)) f->ToXML(out);
  out.Append("</foundFiles>");
}

void WriteBackupLogXML(const BackupLogList* list, CStr& out) {
  out.Append("<backupLog>");
  if (list)
    for (const BackupLog* e = list->First(); e; e = BackupLogList::Next(e))
      out.AppendFormat(
          "<entry backupID='%lld' startTime='%lld' duration='%d' bucket='%s' totalFileCount='%d' "
          "totalBackupSize='%lld' backupFileCount='%d' backupFileSize='%lld' errorCount='%d' result='%s' "
          "jobName='%s' />",
          static_cast<long long>(e->backupID), static_cast<long long>(e->startTime), e->duration, XMLEncode(e->bucket),
          e->totalFileCount, static_cast<long long>(e->totalBackupSize), e->backupFileCount,
          static_cast<long long>(e->backupFileSize), e->errorCount, XMLEncode(e->result), XMLEncode(e->jobName));
  out.Append("</backupLog>");
}

void WriteOperationLogXML(const OperationInfoList& list, CStr& out) {
  out.Append("<operationLog>");
  for (const OperationInfo* e = list.First(); e; e = OperationInfoList::Next(e))
    out.AppendFormat(
        "<info opType='%d' bucket='%s' remotePath='%s' fileSize='%lld' amountTransferred='%lld' startTime='%lld' "
        "duration='%d' result='%s' details='%s' />",
        e->opType, XMLEncode(e->bucket), XMLEncode(e->remotePath), static_cast<long long>(e->fileSize),
        static_cast<long long>(e->amountTransferred), static_cast<long long>(e->startTime), e->duration,
        XMLEncode(e->result), XMLEncode(e->details));
  out.Append("</operationLog>");
}

void ReadOperationLogXML(OperationInfoList& list, const KXMLElement& root) {
  for (const KXMLElement* child = root.children.First(); child; child = KXMLElement::Children::Next(child)) {
    const KXMLElement& e = *child;
    // Charged first, so a document over its limit throws before the list takes memory for this
    // child.
    Charge(e, sizeof(OperationInfo));
    // AddEntry copies the texts, so the list does not depend on the XML document afterwards. Lines
    // appended before a failure stay in the list.
    if (!list.AddEntry(Int32(e, "opType"), Attribute(e, "bucket"), Attribute(e, "remotePath"), Int64(e, "fileSize"),
                       Int64(e, "amountTransferred"), Int64(e, "startTime"), Int32(e, "duration"),
                       Attribute(e, "result"), Attribute(e, "details")))
      KD_THROW(xFailed, "Out of memory reading an operation log");
  }
}

void ReadBackupLogXML(BackupLogList& list, const KXMLElement& root) {
  for (const KXMLElement* child = root.children.First(); child; child = KXMLElement::Children::Next(child)) {
    const KXMLElement& e = *child;
    Charge(e, sizeof(BackupLog));
    // Held by the unique_ptr until it is filled, so a throw on the way frees it and nothing half
    // read enters the list.
    auto entry = std::make_unique<BackupLog>();
    entry->backupID = Int64(e, "backupID");
    entry->startTime = Int64(e, "startTime");
    entry->duration = Int32(e, "duration");
    entry->bucket = Prefix(e, "bucket", kMaxBucketBytes);
    entry->totalFileCount = Int32(e, "totalFileCount");
    entry->totalBackupSize = Int64(e, "totalBackupSize");
    entry->backupFileCount = Int32(e, "backupFileCount");
    entry->backupFileSize = Int64(e, "backupFileSize");
    entry->errorCount = Int32(e, "errorCount");
    entry->result = Prefix(e, "result", kMaxTextBytes);
    entry->jobName = Prefix(e, "jobName", kMaxTextBytes);
    list.AddTail(entry.release());
  }
}
