// KXRException: the KDException that the service threw, rebuilt on the caller's side
// from the fault string of a response (the exception form, docs/xmlrpc.md). Callers
// catch it as a KDException. Belongs to the thread that made it.
#pragma once

#include <cstddef>

#include "foundation/base/KDException.h"

struct KXMLElement;

class KXRException : public KDException {
 public:
  // A longer fault string is refused before it is parsed.
  static constexpr size_t kMaxFaultStringBytes = size_t(4) << 20;

  // An empty fault string gives an empty exception. A fault string that does not parse,
  // or is longer than kMaxFaultStringBytes, throws "xXMLParseFailed" "Error parsing
  // faultString: %s"; an exception form without params or stackFrames, or with a field
  // of another type, "xXMLParseFailed" without a message; one whose inner exceptions
  // nest deeper than KXRMethodResponse::kMaxNestedExceptions, "xXMLParseFailed".
  explicit KXRException(const char* faultString);

  // Replaces this exception by the one an <exception> element describes.
  void ParseException(const KXMLElement& exception);
};
