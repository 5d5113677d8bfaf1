/*
 * Writes a response as named results or as a fault, and reads a received text back into either. An
 * exception crosses the link as an XML form inside the fault string: AppendException writes it and
 * ReadException rebuilds it, both recursing for inner exceptions. The names and types in kFields
 * must agree with those the writer uses. After FromXML, results are read through the getters of
 * the base class.
 */
#include "foundation/xmlrpc/KXRMethodResponse.h"

#include <cstring>
#include <memory>

#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRText.h"
#include "foundation/xmlrpc/KXRValue.h"

namespace {

constexpr char kResponseStart[] = "<?xml version=\"1.0\"?><methodResponse>";

// Only the value is escaped; the name is appended as it is, so it has to be free of characters
// that XML reserves.
void AppendStringField(CStr& out, const char* name, const CStr& value) {
  out.Append("<param type=\"string\" name=\"");
  out.Append(name);
  out.Append("\" value=\"");
  KXRAppendEscaped(out, value);
  out.Append("\" />");
}

// Writes one exception and, through Inner(), the chain below it, each nested in the form of the
// outer one. Even an empty stackFrames element is written, because ReadException refuses a form
// without it.
void AppendException(CStr& out, const KDException& e) {
  out.Append("<exception><params>");
  out.AppendFormat("<param type=\"int\" name=\"code\" value=\"%d\" />", e.code);
  AppendStringField(out, "codeString", e.codeString);
  AppendStringField(out, "errorDetails", e.errorDetails);
  out.AppendFormat("<param type=\"int\" name=\"exceptionActivityID\" value=\"%d\" />", e.exceptionActivityID);
  out.AppendFormat("<param type=\"long\" name=\"exceptionTime\" value=\"%lld\" />", e.exceptionTime);
  out.AppendFormat("<param type=\"int\" name=\"resultCode\" value=\"%d\" />", e.resultCode);
  AppendStringField(out, "headers", e.headers);
  AppendStringField(out, "body", e.body);
  AppendStringField(out, "serverCode", e.serverCode);
  AppendStringField(out, "serverMessage", e.serverMessage);
  AppendStringField(out, "serverTime", e.serverTime);
  out.Append("</params><stackFrames>");
  for (const ExceptionLocation* l = &e.Location(); l; l = l->next) {
    out.Append("<frame file=\"");
    KXRAppendEscaped(out, l->file);
    out.Append("\" line=\"").AppendInt(l->line).Append("\" function=\"");
    KXRAppendEscaped(out, l->function);
    out.Append("\" />");
  }
  out.Append("</stackFrames>");
  if (const KDException* inner = e.Inner()) {
    out.Append("<nestedException>");
    AppendException(out, *inner);
    out.Append("</nestedException>");
  }
  out.Append("</exception>");
}

// The fields of the exception form, starting as those of an empty exception.
struct ExceptionFields {
  int code;
  CStr codeString;
  CStr errorDetails;
  int exceptionActivityID;
  int64_t exceptionTime;
  int resultCode;
  CStr headers;
  CStr body;
  CStr serverCode;
  CStr serverMessage;
  CStr serverTime;

