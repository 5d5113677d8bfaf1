// The object-name codecs of the one-object-per-file formats: the 1.0 escape and its
// listing decoder, and the Compatible decoder. The first byte picks what the rest is:
//   0: bytes to escape (path mode), 1: bytes to escape (attribute mode),
//   2: a 1.0 object name as a listing gives it, 3: a Compatible object name.
// Beyond crashes, leaks and undefined behaviour the target aborts when:
// - escaped bytes do not unescape to themselves, or the escape holds a "." in attribute
//   mode or fails the strict check of the consistency check;
// - anything but an "xInvalidFilename" KDException leaves a decoder;
// - a decoded path could leave the tree (an empty, "." or ".." component, a zero byte, a
//   root that is not a directory), or the name made again from what was decoded does not
//   decode to the same path, kind and attributes (Compatible: is not the same name).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disk/simple/SimpleObjectNames.h"
#include "foundation/base/KDException.h"
#include "fuzz/FuzzSupport.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// "" (the root) or "/" and components that are neither empty, "." nor "..".
bool IsTreePath(std::string_view path) {
  if (path.empty()) return true;
  if (path[0] != '/' || path.find('\0') != std::string_view::npos) return false;
  for (size_t at = 1;;) {
    const size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

void EscapeRoundTrip(const std::string& bytes, bool attributeMode) {
  const CStr escaped = EscapeLegacyText(bytes.data(), bytes.size(), attributeMode);
  const CStr back = UnescapeLegacyText(escaped.c_str(), escaped.Length());
  Check(back.View() == std::string_view(bytes));
  if (attributeMode) Check(escaped.View().find('.') == std::string_view::npos);
  Check(escaped.View().find('\0') == std::string_view::npos);
  try {
    ValidateLegacyName(escaped.c_str());
  } catch (...) {
    std::abort();
  }
}

// A name that reads back, or one refused as not a name of ours.
template <class F>
bool Decodes(F&& work) {
  return fuzzsupport::SucceedsOrRefuses(xInvalidFilename, work);
}

void LegacyName(const std::string& name) {
  int kind = -1;
  CStr attributes;
  CStr path;
  if (!Decodes([&] { path = LegacyPathFromName(0, name.c_str(), kind, &attributes); })) return;
  Check(kind >= kSimpleDirectory && kind <= kSimpleDirectoryAttributes);
  Check(IsTreePath(path.View()));
  Check(!path.IsEmpty() || kind == kSimpleDirectory);

  const bool attributeKind = kind == kSimpleFileAttributes || kind == kSimpleDirectoryAttributes;
  const CStr again =
      attributeKind ? MakeLegacyAttributeName(path.c_str(), kind, attributes) : MakeLegacyName(path.c_str(), kind);
  int kindAgain = -1;
  CStr attributesAgain;
  CStr pathAgain;
  Check(Decodes([&] { pathAgain = LegacyPathFromName(0, again.c_str(), kindAgain, &attributesAgain); }));
  Check(pathAgain == path && kindAgain == kind);
  if (attributeKind) Check(attributesAgain == attributes);
}

void CompatName(const std::string& name) {
  int kind = -1;
  CStr path;
  if (!Decodes([&] { path = CompatPathFromName(name.c_str(), kind); })) return;
  Check(kind == kSimpleDirectory || kind == kSimpleFile);
  Check(IsTreePath(path.View()));
  Check(MakeCompatName(path.c_str(), kind).View() == std::string_view(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1:
      EscapeRoundTrip(rest, data[0] % 4 == 1);
      break;
    default:
      // Listed names are C strings.
      rest.resize(std::string_view(rest.c_str()).size());
      if (data[0] % 4 == 2)
        LegacyName(rest);
      else
        CompatName(rest);
  }
  return 0;
}
