// KXRMethodResponse: an XML-RPC method response with named results, or a fault whose
// fault string can carry a whole KDException (the exception form). Built by the
// dispatcher's thread for one call, or filled from a received text by the caller's
// thread; nothing here locks. Wire forms: docs/xmlrpc.md.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRParameterized.h"

struct KXMLElement;

class KXRMethodResponse : public KXRParameterized {
 public:
  // Nested exceptions deeper than this are refused by the exception form's reader.
  static constexpr int kMaxNestedExceptions = 32;

  // The text starts as the declaration and "<methodResponse>"; "<params>" follows with
  // the first BeginParams.
  KXRMethodResponse();

  // "</params></methodResponse>", unless the params (or a fault) are already ended.
  void EndParams() override;

  // Replaces the whole text by a fault with this code and fault string; nothing is
  // appended to it afterwards.
  void SetFault(int code, const CStr& text);
  // A fault with code 1 whose fault string is the exception's form.
  void SetFaultFromException(const KDException& e);

  // The exception form of an exception, its inner exceptions included.
  static CStr ExceptionToXML(const KDException& e);
  // The exception an exception form describes. An empty text gives an empty exception;
  // a text that does not parse throws xXMLParseFailed "Error parsing faultString: %s",
  // a form that lacks its params or stackFrames, or has a field of another type,
  // xXMLParseFailed without a message.
  static KDException ExceptionFromXML(const char* text);
  static KDException ExceptionFromElement(const KXMLElement& exception);

  // Reads a received response: its results become the parameter source, or its fault
  // sets IsFault, FaultCode and FaultString.
  void FromXML(const char* text);

  bool IsFault() const { return isFault_; }
  int FaultCode() const { return faultCode_; }
  const CStr& FaultString() const { return faultString_; }

 private:
  bool isFault_ = false;
  int faultCode_ = 0;
  CStr faultString_;
};
