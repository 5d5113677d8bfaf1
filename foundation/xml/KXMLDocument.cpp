#include "foundation/xml/KXMLDocument.h"

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLText.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
constexpr size_t kMaxSegment = 1024;  // a path segment this long or longer finds nothing
constexpr size_t kMaxText = size_t(std::numeric_limits<int32_t>::max()) - 1;

// Thrown by the memory accounting once the document's limit is passed.
struct MemoryLimitExceeded {};

// The document whose parser runs on this thread: expat's allocation hooks have no
// other way to know whose memory they hand out.
thread_local KXMLDocument* t_parsingDocument = nullptr;

// Room kept in front of each block expat allocates: its size, for the accounting.
constexpr size_t kParserHeader = 16;

// SipHash-1-3 under a key drawn once per process: senders cannot choose names that
// share a slot of the name table.
inline uint64_t Rotate(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipKey {
  uint64_t k0, k1;
  SipKey() {
    std::random_device device;
    k0 = (uint64_t(device()) << 32) ^ device();
    k1 = (uint64_t(device()) << 32) ^ device();
  }
};

uint32_t NameHash(const char* bytes, size_t n) {
  static const SipKey key;
  uint64_t v0 = 0x736f6d6570736575ull ^ key.k0, v1 = 0x646f72616e646f6dull ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ key.k0, v3 = 0x7465646279746573ull ^ key.k1;
  auto round = [&] {
    v0 += v1;
    v1 = Rotate(v1, 13);
    v1 ^= v0;
    v0 = Rotate(v0, 32);
    v2 += v3;
    v3 = Rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotate(v1, 17);
    v1 ^= v2;
    v2 = Rotate(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* const end = p + (n & ~size_t(7));
  for (; p != end; p += 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);  // little-endian hosts only, as the rest of the system
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t last = uint64_t(n) << 56;
  for (size_t i = 0; i < (n & 7); i++) last |= uint64_t(p[i]) << (8 * i);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  const uint64_t h = v0 ^ v1 ^ v2 ^ v3;
  return uint32_t(h ^ (h >> 32));
}

}  // namespace

// A text of kBigPiece bytes or more: a block of its own, so that growing it moves no
// more than it must and its old size goes back at once. Linked for freeing.
struct KXMLDocument::BigPiece {
  BigPiece* prev;
  BigPiece* next;
  size_t capacity;
  char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  static BigPiece* Of(const char* bytes) { return reinterpret_cast<BigPiece*>(const_cast<char*>(bytes)) - 1; }
};

// Marks the document whose parser the calls into expat on this thread run.
class KXMLDocument::MemoryScope {
 public:
  explicit MemoryScope(KXMLDocument* d) : saved_(t_parsingDocument) { t_parsingDocument = d; }
  ~MemoryScope() { t_parsingDocument = saved_; }
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;

 private:
  KXMLDocument* saved_;
};

// expat's callbacks. No exception may cross expat's C frames: a handler that fails
// stops the parser and the step reports XML_ERROR_NO_MEMORY.
struct KXMLDocument::ParserHandlers {
  static void Fail(KXMLDocument* d) {
    d->handlerFailed_ = true;
    XML_StopParser(d->parser_, XML_FALSE);
  }

  static void XMLCALL Start(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* d = static_cast<KXMLDocument*>(user);
    try {
      d->current_ = d->NewElement(d->current_, name, attrs, true);
    } catch (...) {
      Fail(d);
    }
  }

  static void XMLCALL End(void* user, const XML_Char*) {
    auto* d = static_cast<KXMLDocument*>(user);
    KXMLElement* e = d->current_;
    if (!e) return;
    // The text is whole now: escapes may have come in pieces (one per reference).
    if (d->textForm_ == XMLTextForm::kSystem) d->UnescapeInPlace(e->text);
    d->current_ = e->parent;
  }

  static void XMLCALL Doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* d = static_cast<KXMLDocument*>(user);
    d->doctypeRefused_ = true;
    XML_StopParser(d->parser_, XML_FALSE);
  }

  static void XMLCALL Text(void* user, const XML_Char* bytes, int n) {
    auto* d = static_cast<KXMLDocument*>(user);
    if (!d->current_ || n <= 0) return;
    try {
      d->AppendToText(d->current_->text, bytes, size_t(n));
    } catch (...) {
      Fail(d);
    }
  }
};

KXMLDocument::KXMLDocument() = default;

KXMLDocument::~KXMLDocument() {
  FreeParser();
  FreeTree();
  SetMemoryBudget(nullptr);
}

// ---- memory ----

void KXMLDocument::SetMemoryBudget(KXMLMemoryBudget* budget) {
  if (budget_ && budgetHeld_) budget_->Give(budgetHeld_);
  budget_ = budget;
  budgetHeld_ = 0;
}

bool KXMLDocument::Admits(size_t used) {
  if (memoryLimit_ && used > memoryLimit_) return false;
  if (!budget_ || used <= budgetHeld_) return true;
  const size_t more = std::max(used - budgetHeld_, kBudgetStep);
  if (!budget_->Take(more)) return false;
  budgetHeld_ += more;
  return true;
}

// Charges memory about to be taken: beyond the limit, it is not taken.
void KXMLDocument::Charge(size_t bytes) {
  if ((memoryLimit_ && bytes > memoryLimit_ - std::min(memoryLimit_, memoryUsed_)) || !Admits(memoryUsed_ + bytes)) {
    memoryExceeded_ = true;
    throw MemoryLimitExceeded();
  }
  memoryUsed_ += bytes;
  memoryPeak_ = std::max(memoryPeak_, memoryUsed_);
}

void KXMLDocument::ChargeReaderMemory(size_t bytes) {
  try {
    Charge(bytes);
    readerMemory_ += bytes;
  } catch (const MemoryLimitExceeded&) {
    KD_THROW(xXMLParseFailed, "Parse Error: memory limit exceeded while converting values (%lld bytes)",
             static_cast<long long>(memoryLimit_));
  }
}

// Charges a block the arena has just added (it adds at most one per allocation): the
// limit may be passed by one block.
void KXMLDocument::ChargeArena() {
  if (arena_.current == chargedBlock_) return;
  chargedBlock_ = arena_.current;
  memoryUsed_ += sizeof(MemoryArena::Block) + size_t(chargedBlock_->capacity);
  memoryPeak_ = std::max(memoryPeak_, memoryUsed_);
  if (!Admits(memoryUsed_)) {
    memoryExceeded_ = true;
    throw MemoryLimitExceeded();
  }
}

void* KXMLDocument::ParserMalloc(size_t n) {
  KXMLDocument* d = t_parsingDocument;
  const size_t total = n + kParserHeader;
  if (d && !d->Admits(d->memoryUsed_ + total)) {
    d->memoryExceeded_ = true;
    return nullptr;  // expat answers XML_ERROR_NO_MEMORY
  }
  auto* p = static_cast<char*>(std::malloc(total));
  if (!p) return nullptr;
  std::memcpy(p, &total, sizeof total);
  if (d) {
    d->memoryUsed_ += total;
    d->memoryPeak_ = std::max(d->memoryPeak_, d->memoryUsed_);
  }
  return p + kParserHeader;
}

void* KXMLDocument::ParserRealloc(void* block, size_t n) {
  if (!block) return ParserMalloc(n);
  KXMLDocument* d = t_parsingDocument;
  char* p = static_cast<char*>(block) - kParserHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  const size_t total = n + kParserHeader;
  if (d && total > old && !d->Admits(d->memoryUsed_ + (total - old))) {
    d->memoryExceeded_ = true;
    return nullptr;
  }
  auto* q = static_cast<char*>(std::realloc(p, total));
  if (!q) return nullptr;
  std::memcpy(q, &total, sizeof total);
  if (d) {
    d->memoryUsed_ = d->memoryUsed_ - old + total;
    d->memoryPeak_ = std::max(d->memoryPeak_, d->memoryUsed_);
  }
  return q + kParserHeader;
}

void KXMLDocument::ParserFree(void* block) {
  if (!block) return;
  char* p = static_cast<char*>(block) - kParserHeader;
  size_t size;
  std::memcpy(&size, p, sizeof size);
  if (KXMLDocument* d = t_parsingDocument) d->Uncharge(size);
  std::free(p);
}

void* KXMLDocument::NewRecord(size_t size, size_t align) {
  void* p = arena_.AllocAligned(uint32_t(size), uint32_t(align));
  if (!p) throw std::bad_alloc();
  ChargeArena();
  return p;
}

// A piece of capacity bytes for a text: from the arena when small, else a block of its own.
char* KXMLDocument::NewPiece(size_t capacity) {
  if (capacity < kBigPiece) {
    auto* p = static_cast<char*>(arena_.Alloc(uint32_t(capacity)));
    if (!p) throw std::bad_alloc();
    ChargeArena();
    return p;
  }
  Charge(sizeof(BigPiece) + capacity);
  auto* b = static_cast<BigPiece*>(std::malloc(sizeof(BigPiece) + capacity));
  if (!b) {
    Uncharge(sizeof(BigPiece) + capacity);
    throw std::bad_alloc();
  }
  b->capacity = capacity;
  b->prev = nullptr;
  b->next = bigPieces_;
  if (bigPieces_) bigPieces_->prev = b;
  bigPieces_ = b;
  return b->Bytes();
}

char* KXMLDocument::ResizeBigPiece(char* piece, size_t capacity) {
  BigPiece* b = BigPiece::Of(piece);
  const size_t old = b->capacity;
  if (capacity > old) Charge(capacity - old);
  auto* moved = static_cast<BigPiece*>(std::realloc(b, sizeof(BigPiece) + capacity));
  if (!moved) {
    if (capacity > old) Uncharge(capacity - old);
    throw std::bad_alloc();
  }
  if (capacity < old) Uncharge(old - capacity);
  moved->capacity = capacity;
  if (moved->prev)
    moved->prev->next = moved;
  else
    bigPieces_ = moved;
  if (moved->next) moved->next->prev = moved;
  return moved->Bytes();
}

// Everything but the parser: the tree, its texts and names.
void KXMLDocument::FreeTree() {
  root_ = nullptr;
  current_ = nullptr;
  for (BigPiece* b = bigPieces_; b;) {
    BigPiece* next = b->next;
    Uncharge(sizeof(BigPiece) + b->capacity);
    std::free(b);
    b = next;
  }
  bigPieces_ = nullptr;
  Uncharge(readerMemory_);  // a new tree starts a new account for its readers
  readerMemory_ = 0;
  for (const MemoryArena::Block* b = arena_.first; b; b = b->next)
    Uncharge(sizeof(MemoryArena::Block) + size_t(b->capacity));
  arena_.FreeAll();
  arena_.blockSize = kArenaBlock;
  chargedBlock_ = nullptr;
  if (names_.slots) {
    Uncharge((names_.mask + 1) * sizeof(NameSlot));
    std::free(names_.slots);
  }
  names_ = NameTable();
  for (KXMLString& recent : recentNames_) recent = KXMLString();
}

KXMLString KXMLDocument::CopyText(const char* bytes, size_t length) {
  if (length > kMaxText) throw std::bad_alloc();
  char* copy = NewPiece(length + 1);
  std::memcpy(copy, bytes, length);
  copy[length] = 0;
  return KXMLString(int32_t(length), copy);
}

void KXMLDocument::AppendToText(KXMLString& t, const char* bytes, size_t n) {
  if (n == 0) return;
  const size_t oldLength = size_t(t.length);
  if (n > kMaxText - oldLength) throw std::bad_alloc();
  const size_t length = oldLength + n;
  char* piece = const_cast<char*>(t.text);  // the document's own piece, when there is one
  if (n <= t.spare) {
    std::memmove(piece + oldLength, bytes, n);
    t.spare -= uint32_t(n);
  } else {
    const bool hasPiece = oldLength + t.spare > 0;  // else the shared empty text
    const size_t capacity = oldLength + 1 + t.spare;
    const size_t needed = length + 1;
    const bool inside = hasPiece && bytes >= piece && bytes < piece + oldLength;
    const size_t offset = inside ? size_t(bytes - piece) : 0;
    if (hasPiece && needed < kBigPiece && arena_.GrowLast(piece, uint32_t(needed - capacity))) {
      t.spare = 0;  // grown at the arena's end: the common case of consecutive pieces
    } else {
      // Twice the room: the text moves O(log n) times, and the pieces it leaves behind
      // in the arena add up to less than it.
      const size_t grown = std::max(needed, std::min(2 * capacity, kMaxText + 1));
      if (hasPiece && capacity >= kBigPiece) {
        piece = ResizeBigPiece(piece, grown);
      } else {
        char* fresh = NewPiece(grown);
        if (hasPiece) std::memcpy(fresh, piece, oldLength);
        piece = fresh;
      }
      t.spare = uint32_t(grown - needed);
    }
    if (inside) bytes = piece + offset;
    std::memmove(piece + oldLength, bytes, n);
  }
  piece[length] = 0;
  t.text = piece;
  t.length = int32_t(length);
}

void KXMLDocument::UnescapeInPlace(KXMLString& t) {
  if (t.length == 0) return;
  char* bytes = const_cast<char*>(t.text);  // the document's own piece
  const size_t n = XMLUnescapeControlCharsInPlace(bytes, size_t(t.length));
  if (n == size_t(t.length)) return;
  bytes[n] = 0;
  t.spare += uint32_t(size_t(t.length) - n);
  t.length = int32_t(n);
}

// ---- names ----

const char* KXMLDocument::InternName(const char* name) {
  if (!name) return nullptr;
  try {
    return Intern(name).text;
  } catch (const MemoryLimitExceeded&) {
    KD_THROW(xXMLCreationError, "XML name %s: the document would need more than %lld bytes", name,
             static_cast<long long>(memoryLimit_));
  }
}

void KXMLDocument::AppendElementText(KXMLElement& e, const char* bytes, size_t n) {
  try {
    AppendToText(e.text, bytes, n);
  } catch (const MemoryLimitExceeded&) {
    KD_THROW(xXMLCreationError, "XML element %s: the document would need more than %lld bytes", e.name.text,
             static_cast<long long>(memoryLimit_));
  }
}

// Documents repeat a few names many times, often long ones (namespace processing puts
// the namespace in front): a small cache answers most of them without hashing.
KXMLString KXMLDocument::Intern(const char* name) {
  const size_t n = std::strlen(name);
  uint64_t tail = 0;
  std::memcpy(&tail, name + (n > 8 ? n - 8 : 0), n > 8 ? 8 : n);
  KXMLString& recent = recentNames_[((tail + n) * 0x9E3779B97F4A7C15ull) >> 58];
  if (size_t(recent.length) == n && std::memcmp(recent.text, name, n) == 0) return recent;
  recent = InternNew(name, n);
  return recent;
}

KXMLString KXMLDocument::InternNew(const char* name, size_t length) {
  if (length > kMaxText) throw std::bad_alloc();
  if (!names_.slots) GrowNameTable();
  const uint32_t h = NameHash(name, length);
  size_t i = h & names_.mask;
  for (;; i = (i + 1) & names_.mask) {
    names_.probes++;
    const NameSlot& s = names_.slots[i];
    if (!s.name) break;
    if (s.hash == h && s.length == length && std::memcmp(s.name, name, length) == 0)
      return KXMLString(int32_t(length), s.name);
  }
  const KXMLString copy = CopyText(name, length);
  if (2 * (names_.count + 1) > names_.mask + 1) {
    GrowNameTable();
    for (i = h & names_.mask; names_.slots[i].name; i = (i + 1) & names_.mask) names_.probes++;
  }
  names_.slots[i] = NameSlot{copy.text, uint32_t(length), h};
  names_.count++;
  return copy;
}

// Doubles the table (64 slots at first) and places every name again.
void KXMLDocument::GrowNameTable() {
  const size_t oldSlots = names_.slots ? names_.mask + 1 : 0;
  const size_t slots = oldSlots ? 2 * oldSlots : 64;
  Charge(slots * sizeof(NameSlot));
  auto* table = static_cast<NameSlot*>(std::calloc(slots, sizeof(NameSlot)));
  if (!table) {
    Uncharge(slots * sizeof(NameSlot));
    throw std::bad_alloc();
  }
  for (size_t k = 0; k < oldSlots; k++) {
    const NameSlot& s = names_.slots[k];
    if (!s.name) continue;
    size_t i = s.hash & (slots - 1);
    while (table[i].name) i = (i + 1) & (slots - 1);
    table[i] = s;
  }
  if (names_.slots) {
    Uncharge(oldSlots * sizeof(NameSlot));
    std::free(names_.slots);
  }
  names_.slots = table;
  names_.mask = slots - 1;
}

// ---- elements ----

// The record, its name and attributes, linked as the last child of parent (the root
// when parent is null). Parsed attribute values of the system form get their control
// characters back.
KXMLElement* KXMLDocument::NewElement(KXMLElement* parent, const char* name, const char* const* attrs, bool parsed) {
  auto* e = new (NewRecord(sizeof(KXMLElement), alignof(KXMLElement))) KXMLElement();
  e->name = Intern(name);
  e->parent = parent;
  e->document = this;
  KXMLAttribute* last = nullptr;
  for (; attrs && attrs[0] && attrs[1]; attrs += 2) {
    auto* a = new (NewRecord(sizeof(KXMLAttribute), alignof(KXMLAttribute))) KXMLAttribute();
    a->name = Intern(attrs[0]);
    const size_t n = std::strlen(attrs[1]);
    if (n > 0) {
      a->value = CopyText(attrs[1], n);
      if (parsed && textForm_ == XMLTextForm::kSystem) UnescapeInPlace(a->value);
    }
    if (last)
      last->next = a;
    else
      e->attributes.first_ = a;
    last = a;
  }
  if (parent)
    parent->children.AddTail(e);
  else
    root_ = e;
  return e;
}

// A writer's element: checked name, text in UTF-8.
KXMLElement* KXMLDocument::NewChild(KXMLElement* parent, const char* name, const char* text, const char* const* attrs) {
  if (!name || !*name) KD_THROW(xXMLCreationError, "An XML element needs a name");
  if (parent && parent->document != this)
    KD_THROW(xXMLCreationError, "XML element %s: parent of another document", name);
  try {
    KXMLElement* e = NewElement(parent, name, attrs, false);
    if (text && *text) {
      if (IsValidUTF8(text)) {
        e->text = CopyText(text, std::strlen(text));
      } else {
        const CStr converted = SystemEncodingToUTF8(text);
        e->text = CopyText(converted.c_str(), converted.Length());
      }
    }
    return e;
  } catch (const MemoryLimitExceeded&) {
    KD_THROW(xXMLCreationError, "XML element %s: the document would need more than %lld bytes", name,
             static_cast<long long>(memoryLimit_));
  }
}

KXMLElement* KXMLDocument::AddElement(KXMLElement* parent, const char* name, const char* text,
                                      const char* const* attrs) {
  if (!root_) return NewChild(nullptr, name, text, attrs);
  return NewChild(parent ? parent : root_, name, text, attrs);
}

KXMLElement* KXMLDocument::FindFrom(const KXMLElement* start, const char* path) const {
  if (!root_ || !path) return nullptr;
  KXMLElement* found = nullptr;
  for (const char* segment = path;;) {
    const char* end = std::strchr(segment, '\\');
    const size_t n = end ? size_t(end - segment) : std::strlen(segment);
    if (n >= kMaxSegment) return nullptr;
    if (found)
      found = found->FindChild(segment, n);
    else if (start)
      found = start->FindChild(segment, n);
    else
      found = root_->name.EqualsNoCase(segment, n) ? root_ : nullptr;
    if (!found || !end) return found;
    segment = end + 1;
  }
}

// ---- parsing ----

void KXMLDocument::FreeParser() {
  if (!parser_) return;
  MemoryScope scope(this);
  XML_ParserFree(parser_);
  parser_ = nullptr;
}

void KXMLDocument::BeginParse(bool namespaces) {
  FreeParser();
  FreeTree();
  lastError_ = XML_ERROR_NONE;
  handlerFailed_ = false;
  memoryExceeded_ = false;
  doctypeRefused_ = false;
  memoryPeak_ = memoryUsed_;
  static const XML_Memory_Handling_Suite kMemory = {ParserMalloc, ParserRealloc, ParserFree};
  static const XML_Char kSeparator[2] = {'\0', '\0'};  // "DAV:" directly followed by "lockinfo"
  {
    MemoryScope scope(this);
    parser_ = XML_ParserCreate_MM(nullptr, &kMemory, namespaces ? kSeparator : nullptr);
  }
  if (!parser_) {
    lastError_ = XML_ERROR_NO_MEMORY;
    return;
  }
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, ParserHandlers::Start, ParserHandlers::End);
  XML_SetCharacterDataHandler(parser_, ParserHandlers::Text);
  if (refuseDoctype_) XML_SetStartDoctypeDeclHandler(parser_, ParserHandlers::Doctype);
}

