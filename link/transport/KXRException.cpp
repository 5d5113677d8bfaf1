/*
 * Turns the fault string of a response back into the exception it describes. The text is checked
 * for size, parsed as XML, and its root element goes to KXRMethodResponse, whose result replaces
 * the base part of this object.
 */
#include "link/transport/KXRException.h"

#include <cstring>

#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"

KXRException::KXRException(const char* faultString) {
  if (!faultString || !*faultString) return;
  const size_t length = std::strlen(faultString);
  if (length > kMaxFaultStringBytes)
    KD_THROW(xXMLParseFailed, "Error parsing faultString: %lld bytes, more than the %lld taken",
             static_cast<long long>(length), static_cast<long long>(kMaxFaultStringBytes));
  KXMLDocument document;
  document.SetRefuseDoctype(true);  // the link's documents have none
  document.SetTextForm(XMLTextForm::kSystem);
  if (!document.Parse(faultString, false))
    KD_THROW(xXMLParseFailed, "Error parsing faultString: %s", document.GetErrorString());
  ParseException(*document.Root());
}

void KXRException::ParseException(const KXMLElement& exception) {
  KDException& self = *this;
  // Assigning through the base reference replaces just the KDException part, which is all the
  // state this class has.
  self = KXRMethodResponse::ExceptionFromElement(exception);
}
