/*
 * Stores operation entries in the report's arena and converts the whole report to and from its
 * XML-RPC struct. Producers and Deserialize both add entries through AddEntry, which copies the
 * path, so a caller's text may go away afterwards. Serialize writes the entries in list order and
 * Deserialize appends them in the order read, so a round trip keeps their order. Reading into a
 * report that already has entries adds to the list, while the two extra counts are replaced.
 */
#include "disk/vocabulary/OperationReport.h"

#include <new>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLElement.h"

OperationReportEntry* OperationReport::AddEntry(int opType, int operationID, const char* path, int64_t maxProgress,
                                                int elapsedTime, int64_t totalProgress) {
  // Both allocations are made before the entry is built and linked, so a failure throws with the
  // list unchanged. Nothing is freed singly: the memory goes with the arena.
  void* memory = arena_.AllocAligned(sizeof(OperationReportEntry), alignof(OperationReportEntry));
  char* text = memory ? arena_.StrDup(path) : nullptr;
  if (!text) throw std::bad_alloc();
  auto* entry = new (memory) OperationReportEntry;
  entry->opType = opType;
  entry->operationID = operationID;
  entry->path = text;
  entry->elapsedTime = elapsedTime;
  entry->totalProgress = totalProgress;
  entry->maxProgress = maxProgress;
  AddTail(entry);
  return entry;
}

void OperationReport::Serialize(CStr& out) const {
  out.Append("<struct>");
  KXRWriteIntMember(out, "extraOperations", extraOperations);
  KXRWriteInt64Member(out, "extraSize", extraSize);
  KXRWriteMemberStart(out, "entries");
  out.Append("<array><data>");
  for (const OperationReportEntry* e = First(); e; e = Next(e)) {
    out.Append("<value><struct>");
    KXRWriteIntMember(out, "opType", e->opType);
    KXRWriteIntMember(out, "operationID", e->operationID);
    KXRWriteStringMember(out, "path", e->path);
    KXRWriteIntMember(out, "elapsedTime", e->elapsedTime);
    KXRWriteInt64Member(out, "totalProgress", e->totalProgress);
    KXRWriteInt64Member(out, "maxProgress", e->maxProgress);
    out.Append("</struct></value>");
  }
  // Also closes the value and the member that KXRWriteMemberStart opened for "entries".
  out.Append("</data></array></value></member></struct>");
}

void OperationReport::Deserialize(const KXMLElement& value) {
  const KXMLElement* st = value.FindChild("struct");
  if (!st) KD_THROW(xNotSupported);
  for (const KXMLElement* m = st->children.First(); m; m = KXMLElement::Children::Next(m)) {
    const KXMLElement *name, *member;
    KXRMemberParts(*m, name, member);
    // Members are matched by name, so their order in the struct does not matter.
    if (name->text == "extraOperations") {
      extraOperations = KXRReadInt(member);
    } else if (name->text == "extraSize") {
      extraSize = KXRReadInt64(member);
    } else if (name->text == "entries") {
      const KXMLElement* data = FindXRArrayData(member);
      if (!data) KD_THROW(xXMLParseFailed);
      for (const KXMLElement* v = data->children.First(); v; v = KXMLElement::Children::Next(v)) {
        const KXMLElement* entry = v->FindChild("struct");
        if (!entry) KD_THROW(xXMLParseFailed);
        // Declared inside the loop so that a member missing from one struct reads as 0 or "" and
        // not as the previous entry's value.
        int opType = 0, operationID = 0, elapsedTime = 0;
        int64_t totalProgress = 0, maxProgress = 0;
        CStr path;
        for (const KXMLElement* f = entry->children.First(); f; f = KXMLElement::Children::Next(f)) {
          const KXMLElement *fieldName, *field;
          KXRMemberParts(*f, fieldName, field);
          if (fieldName->text == "opType") {
            opType = KXRReadInt(field);
          } else if (fieldName->text == "operationID") {
            operationID = KXRReadInt(field);
          } else if (fieldName->text == "path") {
            KXRReadString(field, path);
          } else if (fieldName->text == "elapsedTime") {
            elapsedTime = KXRReadInt(field);
          } else if (fieldName->text == "totalProgress") {
            totalProgress = KXRReadInt64(field);
          } else if (fieldName->text == "maxProgress") {
            maxProgress = KXRReadInt64(field);
          }
        }
        // Added only after all members of the struct were read, so a fault inside it leaves no
        // half-filled entry. The local path dies with this iteration; the entry keeps the arena's
        // copy.
        AddEntry(opType, operationID, path.c_str(), maxProgress, elapsedTime, totalProgress);
      }
    }
  }
}