int KXMLDocument::Feed(const char* bytes, size_t length, bool final) {
  if (!parser_ || lastError_ != XML_ERROR_NONE) {
    if (lastError_ == XML_ERROR_NONE) lastError_ = XML_ERROR_FINISHED;  // no parse under way
    return XML_STATUS_ERROR;
  }
  MemoryScope scope(this);
  // expat copies what it is given into a buffer of its own, rounded up to a power of
  // two: in pieces, that buffer stays small whatever the length of the text.
  constexpr size_t kMaxPiece = 64u << 10;
  do {
    const size_t piece = length < kMaxPiece ? length : kMaxPiece;
    length -= piece;
    if (XML_Parse(parser_, bytes, int(piece), final && length == 0) != XML_STATUS_OK) {
      lastError_ = (handlerFailed_ || memoryExceeded_) ? XML_ERROR_NO_MEMORY : XML_GetErrorCode(parser_);
      if (lastError_ == XML_ERROR_NONE) lastError_ = XML_ERROR_ABORTED;
      return XML_STATUS_ERROR;
    }
    bytes += piece;
  } while (length > 0);
  return XML_STATUS_OK;
}

int KXMLDocument::ParseChunk(const char* text) {
  if (!text) text = "";
  return Feed(text, std::strlen(text), false);
}