  // Fields that the form leaves out keep the values of an empty exception; the text fields not
  // listed here start empty.
  explicit ExceptionFields(const KDException& empty)
      : code(empty.code),
        codeString(empty.codeString),
        exceptionActivityID(empty.exceptionActivityID),
        exceptionTime(empty.exceptionTime),
        resultCode(empty.resultCode) {}
};

enum FieldType { kFieldInt, kFieldLong, kFieldString };

// Ties a field's name to its type and its place in ExceptionFields. Just the member pointer that
// matches the type is set, and ReadField picks the pointer by type, so the two must agree.
struct FieldForm {
  const char* name;
  FieldType type;
  int ExceptionFields::*intField;
  int64_t ExceptionFields::*longField;
  CStr ExceptionFields::*textField;
};

// A new field needs a row here, a member in ExceptionFields, a line in AppendException and an
// assignment in ReadException; without the row, ReadField skips the field silently.
constexpr FieldForm kFields[] = {
    {"code", kFieldInt, &ExceptionFields::code, nullptr, nullptr},
    {"codeString", kFieldString, nullptr, nullptr, &ExceptionFields::codeString},
    {"errorDetails", kFieldString, nullptr, nullptr, &ExceptionFields::errorDetails},
    {"exceptionActivityID", kFieldInt, &ExceptionFields::exceptionActivityID, nullptr, nullptr},
    {"exceptionTime", kFieldLong, nullptr, &ExceptionFields::exceptionTime, nullptr},
    {"resultCode", kFieldInt, &ExceptionFields::resultCode, nullptr, nullptr},
    {"headers", kFieldString, nullptr, nullptr, &ExceptionFields::headers},
    {"body", kFieldString, nullptr, nullptr, &ExceptionFields::body},
    {"serverCode", kFieldString, nullptr, nullptr, &ExceptionFields::serverCode},
    {"serverMessage", kFieldString, nullptr, nullptr, &ExceptionFields::serverMessage},
    {"serverTime", kFieldString, nullptr, nullptr, &ExceptionFields::serverTime},
};

// Indexed by FieldType, so the order must follow the enum: kFieldLong is 1 and gives "long".
const char* const kTypeNames[] = {"int", "long", "string"};

// Stores one param of the form in its field. An unknown name is ignored without an error, a known
// name with another type throws, and of two params with the same name the later one wins.
void ReadField(ExceptionFields& fields, const KXMLElement& param) {
  const char* name = param.GetAttribute("name", "");
  for (const FieldForm& f : kFields) {
    if (std::strcmp(f.name, name) != 0) continue;
    if (std::strcmp(param.GetAttribute("type", ""), kTypeNames[f.type]) != 0) KD_THROW(xXMLParseFailed);
    const char* value = param.GetAttribute("value", "");
    switch (f.type) {
      case kFieldInt:
        fields.*f.intField = KXRParseInt32(value);
        break;
      case kFieldLong:
        fields.*f.longField = KXRParseDecimal(value);
        break;
      case kFieldString:
        fields.*f.textField = value;
        break;
    }
    return;
  }
}

// Rebuilds one exception and, recursively, its inner ones. The outermost has depth 0, so depth 31
// is the last one read; a form at depth 32 throws before its children are looked at, which bounds
// the recursion.
KDException ReadException(const KXMLElement& element, int depth) {
  if (depth >= KXRMethodResponse::kMaxNestedExceptions)
    KD_THROW(xXMLParseFailed, "Exception form nested deeper than %d levels", KXRMethodResponse::kMaxNestedExceptions);
  const KXMLElement* params = element.FindChild("params", 6);
  const KXMLElement* frames = element.FindChild("stackFrames", 11);
  if (!params || !frames) KD_THROW(xXMLParseFailed);

  ExceptionFields fields{KDException()};
  for (const KXMLElement* p = params->children.First(); p; p = KXMLElement::Children::Next(p)) ReadField(fields, *p);

  const KXMLElement* first = frames->FindChild("frame", 5);
  KDException e(fields.code, first ? first->GetAttribute("file", "") : "",
                first ? KXRParseInt32(first->GetAttribute("line", "")) : 0,
                first ? first->GetAttribute("function", "") : "", fields.codeString.c_str());
  e.errorDetails = fields.errorDetails;
  e.exceptionActivityID = fields.exceptionActivityID;
  e.exceptionTime = fields.exceptionTime;
  e.resultCode = fields.resultCode;
  e.headers = fields.headers;
  e.body = fields.body;
  e.serverCode = fields.serverCode;
  e.serverMessage = fields.serverMessage;
  e.serverTime = fields.serverTime;
  if (first) {
    // Starts behind the first frame, which the constructor already has; adding it again would list
    // it twice.
    for (const KXMLElement* f = KXMLElement::Children::Next(first); f; f = KXMLElement::Children::Next(f)) {
      if (!f->name.EqualsNoCase("frame", 5)) continue;
      e.AddLocation(f->GetAttribute("file", ""), KXRParseInt32(f->GetAttribute("line", "")),
                    f->GetAttribute("function", ""));
    }
  }

  if (const KXMLElement* nested = element.FindChild("nestedException", 15)) {
    const KXMLElement* inner = nested->FindChild("exception", 9);
    if (!inner) KD_THROW(xXMLParseFailed);
    const KDException innerException = ReadException(*inner, depth + 1);
    e.SetInner(&innerException);
  }
  return e;
}

}  // namespace

