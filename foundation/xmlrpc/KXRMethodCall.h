// KXRMethodCall: an XML-RPC method call, built by a caller (name, then parameters, then
// EndParams) or received by the dispatcher (parsed into its document). Belongs to the
// thread that made it; nothing here locks. Wire form: docs/xmlrpc.md.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/xmlrpc/KXRParameterized.h"

class KXRMethodCall : public KXRParameterized {
 public:
  // An empty call that receives a request.
  KXRMethodCall() = default;
  // Starts the call text: declaration, methodCall, methodName and "<params>".
  explicit KXRMethodCall(const char* methodName);

  // Names a received call and starts its text as the constructor with a name does.
  void SetMethodName(const char* methodName);
  const CStr& MethodName() const { return methodName_; }

  // "</params></methodCall>", once, after the last parameter.
  void EndParams() override;

 private:
  CStr methodName_;
};
