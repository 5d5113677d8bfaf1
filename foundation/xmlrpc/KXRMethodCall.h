// KXRMethodCall: an XML-RPC method call, built by a caller (name, then parameters, then
// EndParams) or received by the dispatcher (parsed into its document). Belongs to the
// thread that made it; nothing here locks. Wire form: docs/xmlrpc.md.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/xmlrpc/KXRParameterized.h"

struct KXRCaller;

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

  // The sender of a received call, as its front knows it (not owned; the front's record
  // for the connection, which outlives the call). Null: nobody vouches for the sender.
  void SetCaller(KXRCaller* caller) { caller_ = caller; }
  KXRCaller* Caller() const { return caller_; }

 private:
  CStr methodName_;
  KXRCaller* caller_ = nullptr;
};
