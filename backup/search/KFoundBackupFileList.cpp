/*
 * Carries the found files over XML-RPC: Serialize writes one struct per file, and Deserialize
 * reads the fields back by name and appends through Add. The field names and nesting must stay the
 * same in both.
 */
#include "backup/search/KFoundBackupFileList.h"

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLElement.h"

// The entry is allocated on the heap and belongs to the list, whose destructor deletes it. A null
// filename is stored as "".
KFoundBackupFile* KFoundBackupFileList::Add(const char* filename, int64_t size, int32_t checkState) {
  auto* f = new KFoundBackupFile;
  f->filename = filename ? filename : "";
  f->size = size;
  f->checkState = checkState;
  AddTail(f);
  return f;
}

void KFoundBackupFileList::Serialize(CStr& out) const {
  out.Append("<struct>");
  KXRWriteMemberStart(out, "files");
  out.Append("<array><data>");
  for (const KFoundBackupFile* f = First(); f; f = Next(f)) {
    out.Append("<value><struct>");
    KXRWriteStringMember(out, "filename", f->filename);
    KXRWriteInt64Member(out, "size", f->size);
    KXRWriteIntMember(out, "checkState", f->checkState);
    out.Append("</struct></value>");
  }
  // Also closes the member and value elements that KXRWriteMemberStart opened.
  out.Append("</data></array></value></member></struct>");
}

void KFoundBackupFileList::Deserialize(const KXMLElement& value) {
  const KXMLElement* st = value.FindChild("struct");
  if (!st) KD_THROW(xXMLParseFailed, "Found-file list: no struct");
  const KXMLElement* member = st->FindChild("member");
  if (!member) KD_THROW(xXMLParseFailed, "Found-file list: no member");
  const KXMLElement *name, *files;
  // The first member is taken as the file array; its name is not compared.
  KXRMemberParts(*member, name, files);
  const KXMLElement* data = FindXRArrayData(files);
  if (!data) KD_THROW(xXMLParseFailed, "Found-file list: no array data");
  for (const KXMLElement* v = data->children.First(); v; v = KXMLElement::Children::Next(v)) {
    const KXMLElement* entry = v->FindChild("struct");
    if (!entry) KD_THROW(xXMLParseFailed, "Found-file list: an element without struct");
    // Defaults for fields an entry lacks: "", 0 and 0. Fields may come in any order, and unknown
    // ones are ignored.
    CStr filename;
    int64_t size = 0;
    int32_t checkState = 0;
    for (const KXMLElement* m = entry->children.First(); m; m = KXMLElement::Children::Next(m)) {
      const KXMLElement *fieldName, *field;
      KXRMemberParts(*m, fieldName, field);
      if (fieldName->text == "filename")
        KXRReadString(field, filename);
      else if (fieldName->text == "size")
        size = KXRReadInt64(field);
      else if (fieldName->text == "checkState")
        checkState = KXRReadInt(field);
    }
    // Added only once all its fields are read, so an entry that throws midway is not left half
    // filled in the list.
    Add(filename.c_str(), size, checkState);
  }
}
