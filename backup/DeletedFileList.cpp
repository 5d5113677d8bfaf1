/*
 * Keeps a list of deleted paths and converts it to and from XML. Each entry and its path text are
 * allocated from the list's arena, so they live exactly as long as the list does and are not freed
 * one by one. Load and ToXML use the same attribute names and must be changed together.
 */
#include "backup/DeletedFileList.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"

namespace {

// A decimal attribute; 0 when it is missing or holds no number.
long long NumberAttribute(const KXMLElement& element, const char* name) {
  const char* text = element.GetAttribute(name);
  if (!text) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so a stale error would
  // otherwise turn a good number into 0.
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  return errno == 0 ? value : 0;
}

}  // namespace

// Entries live in the arena: unlink them, the arena frees them.
DeletedFileList::~DeletedFileList() { entries_.RemoveAll(false); }

DeletedFileInfo* DeletedFileList::Add(const char* path, bool isDir) {
  void* memory = arena_.AllocAligned(sizeof(DeletedFileInfo), alignof(DeletedFileInfo));
  const char* copy = arena_.StrDup(path ? path : "");
  // Both allocations are checked before anything is linked, so a failure leaves the list as it
  // was.
  if (!memory || !copy) throw std::bad_alloc();
  auto* entry = new (memory) DeletedFileInfo;
  entry->path = copy;
  entry->isDir = isDir;
  entries_.AddTail(entry);
  return entry;
}

void DeletedFileList::Load(const KXMLElement& element) {
  bucketID = int32_t(NumberAttribute(element, "bucketID"));
  backupJobID = int32_t(NumberAttribute(element, "backupJobID"));
  // Entries are appended to those already present, and the child's element name is not checked.
  for (const KXMLElement* child = element.children.First(); child; child = KXMLElement::Children::Next(child))
    Add(child->GetAttribute("path", ""), NumberAttribute(*child, "isDir") != 0);
}

void DeletedFileList::ToXML(CStr& out) const {
  out.AppendFormat("<deletedFileList bucketID=\"%d\" backupJobID=\"%d\">", bucketID, backupJobID);
  for (const DeletedFileInfo* e = entries_.First(); e; e = Entries::Next(e))
    out.AppendFormat("<file isDir=\"%d\" path=\"%s\" />", e->isDir ? 1 : 0, XMLEncode(e->path).c_str());
  out.Append("</deletedFileList>");
}
