// libFuzzer target of the XML-RPC request parser and dispatcher (docs/fuzzing.md).
//
// Each input is one request. It is dispatched as a stream in one piece, as a stream in
// pieces of varying sizes, and as a whole text, each time against fresh targets that
// read every parameter they are given and answer them back. Besides crashes, leaks and
// undefined behaviour, it stops on:
// - a response or fault that does not read back, or whose values read back otherwise;
// - an exception form that does not rebuild the exception it was written from;
// - a request that dispatches otherwise in pieces than in one piece;
// - any exception other than KDException (it leaves the target and aborts).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRValue.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "xmlrpc_fuzz: %s\n", what);
  std::abort();
}

int64_t TimeZero() { return 0; }

// Handles are random: an input names the three registered objects as <int>0</int>,
// <int>1</int> and <int>2</int>, which each run replaces by its handles (and puts back
// in the response, so that runs compare).
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}
std::string IntElement(long long n) { return "<int>" + std::to_string(n) + "</int>"; }

std::string Str(const CStr& s) { return std::string(s.View()); }

std::string Serialized(const KXRValue& v) {
  CStr out;
  v.Serialize(out);
  return Str(out);
}

// What a written text reads back as: itself, but CR LF as one line feed. False when
// the text is not UTF-8 (it is then written as converted from the system encoding).
bool ReadBackForm(const CStr& text, std::string& out) {
  if (!IsValidUTF8(text.c_str(), text.Length())) return false;
  out = Str(text);
  for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) out.erase(at, 1);
  return true;
}

// Parameters "Echo" reads and answers: each is looked up by name from the first, so
// answering them all would make the target, not the dispatcher, quadratic.
constexpr int kEchoedParams = 256;

struct Outcome {
  struct Echoed {
    std::string name;
    std::string form;
  };
  bool ok = false;
  std::string response;
  int code = 0;  // of the exception, when not ok
  std::vector<Echoed> echoed;
  bool faulted = false;
  int faultCode = 0;
  CStr faultText;
};

// Reads a parameter with every typed getter: each answers or throws KDException.
void ReadTyped(const KXRMethodCall& call, const char* name) {
  CStr text;
  try {
    call.GetBoolParam(name);
  } catch (const KDException&) {
  }
  try {
    call.GetIntParam(name);
  } catch (const KDException&) {
  }
  try {
    call.GetInt64Param(name);
  } catch (const KDException&) {
  }
  try {
    call.GetDoubleParam(name);
  } catch (const KDException&) {
  }
  call.GetStringParam(name, text);
}

// "Echo" answers every parameter under its own name, "Delete" ends the object's life
// (not the default target's), "Fault" answers with a fault of its own.
class EchoTarget : public KXRCallable {
 public:
  EchoTarget(Outcome& outcome, bool deletable) : outcome_(outcome), deletable_(deletable) {}

  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override {
    const CStr& method = call.MethodName();
    if (method == "Echo") {
      const KXMLElement* params = call.Document().Root()->FindChild("params");
      int n = 0;
      for (const KXMLElement* p = params->children.First(); p && n < kEchoedParams;
           p = KXMLElement::Children::Next(p), n++) {
        const char* name = p->GetAttribute("name", "");
        ReadTyped(call, name);
        const std::unique_ptr<KXRValue> value = call.GetValueParam(name);
        response.AddParam(name, *value);
        outcome_.echoed.push_back({name, Serialized(*value)});
      }
    } else if (method == "Delete" && deletable_) {
      dispatcher.RemoveCallable(this, false);
      dispatcher.ReleaseAfterCall(this);
    } else if (method == "Fault") {
      CStr text;
      call.GetStringParam("text", text);
      const int code = call.GetIntParam("code");
      response.SetFault(code, text);
      outcome_.faulted = true;
      outcome_.faultCode = code;
      outcome_.faultText = text;
    } else {
      KD_THROW(xMethodNotFound, "Method %s not recognized.", method);
    }
  }

 private:
  Outcome& outcome_;
  bool deletable_;
};

