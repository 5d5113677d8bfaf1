// KXMLDocument: an XML text parsed with expat into a tree of KXMLElements, or a tree
// built by a writer, and its serialised form. Elements, attributes, names and texts
// live in the document's memory: pointers to them stay valid until the document is
// parsed into again (each parse frees the tree before) or destroyed. A document belongs
// to one thread at a time; nothing here locks.
//
// Costs are linear in the input: each element, attribute and name is stored once, texts
// grow in amortised constant time, names are found through a table that grows with them.
// A memory limit (SetMemoryLimit) bounds everything the document holds, the parser's own
// memory included, for documents from untrusted senders.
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

#include <cstddef>
#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/MemoryArena.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"

struct XML_ParserStruct;

// Memory that several documents draw from together (the requests of all connections of
// a server): a document takes what it holds beyond what it took before, in steps, and
// gives everything back when it is destroyed. Called on the documents' threads, several
// at once.
class KXMLMemoryBudget {
 public:
  // Takes bytes; false, taking nothing, when they do not fit.
  virtual bool Take(size_t bytes) = 0;
  virtual void Give(size_t bytes) = 0;

 protected:
  ~KXMLMemoryBudget() = default;
};

class KXMLDocument {
 public:
  KXMLDocument();
  ~KXMLDocument();
  KXMLDocument(const KXMLDocument&) = delete;
  KXMLDocument& operator=(const KXMLDocument&) = delete;

  // Parses a whole text (null fails); 1 on success, 0 on failure. A failed parse
  // leaves no root and is logged at debug level 3 and above with the head of the text
  // (TextExcerpt).
  int Parse(const char* text, bool namespaces);

  // Incremental parse. BeginParse frees the tree and any pending parser. With
  // namespaces an element name is the namespace text directly followed by the local
  // name ("DAV:lockinfo"). ParseChunk feeds a zero-terminated non-final chunk, EndParse
  // the end of the text (and frees the parser). Each answers 1 or 0; after a failed
  // step the following ones fail with the same error.
  void BeginParse(bool namespaces);
  int ParseChunk(const char* text);
  // A chunk of exactly length bytes; a zero byte among them is expat's to refuse.
  int ParseChunk(const char* bytes, size_t length);
  int EndParse();
  // The last chunk (of exactly length bytes) and the end at once.
  int EndParse(const char* bytes, size_t length);

  // expat's text for the error of the last step; "" when it succeeded.
  const char* GetErrorString() const;

  // From the next BeginParse (or Parse) on, a document type declaration fails the parse
  // ("document type declaration refused"): for untrusted input, which has no use for
  // one, as it is where entities that expand the text are declared.
  void SetRefuseDoctype(bool refuse) { refuseDoctype_ = refuse; }

  // From the next parse on, and for ToString: how text carries control bytes.
  void SetTextForm(XMLTextForm form) { textForm_ = form; }
  XMLTextForm TextForm() const { return textForm_; }

  // Bytes of memory the document may hold at once, its tree and the parser's own
  // memory together (0: no limit). A parse that needs more fails ("memory limit
  // exceeded"); a writer's element that needs more throws xXMLCreationError.
  void SetMemoryLimit(size_t bytes) { memoryLimit_ = bytes; }
  // A budget (not owned; null: none) the document's memory is also taken from, so that
  // many documents together stay within it: a parse that cannot take what it needs
  // fails as at the memory limit. What was taken is given back when the document is
  // destroyed; the budget must outlive the document.
  void SetMemoryBudget(KXMLMemoryBudget* budget);
  size_t MemoryLimit() const { return memoryLimit_; }
  // True when the last parse failed for the memory limit.
  bool MemoryExceeded() const { return memoryExceeded_; }
  // Bytes the document holds now, and the most it held since its last parse began.
  size_t MemoryUsed() const { return memoryUsed_; }
  size_t MemoryPeak() const { return memoryPeak_; }
  // Memory that a reader of the parsed tree takes for what it builds from it (converted
  // values) counts against the same limit, until the document is parsed into again:
  // beyond the limit this throws xXMLParseFailed "Parse Error: memory limit exceeded".
  void ChargeReaderMemory(size_t bytes);
  // Names in the name table, and the table slots looked at to find or place them all:
  // about one per lookup while the table works as it should.
  size_t NameCount() const { return names_.count; }
  size_t NameProbes() const { return names_.probes; }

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
  // for a null or empty name, a parent of another document, or beyond the memory limit.
  KXMLElement* AddElement(KXMLElement* parent, const char* name, const char* text = nullptr,
                          const char* const* attrs = nullptr);

