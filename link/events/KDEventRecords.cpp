/*
 * Builds the payload text of the event records from the values of a notification. The functions
 * share no state: each fills a new string and returns it. Numbers are formatted directly and texts
 * and paths are encoded first, while search data, deleted-file lists and exceptions bring XML of
 * their own, which goes in as it is.
 */
#include "link/events/KDEventRecords.h"

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"

namespace KDEventRecords {

namespace {

// name goes in unencoded, so it must be a plain element name, as the callers' literals are.
CStr PathElement(const char* name, const CStr& path) {
  CStr out;
  out.AppendFormat("<%s path=\"%s\" />", name, XMLEncode(path).c_str());
  return out;
}

}  // namespace

CStr BackupFileList(const BackupThreadSearchData* searchData, const DeletedFileList* deletedFiles, int bucketID,
                    int backupJobID, int notifyParam) {
  CStr out;
  out.AppendFormat("<backupFileList bucketId=\"%d\" backupJobId=\"%d\" notifyParam=\"%d\">", bucketID, backupJobID,
                   notifyParam);
  // With both pointers null the element keeps its three attributes and has no content.
  if (searchData) searchData->WriteXML(out);
  if (deletedFiles) deletedFiles->ToXML(out);
  out.Append("</backupFileList>");
  return out;
}

CStr DebugPrint(const CStr& text) {
  // Converted here rather than by XMLEncode, which would log the conversion: a debug line
  // about a debug line.
  if (!IsValidUTF8(text.c_str(), text.Length())) return XMLEncode(SystemEncodingToUTF8(text.c_str()));
  return XMLEncode(text);
}

CStr Exception(int type, const KDException& e, const CStr& description) {
  CStr out;
  out.AppendFormat("<type>%d</type>", type);
  // Already XML; encoding it again would turn its tags into text. The three parts stand side by
  // side without an enclosing element.
  out.Append(KXRMethodResponse::ExceptionToXML(e));
  out.Append("<description>");
  out.Append(XMLEncode(description));
  out.Append("</description>");
  return out;
}

CStr ClearException(int key) {
  CStr out;
  out.AppendFormat("%d", key);
  return out;
}

CStr MapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) {
  CStr out;
  out.AppendFormat("<mapping skipPrefix=\"%s\" port=\"%d\" localPath=\"%s\" localhostDriveMapping=\"%d\" />",
                   XMLEncode(skipPrefix).c_str(), port, XMLEncode(localPath).c_str(), localhostDriveMapping ? 1 : 0);
  return out;
}

CStr UnmapDrive(const CStr& localPath) { return XMLEncode(localPath); }

CStr FileSync(const CStr& path, int fse, int fso) {
  CStr out;
  out.AppendFormat("<sync path=\"%s\" fse=\"%d\" fso=\"%d\" />", XMLEncode(path).c_str(), fse, fso);
  return out;
}

// Shares the element name sync with FileSync but has no fse and fso, so the event type must tell
// the two apart.
CStr RefreshSyncFolderIcon(const CStr& path) { return PathElement("sync", path); }

CStr MoveToTrashOrDelete(const CStr& path) { return PathElement("data", path); }

CStr ShowConfiguration(int sc) {
  CStr out;
  out.AppendFormat("<configuration sc=\"%d\" />", sc);
  return out;
}

}  // namespace KDEventRecords
