// Every call the manager proxy sends against the one list of "mgr." methods
// (service/surface/ManagerMethods.h): each operation sends its own entry's method, with
// `objectHandle` first and then the entry's parameters in its order and of its types,
// and every entry is sent by some operation. Nothing leaves the process: the calls are
// recorded and answered with a fault.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/manager/KDManagerProxy.h"
#include "service/surface/ManagerMethods.h"
#include "tests/link/manager/ProxyOperations.h"

namespace {

std::string Str(const KXMLString& s) { return std::string(s.text, size_t(s.length)); }

// A parameter's value as its type word: int, bool, string, int64, array, struct, or
// object for a record in its own form.
std::string TypeOf(const KXMLElement& value) {
  const KXMLElement* child = value.children.First();
  const std::string text = child ? Str(child->text) : Str(value.text);
  const std::string kind = child ? Str(child->name) : "string";
  if (kind == "string") return text.rfind("_i8:", 0) == 0 ? "int64" : "string";
  if (kind == "int" || kind == "i4") return "int";
  if (kind == "boolean") return "bool";
  if (kind == "array" || kind == "struct") return kind;
  return "object";
}

struct SentCall {
  std::string method;
  std::vector<std::string> params;  // "name type", in order
};

SentCall Read(const KXRMethodCall& call) {
  SentCall sent;
  KXMLDocument document;
  EXPECT_EQ(document.Parse(call.Text().c_str(), false), 1) << call.Text().c_str();
  const KXMLElement* root = document.Root();
  if (!root) return sent;
  if (const KXMLElement* name = root->FindChild("methodName")) sent.method = Str(name->text);
  const KXMLElement* params = root->FindChild("params");
  for (const KXMLElement* p = params ? params->children.First() : nullptr; p; p = p->next) {
    const KXMLElement* value = p->FindChild("value");
    sent.params.push_back(std::string(p->GetAttribute("name", "?")) + " " + (value ? TypeOf(*value) : "none"));
  }
  return sent;
}

// The entry's parameters as the call should carry them: the handle first, then each of
// the entry's in order, an optional one only when the call has it.
std::vector<std::string> Expected(const ManagerMethodDecl& method, const SentCall& sent) {
  std::vector<std::string> params = {"objectHandle int"};
  for (const ManagerMethodParam& p : method.Params()) {
    const std::string param = std::string(p.name) + " " + ManagerValueWord(p.value);
    bool present = false;
    for (const std::string& s : sent.params) present = present || s.rfind(std::string(p.name) + " ", 0) == 0;
    if (!p.optional || present) params.push_back(param);
  }
  return params;
}

TEST(ManagerProxyMethods, EveryCallIsItsEntryOfTheMethodList) {
  std::vector<SentCall> sent;
  KDManagerProxy proxy(nullptr);
  proxy.SetSender([&sent](const KXRMethodCall& call, KXRMethodResponse&, int) {
    sent.push_back(Read(call));
    KD_THROW(xAccessDenied, "recorded");
  });
  std::map<std::string, int> sentBy;  // method name: how many operations sent it
  for (const ProxyOperation& operation : ProxyOperations()) {
    SCOPED_TRACE(operation.name);
    sent.clear();
    Outcome(proxy, operation);
    if (std::string(operation.name) == "Tick") {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const ManagerMethodDecl* method = FindManagerMethod(sent[0].method);
    ASSERT_NE(method, nullptr) << sent[0].method << " is not in the list";
    sentBy[method->name]++;
    // Each operation sends the method named after it ("IsConfiguredStrict" is the proxy's
    // own stricter "IsConfigured").
    const std::string operationName =
        std::string(operation.name) == "IsConfiguredStrict" ? "IsConfigured" : operation.name;
    EXPECT_EQ(method->operation, operationName);
    EXPECT_EQ(sent[0].params, Expected(*method, sent[0]));
  }
  for (const ManagerMethodDecl& method : kManagerMethods) EXPECT_GT(sentBy[method.name], 0) << method.name;
}

}  // namespace