KXRMethodResponse::KXRMethodResponse() { text_ = kResponseStart; }

// The check comes before the base call, which sets paramsEnded_ itself. Without it a second call,
// or one after SetFault, would append the closing tag again.
void KXRMethodResponse::EndParams() {
  if (paramsEnded_) return;
  KXRParameterized::EndParams();
  text_.Append("</methodResponse>", 17);
}

void KXRMethodResponse::SetFault(int code, const CStr& text) {
  isFault_ = true;
  faultCode_ = code;
  faultString_ = text;
  CStr fault(kResponseStart, 256 + text.Length());
  fault.Append("<fault><value><struct><member><name>faultCode</name><value><int>");
  fault.AppendInt(code);
  fault.Append("</int></value></member><member><name>faultString</name><value>");
  KXRAppendStringValue(fault, text);
  fault.Append("</value></member></struct></value></fault></methodResponse>");
  text_ = fault;
  // Both flags make the text final: AddParam finds the params ended and appends nothing, and
  // EndParams returns at once.
  paramsBegun_ = true;
  paramsEnded_ = true;
}

// The fault code is 1 whatever the exception's own code, which travels inside the form: code 7
// gives faultCode 1 and a param named code with value 7 in faultString.
void KXRMethodResponse::SetFaultFromException(const KDException& e) { SetFault(1, ExceptionToXML(e)); }

CStr KXRMethodResponse::ExceptionToXML(const KDException& e) {
  CStr out(1024);
  AppendException(out, e);
  return out;
}

KDException KXRMethodResponse::ExceptionFromXML(const char* text) {
  if (!text || !*text) return KDException();
  KXMLDocument document;
  document.SetRefuseDoctype(true);  // the link's documents have none
  document.SetTextForm(XMLTextForm::kSystem);
  if (!document.Parse(text, false))
    KD_THROW(xXMLParseFailed, "Error parsing faultString: %s", document.GetErrorString());
  return ExceptionFromElement(*document.Root());
}

KDException KXRMethodResponse::ExceptionFromElement(const KXMLElement& exception) {
  if (!exception.name.EqualsNoCase("exception", 9)) KD_THROW(xXMLParseFailed);
  return ReadException(exception, 0);
}

// Old results and the old fault are cleared before parsing, so a text that throws leaves neither
// behind. A response with neither fault nor params is accepted; HasParam then answers false and
// FindParam throws.
void KXRMethodResponse::FromXML(const char* text) {
  xmlParamSource_ = nullptr;  // the old document goes
  isFault_ = false;
  faultCode_ = 0;
  faultString_.Clear();
  KXMLDocument& document = Document();
  document.SetRefuseDoctype(true);  // the link's documents have none
  if (!document.Parse(text, true)) KD_THROW(xXMLParseFailed, "%s", document.GetErrorString());
  KXMLElement* root = document.Root();
  if (!root->name.EqualsNoCase("methodResponse", 14)) KD_THROW(xXMLParseFailed);
  if (const KXMLElement* fault = root->FindChild("fault", 5)) {
    const std::unique_ptr<KXRValue> value = KXRValue::FromXML(fault);
    const KXRStructMember* code = value->kind == KXRValue::kStruct ? value->structValue->Lookup("faultCode") : nullptr;
    const KXRStructMember* string =
        value->kind == KXRValue::kStruct ? value->structValue->Lookup("faultString") : nullptr;
    // Checked before the fault members are set, so a malformed fault throws with IsFault still
    // false. A value that is no struct ends here too, as both lookups were skipped and are null.
    if (!code || !string || code->value->kind != KXRValue::kInt || string->value->kind != KXRValue::kString)
      KD_THROW(xXMLParseFailed, "Malformed fault in method response");
    isFault_ = true;
    faultCode_ = code->value->intValue;
    faultString_ = string->value->text;
  } else if (KXMLElement* params = root->FindChild("params", 6)) {
    SetParamSource(params);
  }
}
