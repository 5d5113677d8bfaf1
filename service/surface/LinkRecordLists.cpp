/*
 * Turns lists of records into XML text and back. The writers frame their records with OpenList and
 * CloseList and append to one string. Each reader hands ReadList a callback; ReadList parses the
 * text, charges memory for one child element at a time and then lets the callback append and fill
 * a record. Failures leave as exceptions, so a caller gets the whole list or none.
 */
#include "service/surface/LinkRecordLists.h"

#include <algorithm>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRText.h"

KestrelSetting linkListMemoryLimitSetting("linkListMemoryLimit", "268435456");

namespace {

// The name goes in without XMLEncode, so it must already be a valid element name.
void OpenList(CStr& out, const char* rootName) { out.AppendFormat("<%s>", rootName ? rootName : ""); }
void CloseList(CStr& out, const char* rootName) { out.AppendFormat("</%s>", rootName ? rootName : ""); }

// Parses a list document and hands each child element of its root, in document order, to
// read. What a record copies of its element is charged to the document's memory limit
// before the record is made, so the list and the document stay within the limit together.
template <class Read>
void ReadList(const char* text, size_t recordSize, Read read) {
  KXMLDocument document;
  document.SetRefuseDoctype(true);  // the link's documents have none
  document.SetTextForm(XMLTextForm::kSystem);
  const int64_t limit = KXRParseDecimal(linkListMemoryLimitSetting.Get().c_str());
  // Clamping comes before the cast because a negative setting such as -1 would turn into a huge
  // size_t. The limit is set before Parse so that it covers the parsing too.
  document.SetMemoryLimit(size_t(std::max<int64_t>(limit, 0)));
  if (document.Parse(text ? text : "", false) != 1)
    KD_THROW(xXMLParseFailed, "Unable to parse list: %s", document.GetErrorString());
  for (const KXMLElement* child = document.Root()->children.First(); child;
       child = KXMLElement::Children::Next(child)) {
    // Every attribute counts, even one the callback ignores, with one byte more for a terminator:
    // backupID='12' startTime='1700000000' costs recordSize + 3 + 11.
    size_t cost = recordSize;
    for (const KXMLAttribute* a = child->attributes.First(); a; a = KXMLElement::Attributes::Next(a))
      cost += size_t(a->value.length) + 1;
    // Only the charge is inside the try, so exceptions from read pass through unchanged.
    try {
      document.ChargeReaderMemory(cost);
    } catch (const KDException&) {
      KD_THROW(xXMLParseFailed, "Unable to parse list: memory limit exceeded (%lld bytes)",
               static_cast<long long>(limit));
    }
    // The element belongs to the local document, so read must copy what it keeps.
    read(*child);
  }
}

CStr Attribute(const KXMLElement& element, const char* name) { return CStr(element.GetAttribute(name, "")); }

int64_t Decimal(const KXMLElement& element, const char* name) {
  return KXRParseDecimal(element.GetAttribute(name, "0"));
}

int32_t Int32(const KXMLElement& element, const char* name) { return KXRParseInt32(element.GetAttribute(name, "0")); }

}  // namespace

CStr BucketListToXML(const char* rootName, const FoundBucketList& list) {
  CStr out;
  OpenList(out, rootName);
  for (const FoundBucketInfo* info = list.First(); info; info = FoundBucketList::Next(info)) info->ToXML(out);
  CloseList(out, rootName);
  return out;
}

CStr BackupVaultListToXML(const char* rootName, const std::vector<BackupVaultInfo>& list) {
  CStr out;
  OpenList(out, rootName);
  // BackupVaultListFromXML looks these attributes up by the same names; a mismatch would read as
  // empty or 0 without an error.
  for (const BackupVaultInfo& vault : list)
    out.AppendFormat(
        "<backupVaultInfo backupGUID='%s' configGUID='%s' machineID='%s' computerName='%s' timeStamp='%lld' />",
        XMLEncode(vault.backupGUID), XMLEncode(vault.configGUID), XMLEncode(vault.machineID),
        XMLEncode(vault.computerName), static_cast<long long>(vault.timeStamp));
  CloseList(out, rootName);
  return out;
}

CStr BackupListToXML(const char* rootName, const BackupInfoList& list) {
  CStr out;
  OpenList(out, rootName);
  // Both values are numbers, so nothing here needs XMLEncode.
  for (const BackupInfo* backup = list.First(); backup; backup = BackupInfoList::Next(backup))
    out.AppendFormat("<backupInfo backupID='%d' startTime='%lld' />", backup->backupId,
                     static_cast<long long>(backup->startDate));
  CloseList(out, rootName);
  return out;
}

FoundBucketListPtr BucketListFromXML(const char* text) {
  FoundBucketListPtr list(new FoundBucketList);
  ReadList(text, sizeof(FoundBucketInfo), [&](const KXMLElement& child) {
    auto* info = new FoundBucketInfo;
    // Linked in before it is filled, so that if FromXML throws the record is already in the list
    // and not held by this pointer alone.
    list->AddTail(info);
    info->FromXML(child);
  });
  return list;
}

std::vector<BackupVaultInfo> BackupVaultListFromXML(const char* text) {
  std::vector<BackupVaultInfo> list;
  // The vector doubles as it grows: charge each record twice.
  ReadList(text, 2 * sizeof(BackupVaultInfo), [&](const KXMLElement& child) {
    // The reference holds only until the next emplace_back, which may move the records.
    BackupVaultInfo& vault = list.emplace_back();
    vault.backupGUID = Attribute(child, "backupGUID");
    vault.configGUID = Attribute(child, "configGUID");
    vault.machineID = Attribute(child, "machineID");
    vault.computerName = Attribute(child, "computerName");
    vault.timeStamp = Decimal(child, "timeStamp");
  });
  return list;
}

BackupInfoListPtr BackupListFromXML(const char* text) {
  BackupInfoListPtr list(new BackupInfoList);
  ReadList(text, sizeof(BackupInfo), [&](const KXMLElement& child) {
    auto* backup = new BackupInfo;
    list->AddTail(backup);
    // The document's names differ from the fields: backupID fills backupId, and startTime fills
    // startDate.
    backup->backupId = Int32(child, "backupID");
    backup->startDate = Decimal(child, "startTime");
  });
  return list;
}
