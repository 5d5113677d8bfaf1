/*
 * Builds the list from paths or from XML and writes it back as XML. Add copies each path into the
 * arena, and Load goes through Add too, so entries and paths stay valid until the list is
 * destroyed. Load replaces the ids but keeps entries already present.
 */
#include "backup/search/DeletedFileList.h"

#include <new>

#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRText.h"

// Entries live in the arena: unlink them, the arena frees them.
DeletedFileList::~DeletedFileList() { entries_.RemoveAll(false); }

DeletedFileInfo* DeletedFileList::Add(const char* path, bool isDir) {
  void* memory = arena_.AllocAligned(sizeof(DeletedFileInfo), alignof(DeletedFileInfo));
  const char* copy = arena_.StrDup(path ? path : "");
  // Checked before anything is linked, so a failed allocation leaves the list as it was.
  if (!memory || !copy) throw std::bad_alloc();
  // No destructor is run for arena entries, so a member owning memory would leak.
  auto* entry = new (memory) DeletedFileInfo;
  entry->path = copy;
  entry->isDir = isDir;
  entries_.AddTail(entry);
  return entry;
}

void DeletedFileList::Load(const KXMLElement& element) {
  bucketID = KXRParseInt32(element.GetAttribute("bucketID", "0"));
  backupJobID = KXRParseInt32(element.GetAttribute("backupJobID", "0"));
  for (const KXMLElement* child = element.children.First(); child; child = KXMLElement::Children::Next(child))
    Add(child->GetAttribute("path", ""), KXRParseDecimal(child->GetAttribute("isDir", "0")) != 0);
}

void DeletedFileList::ToXML(CStr& out) const {
  out.AppendFormat("<deletedFileList bucketID=\"%d\" backupJobID=\"%d\">", bucketID, backupJobID);
  for (const DeletedFileInfo* e = entries_.First(); e; e = Entries::Next(e))
    out.AppendFormat("<file isDir=\"%d\" path=\"%s\" />", e->isDir ? 1 : 0, XMLEncode(e->path).c_str());
  out.Append("</deletedFileList>");
}
