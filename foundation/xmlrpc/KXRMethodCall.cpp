/*
 * Builds the text of a method call: SetMethodName discards what was written before and opens the
 * params list, and EndParams closes the list and the call, once.
 */
#include "foundation/xmlrpc/KXRMethodCall.h"

#include "foundation/xmlrpc/KXRText.h"

KXRMethodCall::KXRMethodCall(const char* methodName) { SetMethodName(methodName); }

void KXRMethodCall::SetMethodName(const char* methodName) {
  methodName_ = methodName ? methodName : "";
  text_ = "<?xml version=\"1.0\"?><methodCall><methodName>";
  KXRAppendEscaped(text_, methodName_);
  text_.Append("</methodName>", 13);
  paramsBegun_ = false;
  paramsEnded_ = false;
  BeginParams();
}

void KXRMethodCall::EndParams() {
  if (paramsEnded_) return;
  KXRParameterized::EndParams();
  text_.Append("</methodCall>", 13);
}
