// libFuzzer target of the caller's side of the XML-RPC link (docs/fuzzing.md): a
// received response text is read, every result is read as a value, and a fault string
// is rebuilt into the exception it carries. Besides crashes, leaks and undefined
// behaviour, it stops when an exception so rebuilt does not come back the same from its
// own form, and when anything but a KDException leaves the readers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRValue.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "xmlrpc_response_fuzz: %s\n", what);
  std::abort();
}

// A text as it reads back: CR LF as one line feed.
std::string ReadBack(const CStr& text) {
  std::string s(text.View());
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
  return s;
}

bool Same(const KDException& a, const KDException& b) {
  if (a.code != b.code || ReadBack(a.codeString) != ReadBack(b.codeString) ||
      ReadBack(a.errorDetails) != ReadBack(b.errorDetails) || a.exceptionTime != b.exceptionTime ||
      a.LocationCount() != b.LocationCount() || ReadBack(a.headers) != ReadBack(b.headers))
    return false;
  for (const ExceptionLocation *x = &a.Location(), *y = &b.Location(); x; x = x->next, y = y->next)
    if (ReadBack(x->file) != ReadBack(y->file) || x->line != y->line) return false;
  if ((a.Inner() == nullptr) != (b.Inner() == nullptr)) return false;
  return !a.Inner() || Same(*a.Inner(), *b.Inner());
}

// An exception rebuilt from a form comes back the same from its own form.
void CheckRebuilt(const KDException& e) {
  KDException again;
  try {
    again = KXRMethodResponse::ExceptionFromXML(KXRMethodResponse::ExceptionToXML(e).c_str());
  } catch (const KDException&) {
    Fail("a rebuilt exception's own form does not read back");
  }
  if (!Same(e, again)) Fail("a rebuilt exception changed on a second trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KXRMethodResponse response;
  try {
    response.FromXML(text.c_str());
  } catch (const KDException&) {
    return 0;
  }
  if (response.IsFault()) {
    try {
      CheckRebuilt(KXRMethodResponse::ExceptionFromXML(response.FaultString().c_str()));
    } catch (const KDException&) {
    }
    return 0;
  }
  const KXMLElement* root = response.Document().Root();
  const KXMLElement* params = root->FindChild("params");
  if (!params) return 0;
  for (const KXMLElement* p = params->children.First(); p; p = KXMLElement::Children::Next(p)) {
    try {
      const std::unique_ptr<KXRValue> value = response.GetValueParam(p->GetAttribute("name", ""));
      CStr out;
      value->Serialize(out);
    } catch (const KDException&) {
    }
  }
  return 0;
}
