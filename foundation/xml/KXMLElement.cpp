#include "foundation/xml/KXMLElement.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "foundation/base/CStr.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"

namespace {

bool IsWhiteSpace(const KXMLString& s) {
  for (int32_t i = 0; i < s.length; i++)
    if (s.text[i] != ' ' && s.text[i] != '\n' && s.text[i] != '\t' && s.text[i] != '\r') return false;
  return true;
}

// Appends to a CStr through its buffer: one room check per piece, the length set when
// done. Lives on the stack of one serialisation.
class OutputBuffer {
 public:
  OutputBuffer(CStr& out, XMLTextForm form) : out_(out), length_(out.Length()), form_(form) {
    buffer_ = out_.GetBuffer(out_.Capacity() > length_ ? out_.Capacity() : length_);
    capacity_ = out_.Capacity();
  }
  ~OutputBuffer() { out_.ReleaseBuffer(int(length_)); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void Put(const char* bytes, size_t n) {
    if (n > capacity_ - length_) Grow(n);
    std::memcpy(buffer_ + length_, bytes, n);
    length_ += n;
  }
  void Put(char c) {
    if (length_ == capacity_) Grow(1);
    buffer_[length_++] = c;
  }
  void Put(const KXMLString& s) { Put(s.text, size_t(s.length)); }

  void PutEscaped(const KXMLString& s) {
    if (!NeedsXMLEncode(s.text, form_)) return Put(s);
    const CStr escaped = XMLEncode(s.text, form_);
    Put(escaped.c_str(), escaped.Length());
  }

  void PutAttribute(const KXMLAttribute& a) {
    Put(' ');
    Put(a.name);
    Put("=\"", 2);
    PutEscaped(a.value);
    Put('"');
  }

  void PutOpeningTag(const KXMLElement* e) {
    Put('\n');
    Put('<');
    Put(e->name);
    for (const KXMLAttribute* a = e->attributes.First(); a; a = KXMLElement::Attributes::Next(a)) PutAttribute(*a);
    Put('>');
    // Between children, white space is what the layout's own line breaks read back as:
    // written again it would grow with every parse and write.
    if (!e->text.IsEmpty() && !(e->children.First() && IsWhiteSpace(e->text))) PutEscaped(e->text);
  }

  void PutClosingTag(const KXMLElement* e) {
    if (e->children.First()) Put('\n');
    Put("</", 2);
    Put(e->name);
    Put('>');
  }

 private:
  void Grow(size_t n) {
    if (length_ + n >= size_t(std::numeric_limits<int>::max())) throw std::length_error("XML text too long");
    out_.ReleaseBuffer(int(length_));
    buffer_ = out_.GetBuffer(unsigned(length_ + n));
    capacity_ = out_.Capacity();
  }

  CStr& out_;
  char* buffer_;
  size_t length_;
  size_t capacity_;
  XMLTextForm form_;
};

// Serialised length of one element's own tags, attributes and text.
size_t OwnSize(const KXMLElement* e) {
  size_t n = 2 * size_t(e->name.length) + size_t(e->text.length) + 6 + (e->children.First() ? 1 : 0);
  for (const KXMLAttribute* a = e->attributes.First(); a; a = KXMLElement::Attributes::Next(a))
    n += size_t(a->name.length) + size_t(a->value.length) + 4;
  return n;
}

// The element after e in a pre-order walk of top's subtree, null at the end. Loops
// instead of recursion: parsed trees may nest as deep as the document says.
const KXMLElement* NextInWalk(const KXMLElement* top, const KXMLElement* e) {
  if (const KXMLElement* c = e->children.First()) return c;
  for (; e != top; e = e->parent)
    if (const KXMLElement* n = KXMLElement::Children::Next(e)) return n;
  return nullptr;
}

}  // namespace

bool KXMLString::EqualsNoCase(const char* bytes, size_t n) const {
  if (size_t(length) != n) return false;
  for (size_t i = 0; i < n; i++) {
    const unsigned char x = static_cast<unsigned char>(text[i]);
    const unsigned char y = static_cast<unsigned char>(bytes[i]);
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if (lower != (y | 0x20) || unsigned(lower - 'a') > unsigned('z' - 'a')) return false;
  }
  return true;
}

void KXMLAttribute::Serialize(CStr& output, XMLTextForm form) const { OutputBuffer(output, form).PutAttribute(*this); }

KXMLElement* KXMLElement::AddChild(const char* childName, const char* childText, const char* const* attrs) {
  return document->NewChild(this, childName, childText, attrs);
}

KXMLElement* KXMLElement::FindChild(const char* childName) const {
  return childName ? FindChild(childName, std::strlen(childName)) : nullptr;
}

KXMLElement* KXMLElement::FindChild(const char* childName, size_t n) const {
  for (KXMLElement* c = children.First(); c; c = Children::Next(c))
    if (c->name.EqualsNoCase(childName, n)) return c;
  return nullptr;
}

const char* KXMLElement::GetAttribute(const char* attributeName, const char* defaultValue) const {
  if (!attributeName) return defaultValue;
  const size_t n = std::strlen(attributeName);
  for (const KXMLAttribute* a = attributes.First(); a; a = Attributes::Next(a))
    if (a->name.EqualsNoCase(attributeName, n)) return a->value.text;
  return defaultValue;
}

void KXMLElement::AppendText(const char* bytes, size_t n) { document->AppendElementText(*this, bytes, n); }

void KXMLElement::Clear() {
  // Unlink from the bottom up: descend to a childless element, clear it, unlink it from
  // its parent and go on from the parent.
  KXMLElement* e = this;
  for (;;) {
    if (KXMLElement* c = e->children.first_) {
      e = c;
      continue;
    }
    e->attributes.first_ = nullptr;
    if (e == this) return;
    KXMLElement* up = e->parent;
    up->children.first_ = e->next;
    if (!up->children.first_) up->children.last_ = nullptr;
    e = up;
  }
}

void KXMLElement::Serialize(CStr& output) const {
  OutputBuffer out(output, document->TextForm());
  const KXMLElement* e = this;
  for (;;) {
    out.PutOpeningTag(e);
    if (const KXMLElement* c = e->children.First()) {
      e = c;
      continue;
    }
    out.PutClosingTag(e);
    // Close every ancestor whose last child this was, then go on with the next sibling.
    for (;;) {
      if (e == this) return;
      if (const KXMLElement* n = Children::Next(e)) {
        e = n;
        break;
      }
      e = e->parent;
      out.PutClosingTag(e);
    }
  }
}

size_t KXMLElement::GetSerializedSize() const {
  size_t n = 0;
  for (const KXMLElement* e = this; e; e = NextInWalk(this, e)) n += OwnSize(e);
  return n;
}