int KXMLDocument::ParseChunk(const char* bytes, size_t length) {
  if (!bytes) length = 0;
  return Feed(bytes ? bytes : "", length, false);
}

int KXMLDocument::EndParse() { return EndParse("", 0); }

int KXMLDocument::EndParse(const char* bytes, size_t length) {
  const int status = Feed(bytes ? bytes : "", bytes ? length : 0, true);
  FreeParser();
  current_ = nullptr;
  return status;
}

int KXMLDocument::Parse(const char* text, bool namespaces) {
  BeginParse(namespaces);
  int status = XML_STATUS_ERROR;
  if (!text) {
    if (lastError_ == XML_ERROR_NONE) lastError_ = XML_ERROR_NO_ELEMENTS;
  } else {
    status = EndParse(text, std::strlen(text));
  }
  if (status != XML_STATUS_OK) {
    FreeParser();
    FreeTree();                                            // a half-built tree is no answer
    KD_LOG(3, "XML Parse failed: %s", TextExcerpt(text));  // the head of a hostile text only
  }
  return status;
}

const char* KXMLDocument::GetErrorString() const {
  if (lastError_ == XML_ERROR_NONE) return "";
  if (doctypeRefused_) return "document type declaration refused";
  if (memoryExceeded_) return "memory limit exceeded";
  const char* s = XML_ErrorString(XML_Error(lastError_));
  return s ? s : "";
}

