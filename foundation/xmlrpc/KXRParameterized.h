// KXRParameterized: the named parameters shared by XML-RPC calls and responses: the
// writers that append <param name="..."> elements to the document text, and the readers
// that look a received parameter up by name. A call or response belongs to the thread
// that made it; nothing here locks. Wire forms: docs/xmlrpc.md.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/xml/KXMLDocument.h"

struct KXMLElement;
class KXRValue;
class KXRStruct;
class KXRDirectlySerializable;

class KXRParameterized {
 public:
  KXRParameterized() = default;
  virtual ~KXRParameterized() = default;
  KXRParameterized(const KXRParameterized&) = delete;
  KXRParameterized& operator=(const KXRParameterized&) = delete;

  // "<params>", once.
  virtual void BeginParams();
  // "</params>", once (opening the list first when nobody did). Once the list is ended,
  // the writers below append nothing more.
  virtual void EndParams();

  // Writers: one <param name="..."><value>...</value></param> each.
  void AddParam(const char* name, int value);
  void AddParam(const char* name, long value);       // int64: "_i8:" string
  void AddParam(const char* name, long long value);  // int64: "_i8:" string
  void AddParam(const char* name, bool value);
  void AddParam(const char* name, double value);
  void AddParam(const char* name, const char* text);  // null: xNotSupported
  void AddParam(const char* name, const CStr& text);
  void AddParam(const char* name, const KXRValue& value);
  void AddParam(const char* name, const KXRStruct& value);
  void AddParam(const char* name, const KXRDirectlySerializable* object);  // null: xNotSupported
  // Any other pointer would be taken as a bool.
  void AddParam(const char* name, const void* value) = delete;
  // A prepared value content, inserted as it is (null: xNotSupported).
  void AddParamXML(const char* name, const char* valueXML);

  // Readers of a received <params> element, which must be named exactly "params".
  void SetParamSource(KXMLElement* params);
  // The <value> element of the first param whose name attribute equals name exactly.
  KXMLElement* FindParam(const char* name) const;
  bool HasParam(const char* name) const;
  bool GetBoolParam(const char* name) const;
  int GetIntParam(const char* name) const;
  int64_t GetInt64Param(const char* name) const;
  double GetDoubleParam(const char* name) const;
  void GetStringParam(const char* name, CStr& out) const;
  std::unique_ptr<KXRValue> GetValueParam(const char* name) const;
  void GetObjectParam(const char* name, KXRDirectlySerializable& object) const;

  // The document written so far.
  const CStr& Text() const { return text_; }
  // The received document the readers search (made on first use: a document that is
  // only written never needs one). The link's documents are the system's own text form.
  KXMLDocument& Document() {
    if (!document_) {
      document_ = std::make_unique<KXMLDocument>();
      document_->SetTextForm(XMLTextForm::kSystem);
    }
    return *document_;
  }

 protected:
  // The first child of the params element named name; null when none.
  KXMLElement* FindParamElement(const char* name) const;
  // Appends the opening of a param up to its value content; false once params ended.
  bool OpenParam(const char* name);
  void CloseParam() { text_.Append("</value></param>", 16); }

  bool paramsBegun_ = false;
  bool paramsEnded_ = false;
  CStr text_;
  std::unique_ptr<KXMLDocument> document_;
  KXMLElement* xmlParamSource_ = nullptr;  // inside *document_, or null
};
