#include "foundation/xml/KXMLDocument.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLText.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";
constexpr size_t kMaxSegment = 1024;  // a path segment this long or longer finds nothing

}  // namespace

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
    if (d->textForm_ == XMLTextForm::kSystem && e->text.length > 0) {
      char* t = const_cast<char*>(e->text.text);  // the document's own arena piece
      const size_t n = XMLUnescapeControlCharsInPlace(t, size_t(e->text.length));
      t[n] = 0;
      e->text.length = int32_t(n);
    }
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
      d->current_->AppendText(bytes, size_t(n));
    } catch (...) {
      Fail(d);
    }
  }
};

KXMLDocument::KXMLDocument() { namePool_.Grow(100); }

KXMLDocument::~KXMLDocument() { FreeParser(); }

void KXMLDocument::FreeParser() {
  if (parser_) XML_ParserFree(parser_);
  parser_ = nullptr;
}

const char* KXMLDocument::InternName(const char* name) { return name ? Intern(name).text : nullptr; }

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
  if (NameEntry* e = names_.Lookup(name)) return {e->length, e->name};
  const KXMLString copy = CopyText(name, length);
  NameEntry* e = namePool_.Alloc();
  e->name = copy.text;
  e->length = copy.length;
  names_.Insert(e);
  return copy;
}

KXMLString KXMLDocument::CopyText(const char* bytes, size_t length) {
  if (length >= size_t(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
  auto* copy = static_cast<char*>(arena_.Alloc(uint32_t(length + 1)));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, bytes, length);
  copy[length] = 0;
  return {int32_t(length), copy};
}

// The record, its name and attributes, linked as the last child of parent (the root
// when parent is null). Parsed attribute values of the system form get their control
// characters back.
KXMLElement* KXMLDocument::NewElement(KXMLElement* parent, const char* name, const char* const* attrs, bool parsed) {
  void* record = arena_.AllocAligned(sizeof(KXMLElement), alignof(KXMLElement));
  if (!record) throw std::bad_alloc();
  auto* e = new (record) KXMLElement();
  e->name = Intern(name);
  e->parent = parent;
  e->document = this;
  for (; attrs && attrs[0] && attrs[1]; attrs += 2) {
    void* p = arena_.AllocAligned(sizeof(KXMLAttribute), alignof(KXMLAttribute));
    if (!p) throw std::bad_alloc();
    auto* a = new (p) KXMLAttribute();
    a->name = Intern(attrs[0]);
    const size_t n = std::strlen(attrs[1]);
    if (n > 0) {
      a->value = CopyText(attrs[1], n);
      if (parsed && textForm_ == XMLTextForm::kSystem) {
        char* t = const_cast<char*>(a->value.text);  // the copy just made
        const size_t m = XMLUnescapeControlCharsInPlace(t, n);
        t[m] = 0;
        a->value.length = int32_t(m);
      }
    }
    e->attributes.AddTail(a);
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

void KXMLDocument::BeginParse(bool namespaces) {
  FreeParser();
  if (root_) root_->Clear();
  root_ = nullptr;
  current_ = nullptr;
  lastError_ = XML_ERROR_NONE;
  handlerFailed_ = false;
  doctypeRefused_ = false;
  parser_ = namespaces ? XML_ParserCreateNS(nullptr, '\0') : XML_ParserCreate(nullptr);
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
  constexpr size_t kMaxPiece = 1u << 30;  // expat takes an int length
  do {
    const size_t piece = length < kMaxPiece ? length : kMaxPiece;
    length -= piece;
    if (XML_Parse(parser_, bytes, int(piece), final && length == 0) != XML_STATUS_OK) {
      lastError_ = handlerFailed_ ? XML_ERROR_NO_MEMORY : XML_GetErrorCode(parser_);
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

int KXMLDocument::EndParse() {
  const int status = Feed("", 0, true);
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
    status = ParseChunk(text);
    if (status == XML_STATUS_OK) status = EndParse();
  }
  if (status != XML_STATUS_OK) {
    root_ = nullptr;  // a half-built tree is no answer
    current_ = nullptr;
    KD_LOG(3, "XML Parse failed: %s", text ? text : "<NULL>");
  }
  return status;
}

const char* KXMLDocument::GetErrorString() const {
  if (lastError_ == XML_ERROR_NONE) return "";
  if (doctypeRefused_) return "document type declaration refused";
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
  if (status != XML_STATUS_OK) root_ = nullptr;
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