void CheckResponse(const Outcome& outcome) {
  KXRMethodResponse r;
  try {
    r.FromXML(outcome.response.c_str());
  } catch (const KDException&) {
    Fail("response does not read back");
  }
  if (outcome.faulted) {
    std::string expected;
    if (!r.IsFault() || r.FaultCode() != outcome.faultCode) Fail("fault does not read back");
    if (ReadBackForm(outcome.faultText, expected) && Str(r.FaultString()) != expected) Fail("fault text changed");
    return;
  }
  if (r.IsFault()) Fail("unexpected fault");
  std::set<std::string> seen;
  for (const Outcome::Echoed& e : outcome.echoed) {
    // The getters see the first of equal names; CR LF in a name comes back as LF.
    if (!seen.insert(e.name).second || e.name.find('\r') != std::string::npos) continue;
    if (Serialized(*r.GetValueParam(e.name.c_str())) != e.form) Fail("value changed on its way back");
  }
}

void CheckFault(const KDException& e) {
  KXRMethodResponse r;
  r.BeginParams();
  r.SetFaultFromException(e);
  r.EndParams();
  KXRMethodResponse back;
  KDException rebuilt;
  try {
    back.FromXML(r.Text().c_str());
    if (!back.IsFault() || back.FaultCode() != 1) Fail("fault does not read back");
    rebuilt = KXRMethodResponse::ExceptionFromXML(back.FaultString().c_str());
  } catch (const KDException&) {
    Fail("exception form does not read back");
  }
  if (rebuilt.code != e.code || rebuilt.codeString != e.codeString || rebuilt.LocationCount() != e.LocationCount())
    Fail("exception form changed the exception");
  std::string expected;
  if (ReadBackForm(e.errorDetails, expected) && Str(rebuilt.errorDetails) != expected) Fail("message changed");
}

// Hands the request out in one piece per read, or in pieces of 1 to 64 bytes.
struct Pieces {
  const uint8_t* data;
  size_t size;
  bool small;
  uint32_t state;
  size_t at = 0;

  static bool Read(char* buffer, size_t& length, size_t capacity, void* user) {
    auto* p = static_cast<Pieces*>(user);
    if (p->at == p->size) return false;
    size_t n = capacity;
    if (p->small) {
      p->state = p->state * 1103515245u + 12345u;
      n = 1 + (p->state >> 16) % 64;
    }
    n = std::min(n, p->size - p->at);
    std::memcpy(buffer, p->data + p->at, n);
    p->at += n;
    length = n;
    return true;
  }
};

enum class Mode { kStream, kStreamInPieces, kText };

Outcome Run(const uint8_t* data, size_t size, Mode mode) {
  Outcome outcome;
  KXRDispatcher dispatcher(TimeZero);
  EchoTarget fallback(outcome, false);
  int handles[3];
  for (int& h : handles) h = dispatcher.AddCallable(new EchoTarget(outcome, true));
  std::string request(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 3; i++) ReplaceAll(request, IntElement(i), IntElement(handles[i]));
  data = reinterpret_cast<const uint8_t*>(request.data());
  size = request.size();
  try {
    CStr response;
    if (mode == Mode::kText) {
      response = dispatcher.DispatchText(&fallback, CStr(std::string_view(request)));
    } else {
      Pieces pieces{data, size, mode == Mode::kStreamInPieces, uint32_t(size) * 2654435761u};
      response = dispatcher.DispatchStream(&fallback, Pieces::Read, &pieces);
    }
    outcome.ok = true;
    outcome.response = Str(response);
    CheckResponse(outcome);
    for (int i = 0; i < 3; i++) ReplaceAll(outcome.response, IntElement(handles[i]), IntElement(i));
  } catch (const KDException& e) {
    outcome.code = e.code;
    CheckFault(e);
  }
  for (int h : handles) dispatcher.RemoveHandle(h, true);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugLevel(0);  // failed parses would log the whole input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Outcome whole = Run(data, size, Mode::kStream);
  const Outcome pieces = Run(data, size, Mode::kStreamInPieces);
  if (whole.ok != pieces.ok || (whole.ok ? whole.response != pieces.response : whole.code != pieces.code))
    Fail("the request dispatches otherwise in pieces");
  Run(data, size, Mode::kText);
  return 0;
}
