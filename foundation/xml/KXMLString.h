// KXMLString: a text of an XML tree, zero-terminated, inside its document's memory (or
// the shared empty text). Plain record that owns nothing; it belongs to the thread that
// owns its document.
#pragma once

#include <cstdint>
#include <cstring>

struct KXMLString {
  int32_t length = 0;
  // Bytes of the text's piece free after its terminating zero: an element's text grows
  // into them (KXMLElement::AppendText). Kept by the document; 0 for the empty text.
  uint32_t spare = 0;
  const char* text = "";

  KXMLString() = default;
  KXMLString(int32_t n, const char* bytes) : length(n), text(bytes) {}

  bool IsEmpty() const { return length == 0; }

  // Byte-exact comparisons; a null text is never equal.
  bool operator==(const KXMLString& other) const {
    return length == other.length && std::memcmp(text, other.text, size_t(length)) == 0;
  }
  bool operator==(const char* other) const {
    return other && std::strncmp(text, other, size_t(length)) == 0 && other[length] == 0;
  }

  // Equal to the n bytes with ASCII letters compared without regard to case.
  bool EqualsNoCase(const char* bytes, size_t n) const;
};
