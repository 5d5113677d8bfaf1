/*
 * Writes named parameters as XML onto text_ and looks received ones up in the element given to
 * SetParamSource. The writers go through OpenParam, then the value, then CloseParam; OpenParam
 * opens the list on demand and answers false once it is ended, so a late parameter is dropped
 * without an error. The typed getters hand the value element found by FindParam to KXRValue or to
 * the object itself, and a missing parameter throws.
 */
#include "foundation/xmlrpc/KXRParameterized.h"

#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRSerializable.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRText.h"
#include "foundation/xmlrpc/KXRValue.h"

void KXRParameterized::BeginParams() {
  if (paramsBegun_) return;
  text_.Append("<params>", 8);
  paramsBegun_ = true;
}

void KXRParameterized::EndParams() {
  if (paramsEnded_) return;
  BeginParams();
  text_.Append("</params>", 9);
  paramsEnded_ = true;
}

bool KXRParameterized::OpenParam(const char* name) {
  if (paramsEnded_) return false;
  BeginParams();
  text_.Append("<param name=\"", 13);
  KXRAppendEscaped(text_, name);
  text_.Append("\"><value>", 9);
  return true;
}

void KXRParameterized::AddParam(const char* name, int value) {
  if (!OpenParam(name)) return;
  text_.Append("<int>", 5).AppendInt(value).Append("</int>", 6);
  CloseParam();
}

// The cast selects the long long overload, which writes the 64-bit form; without it the call would
// come back to this same function.
void KXRParameterized::AddParam(const char* name, long value) { AddParam(name, static_cast<long long>(value)); }

// A 64-bit value travels as a string with a prefix: 5 becomes _i8:5, while the int overload writes
// a plain int element.
void KXRParameterized::AddParam(const char* name, long long value) {
  if (!OpenParam(name)) return;
  text_.Append("<string>_i8:", 12).AppendInt64(value).Append("</string>", 9);
  CloseParam();
}

void KXRParameterized::AddParam(const char* name, bool value) {
  if (!OpenParam(name)) return;
  // Both literals are 20 characters long, so one length serves either value.
  text_.Append(value ? "<boolean>1</boolean>" : "<boolean>0</boolean>", 20);
  CloseParam();
}

void KXRParameterized::AddParam(const char* name, double value) {
  if (!OpenParam(name)) return;
  text_.Append("<double>", 8).AppendDouble(value, 6).Append("</double>", 9);
  CloseParam();
}

void KXRParameterized::AddParam(const char* name, const char* text) {
  if (!text) KD_THROW(xNotSupported, "AddParam: NULL string parameter");
  AddParam(name, CStr(text));
}

void KXRParameterized::AddParam(const char* name, const CStr& text) {
  if (!OpenParam(name)) return;
  KXRAppendStringValue(text_, text);
  CloseParam();
}

void KXRParameterized::AddParam(const char* name, const KXRValue& value) {
  if (!OpenParam(name)) return;
  value.Serialize(text_);
  CloseParam();
}

void KXRParameterized::AddParam(const char* name, const KXRStruct& value) {
  if (!OpenParam(name)) return;
  value.Serialize(text_);
  CloseParam();
}

void KXRParameterized::AddParam(const char* name, const KXRDirectlySerializable* object) {
  // Checked before OpenParam, so the exception leaves no half-written param in the text.
  if (!object) KD_THROW(xNotSupported, "AddParam: NULL object parameter");
  if (!OpenParam(name)) return;
  object->Serialize(text_);
  CloseParam();
}

void KXRParameterized::AddParamXML(const char* name, const char* valueXML) {
  if (!valueXML) KD_THROW(xNotSupported, "AddParam: NULL string parameter");
  if (!OpenParam(name)) return;
  // Nothing is escaped here, so the caller must pass content that is already well-formed XML.
  text_.Append(valueXML);
  CloseParam();
}

void KXRParameterized::SetParamSource(KXMLElement* params) {
  if (!params || !(params->name == "params")) KD_THROW(xXMLParseFailed, "Expected params element.");
  // Kept as a bare pointer into the document, so it has to be set again after each new parse.
  xmlParamSource_ = params;
}

// Needs xmlParamSource_ to be set; FindParam and HasParam test it first. A null name counts as
// empty and so matches the first child whose name attribute is absent or empty. The child's own
// element name is not looked at.
KXMLElement* KXRParameterized::FindParamElement(const char* name) const {
  if (!name) name = "";
  for (KXMLElement* c = xmlParamSource_->children.First(); c; c = KXMLElement::Children::Next(c))
    if (std::strcmp(c->GetAttribute("name", ""), name) == 0) return c;
  return nullptr;
}

KXMLElement* KXRParameterized::FindParam(const char* name) const {
  if (!xmlParamSource_) KD_THROW(xAssertFailed, "xmlParamSource has not been set");
  const KXMLElement* param = FindParamElement(name);
  if (!param) KD_THROW(xXMLParseFailed, "Element with name=%s not found", name ? name : "");
  KXMLElement* value = param->FindChild("value", 5);
  if (!value) KD_THROW(xXMLParseFailed, "Value child not found in param");
  return value;
}

// Answers false without a source, where FindParam throws. A param that is present but lacks its
// value element throws here too, so after a true answer FindParam finds the value.
bool KXRParameterized::HasParam(const char* name) const {
  if (!xmlParamSource_) return false;
  const KXMLElement* param = FindParamElement(name);
  if (!param) return false;
  if (!param->FindChild("value", 5)) KD_THROW(xXMLParseFailed, "Value child not found in param");
  return true;
}

bool KXRParameterized::GetBoolParam(const char* name) const { return KXRValue::ParseBool(FindParam(name)); }

int KXRParameterized::GetIntParam(const char* name) const { return KXRValue::ParseInt(FindParam(name)); }

int64_t KXRParameterized::GetInt64Param(const char* name) const { return KXRValue::ParseInt64(FindParam(name)); }

double KXRParameterized::GetDoubleParam(const char* name) const { return KXRValue::ParseDouble(FindParam(name)); }

void KXRParameterized::GetStringParam(const char* name, CStr& out) const {
  out = KXRValue::ParseString(FindParam(name));
}

std::unique_ptr<KXRValue> KXRParameterized::GetValueParam(const char* name) const {
  // Charged to the request's memory limit: a small request can name a large conversion.
  return KXRValue::FromXML(FindParam(name), 0, document_.get());
}

void KXRParameterized::GetObjectParam(const char* name, KXRDirectlySerializable& object) const {
  object.Deserialize(*FindParam(name));
}
