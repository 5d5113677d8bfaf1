// KXMLDocument: an XML text parsed with expat into a tree of KXMLElements, or a tree
// built by a writer, and its serialised form. Elements, attributes, names and texts
// live in the document's arena and die with it: pointers to them stay valid for the
// document's lifetime, also across a later parse. A document belongs to one thread at
// a time; nothing here locks.
//
// Element paths are element names separated by backslashes, compared without regard to
// case (ASCII letters).
//
// A document's text form (docs/xml-text.md) says how its text carries control bytes. A
// document of another system (the standard form, the default) is read and written as
// plain XML: parsed text is exactly what the document says. The system's own documents
// (SetTextForm(XMLTextForm::kSystem)) carry control bytes as noncharacters: parsed
// element text and attribute values get them back, and writing escapes them.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/base/MemoryArena.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"

struct XML_ParserStruct;

class KXMLDocument {
 public:
  KXMLDocument();
  ~KXMLDocument();
  KXMLDocument(const KXMLDocument&) = delete;
  KXMLDocument& operator=(const KXMLDocument&) = delete;

  // Parses a whole text (null fails); 1 on success, 0 on failure. A failed parse
  // leaves no root and is logged at debug level 3 and above with the text.
  int Parse(const char* text, bool namespaces);

  // Incremental parse. BeginParse drops the tree and any pending parser. With
  // namespaces an element name is the namespace text directly followed by the local
  // name ("DAV:lockinfo"). ParseChunk feeds a zero-terminated non-final chunk, EndParse
  // the end of the text (and frees the parser). Each answers 1 or 0; after a failed
  // step the following ones fail with the same error.
  void BeginParse(bool namespaces);
  int ParseChunk(const char* text);
  // A chunk of exactly length bytes; a zero byte among them is expat's to refuse.
  int ParseChunk(const char* bytes, size_t length);
  int EndParse();

  // expat's text for the error of the last step; "" when it succeeded.
  const char* GetErrorString() const;

  // From the next BeginParse (or Parse) on, a document type declaration fails the parse
  // ("document type declaration refused"): for untrusted input, which has no use for
  // one, as it is where entities that expand the text are declared.
  void SetRefuseDoctype(bool refuse) { refuseDoctype_ = refuse; }

  // From the next parse on, and for ToString: how text carries control bytes.
  void SetTextForm(XMLTextForm form) { textForm_ = form; }
  XMLTextForm TextForm() const { return textForm_; }

  // Parses a file with namespace processing; false when it cannot be read or parsed.
  bool LoadFile(const char* path);
  // Writes ToString to the file, replacing it only once the new text is safely on disk
  // (the file keeps its permissions); false on any failure, the old file then intact.
  bool SaveFile(const char* path) const;

  // The declaration line followed by the serialised root; "" without a root.
  CStr ToString() const;

  // A new element with an interned name. Its text (null for none) is converted from
  // the system encoding when it is not valid UTF-8. attrs holds name, value, name,
  // value ..., ended by a null name or value (null for none). Without a root the
  // element becomes the root; otherwise it is appended to the parent (which must be of
  // this document), or to the root when the parent is null. Throws xXMLCreationError
  // for a null or empty name or a parent of another document.
  KXMLElement* AddElement(KXMLElement* parent, const char* name, const char* text = nullptr,
                          const char* const* attrs = nullptr);

  // The element at a path whose first segment names the root; null when missing.
  KXMLElement* Find(const char* path) const { return FindFrom(nullptr, path); }
  // The element at a path whose first segment names a child of start (the root when
  // start is null). A segment of 1024 bytes or more finds nothing.
  KXMLElement* FindFrom(const KXMLElement* start, const char* path) const;

  // The document's single copy of a name; null for null.
  const char* InternName(const char* name);

  KXMLElement* Root() const { return root_; }
  MemoryArena& Arena() { return arena_; }

 private:
  friend struct KXMLElement;
  struct ParserHandlers;

  // One name of the name table.
  struct NameEntry : KestrelListNode<1> {
    const char* name = nullptr;
    int32_t length = 0;
    const char* GetHashKey() const { return name; }
  };

  KXMLString Intern(const char* name);
  KXMLString InternNew(const char* name, size_t length);
  KXMLString CopyText(const char* bytes, size_t length);
  KXMLElement* NewElement(KXMLElement* parent, const char* name, const char* const* attrs, bool parsed);
  KXMLElement* NewChild(KXMLElement* parent, const char* name, const char* text, const char* const* attrs);
  int Feed(const char* bytes, size_t length, bool final);
  void FreeParser();

  MemoryArena arena_{16340};
  KestrelHash<NameEntry, const char*, const char*, 500> names_{HashString, CompareStrings};
  KestrelLASAlloc<NameEntry> namePool_{25};
  KXMLString recentNames_[64];  // names recently interned, by their length and last bytes
  KXMLElement* root_ = nullptr;
  XML_ParserStruct* parser_ = nullptr;
  KXMLElement* current_ = nullptr;  // the element whose content the parser delivers
  int lastError_ = 0;               // expat's error code of the last step
  bool handlerFailed_ = false;      // a handler ran out of memory
  bool refuseDoctype_ = false;
  XMLTextForm textForm_ = XMLTextForm::kStandard;
  bool doctypeRefused_ = false;  // the last parse stopped at a document type declaration
};