bool KXMLDocument::LoadFile(const char* path) {
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  if (!f) return false;
  BeginParse(true);
  char buffer[4096];
  int status = XML_STATUS_OK;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    if (n == 0) break;
    // The bytes as read: a zero byte is expat's to refuse, not the end of the chunk.
    status = Feed(buffer, n, false);
    if (status != XML_STATUS_OK) break;
  }
  if (status == XML_STATUS_OK && std::ferror(f)) {
    lastError_ = XML_ERROR_ABORTED;  // the file could not be read to its end
    status = XML_STATUS_ERROR;
  }
  std::fclose(f);
  const int final = EndParse();
  if (status == XML_STATUS_OK) status = final;
  if (status != XML_STATUS_OK) FreeTree();
  return status == XML_STATUS_OK;
}

bool KXMLDocument::SaveFile(const char* path) const {
  if (!path) return false;
  const CStr text = ToString();
  return ReplaceFileContents(path, text.View());
}

CStr KXMLDocument::ToString() const {
  if (!root_) return CStr();
  const size_t size = sizeof kDeclaration - 1 + root_->GetSerializedSize();
  CStr out;
  out.Reserve(size < std::numeric_limits<unsigned>::max() ? unsigned(size) : std::numeric_limits<unsigned>::max() - 1);
  out.Append(kDeclaration, unsigned(sizeof kDeclaration - 1));
  root_->Serialize(out);
  return out;
}
