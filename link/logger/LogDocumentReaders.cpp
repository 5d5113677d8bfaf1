/*
 * Builds lists from document text: a shared template prepares and parses the document, then hands
 * its root to a function that fills the list. The document ends with that call, so a record must
 * not keep pointers into it. Each list has an owner before parsing starts, so an exception
 * discards a half-filled one.
 */
#include "link/logger/LogDocumentReaders.h"

#include <algorithm>

#include "foundation/base/KDException.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRText.h"
#include "service/logs/LogDocuments.h"
#include "service/surface/LinkRecordLists.h"

namespace {

// Parses the text and hands its root to read.
template <class Read>
void ReadDocument(const char* text, const char* failure, Read read) {
  KXMLDocument document;
  document.SetRefuseDoctype(true);  // the link's documents have none
  document.SetTextForm(XMLTextForm::kSystem);
  const int64_t limit = KXRParseDecimal(linkListMemoryLimitSetting.Get().c_str());
  // A negative limit becomes 0 first; converted directly, -1 would turn into the largest size_t
  // and lift the limit.
  document.SetMemoryLimit(size_t(std::max<int64_t>(limit, 0)));
  if (document.Parse(text ? text : "", false) != 1) KD_THROW(xXMLParseFailed, failure, document.GetErrorString());
  read(*document.Root());
}

}  // namespace

FoundFileListPtr FoundFilesFromXML(const char* text, const char* failure) {
  FoundFileListPtr list(new FoundFileList);
  ReadDocument(text, failure, [&](const KXMLElement& root) {
    for (const KXMLElement* child = root.children.First(); child; child = KXMLElement::Children::Next(child)) {
      // The record's size is charged to the document before the record is allocated. The record is
      // released to the list only after FromXML returned, so one that throws is deleted here.
      root.document->ChargeReaderMemory(sizeof(KFoundFile));
      auto found = std::make_unique<KFoundFile>();
      found->FromXML(*child);
      list->AddTail(found.release());
    }
  });
  return list;
}

std::unique_ptr<OperationInfoList> OperationLogFromXML(const char* text, const char* failure) {
  auto list = std::make_unique<OperationInfoList>();
  ReadDocument(text, failure, [&](const KXMLElement& root) { ReadOperationLogXML(*list, root); });
  return list;
}

BackupLogListPtr BackupLogFromXML(const char* text, const char* failure) {
  BackupLogListPtr list(new BackupLogList);
  ReadDocument(text, failure, [&](const KXMLElement& root) { ReadBackupLogXML(*list, root); });
  return list;
}