  // The element at a path whose first segment names the root; null when missing.
  KXMLElement* Find(const char* path) const { return FindFrom(nullptr, path); }
  // The element at a path whose first segment names a child of start (the root when
  // start is null). A segment of 1024 bytes or more finds nothing.
  KXMLElement* FindFrom(const KXMLElement* start, const char* path) const;

  // The document's single copy of a name; null for null. Throws xXMLCreationError
  // beyond the memory limit.
  const char* InternName(const char* name);

  KXMLElement* Root() const { return root_; }

 private:
  friend struct KXMLElement;
  struct ParserHandlers;
  struct BigPiece;
  class MemoryScope;

  // The name table: open addressing over a power-of-two array, at most half full,
  // keyed by a hash that senders cannot predict.
  struct NameSlot {
    const char* name;  // null for a free slot
    uint32_t length;
    uint32_t hash;
  };
  struct NameTable {
    NameSlot* slots = nullptr;
    size_t mask = 0;  // slot count - 1
    size_t count = 0;
    size_t probes = 0;
  };

  KXMLString Intern(const char* name);
  KXMLString InternNew(const char* name, size_t length);
  void GrowNameTable();
  KXMLString CopyText(const char* bytes, size_t length);
  void AppendToText(KXMLString& text, const char* bytes, size_t n);
  void AppendElementText(KXMLElement& e, const char* bytes, size_t n);  // for writers
  char* NewPiece(size_t capacity);
  char* ResizeBigPiece(char* piece, size_t capacity);
  void* NewRecord(size_t size, size_t align);
  KXMLElement* NewElement(KXMLElement* parent, const char* name, const char* const* attrs, bool parsed);
  KXMLElement* NewChild(KXMLElement* parent, const char* name, const char* text, const char* const* attrs);
  void UnescapeInPlace(KXMLString& text);
  int Feed(const char* bytes, size_t length, bool final);
  void FreeParser();
  void FreeTree();

  // Memory accounting; Charge throws once the limit is passed.
  void Charge(size_t bytes);
  void Uncharge(size_t bytes) { memoryUsed_ -= bytes; }
  void ChargeArena();
  // Whether the document may hold used bytes: within the limit and, with a budget,
  // covered by what it took from it (taking more when needed).
  bool Admits(size_t used);
  static void* ParserMalloc(size_t n);
  static void* ParserRealloc(void* p, size_t n);
  static void ParserFree(void* p);

  MemoryArena arena_{kArenaBlock};
  const MemoryArena::Block* chargedBlock_ = nullptr;  // the newest arena block charged
  BigPiece* bigPieces_ = nullptr;                     // texts of kBigPiece bytes and more
  NameTable names_;
  KXMLString recentNames_[64];  // names recently interned, by their length and last bytes
  KXMLElement* root_ = nullptr;
  XML_ParserStruct* parser_ = nullptr;
  KXMLElement* current_ = nullptr;  // the element whose content the parser delivers
  int lastError_ = 0;               // expat's error code of the last step
  bool handlerFailed_ = false;      // a handler ran out of memory
  bool memoryExceeded_ = false;     // the last parse passed the memory limit
  bool refuseDoctype_ = false;
  bool doctypeRefused_ = false;  // the last parse stopped at a document type declaration
  XMLTextForm textForm_ = XMLTextForm::kStandard;
  size_t memoryLimit_ = 0;
  size_t memoryUsed_ = 0;
  size_t memoryPeak_ = 0;
  size_t readerMemory_ = 0;  // charged by ChargeReaderMemory since the tree was made
  KXMLMemoryBudget* budget_ = nullptr;
  size_t budgetHeld_ = 0;  // taken from budget_

  static constexpr uint32_t kArenaBlock = 16340;
  static constexpr size_t kBigPiece = 4096;
  static constexpr size_t kBudgetStep = 65536;
};
