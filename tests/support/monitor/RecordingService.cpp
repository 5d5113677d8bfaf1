/*
 * Stands in for the service below the real proxy: a request is parsed back from its XML text,
 * recorded, and matched with an answer, which is built as a response document and read back from
 * text. An answer is chosen from the one-time queue first, then the standing script, then the
 * defaults. Choosing and recording happen under one lock, while delays, result functions and
 * throws come after it is released, so a slow answer does not hold up other threads.
 * RecordingService installs the transport before it makes the proxy and takes both down in the
 * opposite order.
 */
#include "tests/support/monitor/RecordingService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "link/transport/KXRException.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// Reads the parameters back from the serialized text rather than from the call object, so a test
// sees what went over the wire. A document that does not parse fails the test but still gives a
// record with method and text, and no parameters.
RecordedCall Parse(const KXRMethodCall& call) {
  RecordedCall recorded;
  recorded.method = std::string(call.MethodName().View());
  recorded.text = std::string(call.Text().View());
  KXMLDocument document;
  if (!document.Parse(call.Text().c_str(), false)) {
    ADD_FAILURE() << "a call that does not parse: " << recorded.text;
    return recorded;
  }
  const KXMLElement* params = document.Root() ? document.Root()->FindChild("params") : nullptr;
  for (const KXMLElement* p = params ? params->children.First() : nullptr; p; p = KXMLElement::Children::Next(p)) {
    const char* name = p->GetAttribute("name", "");
    // An object that stands directly in its <value> (a restore list) is no XML-RPC value:
    // it is recorded without a value and read from the call's text.
    std::shared_ptr<KXRValue> value;
    // A null pointer from this step is kept, so the parameter still holds its place in wire order.
    try {
      value.reset(KXRValue::FromXML(p->FindChild("value")).release());
    } catch (const KDException&) {
    }
    recorded.params.emplace_back(name, std::move(value));
  }
  return recorded;
}

std::string ConfiguredSettingsText() {
  GlobalConfig config;
  config.loginAccount.userName.value = "user@example.com";
  return std::string(SerializeConfigForLink(config).View());
}

}  // namespace

// The first parameter of that name wins. Null also comes back for a parameter recorded without a
// value, so Has() is false for a restore list although its name is in params.
const KXRValue* RecordedCall::Find(const std::string& name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v.get();
  return nullptr;
}

namespace {
// The failures are added without ending the test, so the typed readers must cope with null and go
// on with a zero value. No conversion is made: Int() on a 64-bit parameter fails even if the
// number would fit.
const KXRValue* Typed(const RecordedCall& call, const std::string& name, int kind) {
  const KXRValue* v = call.Find(name);
  if (!v) {
    ADD_FAILURE() << call.method << " has no parameter " << name;
    return nullptr;
  }
  if (v->kind != kind) {
    ADD_FAILURE() << call.method << "'s parameter " << name << " is of kind " << v->kind << ", not " << kind;
    return nullptr;
  }
  return v;
}
}  // namespace

int RecordedCall::Int(const std::string& name) const {
  const KXRValue* v = Typed(*this, name, KXRValue::kInt);
  return v ? v->intValue : 0;
}
int64_t RecordedCall::Int64(const std::string& name) const {
  const KXRValue* v = Typed(*this, name, KXRValue::kInt64);
  return v ? v->int64Value : 0;
}
bool RecordedCall::Bool(const std::string& name) const {
  const KXRValue* v = Typed(*this, name, KXRValue::kBoolean);
  return v ? v->boolValue : false;
}
std::string RecordedCall::String(const std::string& name) const {
  const KXRValue* v = Typed(*this, name, KXRValue::kString);
  return v ? std::string(v->text.View()) : std::string();
}

// A null function is allowed and gives a successful response without parameters, since Send tests
// it before the call.
ScriptedAnswer ScriptedAnswer::Value(std::function<void(KXRMethodResponse&)> result) {
  ScriptedAnswer a;
  a.result = std::move(result);
  return a;
}
ScriptedAnswer ScriptedAnswer::Return(int value) {
  return Value([value](KXRMethodResponse& r) { r.AddParam("return", value); });
}
ScriptedAnswer ScriptedAnswer::Return(bool value) {
  return Value([value](KXRMethodResponse& r) { r.AddParam("return", value); });
}
ScriptedAnswer ScriptedAnswer::Return(const char* text) {
  // The function runs when a call arrives, perhaps long after the caller's buffer has gone, so it
  // holds its own copy of the text.
  std::string copy(text);
  return Value([copy](KXRMethodResponse& r) { r.AddParam("return", copy.c_str()); });
}
// The code must not be 0: Send would take the answer for a success and drop the text.
ScriptedAnswer ScriptedAnswer::Fault(int code, std::string text) {
  ScriptedAnswer a;
  a.faultCode = code;
  a.faultText = std::move(text);
  return a;
}
ScriptedAnswer ScriptedAnswer::Fault(const KDException& e) {
  ScriptedAnswer a;
  a.faultCode = e.code;
  // A copy on the heap, shared by the copies of this answer that Send takes for later calls.
  a.faultException = std::make_shared<const KDException>(e);
  return a;
}
ScriptedAnswer ScriptedAnswer::Unreachable() {
  ScriptedAnswer a;
  a.unreachable = true;
  return a;
}

ScriptedTransport::ScriptedTransport() = default;

// Depends on the method name alone and reads no member, so Send can call it while holding the
// lock.
ScriptedAnswer ScriptedTransport::DefaultAnswer(const std::string& method) {
  if (method == "ManagerRetain")
    return ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", kManagerHandle); });
  if (method == "GetEvents")
    return ScriptedAnswer::Value([](KXRMethodResponse& r) {
      r.AddParamXML("events", "<value></value>");
      KXRStruct data;
      data.AddBool("isActive", false);
      data.AddBool("isConfigured", true);
      data.AddBool("isOnline", true);
      r.AddParam("data", data);
    });
  if (method == "mgr.GetPlatform") return ScriptedAnswer::Return(2);
  if (method == "mgr.GetManagerState") return ScriptedAnswer::Return(2);
  if (method == "mgr.IsConfigured" || method == "mgr.IsAllBackupsEnabled") return ScriptedAnswer::Return(true);
  if (method == "mgr.IsOnline")
    return ScriptedAnswer::Value([](KXRMethodResponse& r) {
      r.AddParam("return", true);
      r.AddParam("lastException", "");
    });
  if (method == "mgr.GetActiveConfiguration" || method == "mgr.GetEmptyConfiguration") {
    // Serialized once, on the first request for either configuration; later answers copy the same
    // text.
    static const std::string settings = ConfiguredSettingsText();
    return ScriptedAnswer::Return(settings.c_str());
  }
  return ScriptedAnswer::Value(nullptr);  // "Ping", "Hello", "Goodbye", "SetDebugLevel" and the rest
}

// Only packs the proxy into a function; the probe itself runs when Send builds the response. That
// keeps network time outside the lock, under which this answer is chosen.
ScriptedAnswer ScriptedTransport::OnlineCheckAnswer(const std::string& proxy) {
  return ScriptedAnswer::Value([proxy](KXRMethodResponse& r) {
    KDException* failure = nullptr;
    const bool online = KestrelOnlineCheck::TestConnection(proxy.c_str(), &failure);
    // Takes over the exception the check may have handed out, so it is freed even if building the
    // response throws.
    const std::unique_ptr<KDException> owned(failure);
    r.AddParam("return", online);
    r.AddParam("lastException", owned ? KXRMethodResponse::ExceptionToXML(*owned) : CStr());
  });
}

// The call is recorded before its outcome is known, so calls that end in a fault or an unreachable
// service are in the records too. The timeout is ignored: a scripted delay longer than it still
// ends in the scripted answer.
void ScriptedTransport::Send(const KXRMethodCall& call, KXRMethodResponse& response, int /*timeoutSeconds*/) {
  RecordedCall recorded = Parse(call);
  ScriptedAnswer answer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // One-time answers are used in the order they were added. With a fault and then a value queued
    // for "Ping", the first call faults, the second gets the value and the third falls back to the
    // standing script or the default.
    auto once = once_.find(recorded.method);
    if (once != once_.end() && !once->second.empty()) {
      answer = once->second.front();
      once->second.erase(once->second.begin());
    } else if (auto standing = scripts_.find(recorded.method); standing != scripts_.end()) {
      answer = standing->second;
    } else if (recorded.method == "mgr.RunSingleOnlineCheck") {
      answer = OnlineCheckAnswer(recorded.Has("configuration") ? recorded.String("configuration") : "");
    } else {
      answer = DefaultAnswer(recorded.method);
    }
    // Comes after the choice of the answer, because the move empties the method name that the
    // lookups use.
    calls_.push_back(std::move(recorded));
  }
  // Waiters wake before the delay, so a test can wait for a call and act while its answer is still
  // pending.
  changed_.notify_all();
  if (answer.delayMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMilliseconds));
  if (answer.unreachable) {
    const KDException cause = KD_EXCEPTION(xConnectFailed, "Unable to connect to the recording service");
    throw TransportError(call, cause);
  }
  KXRMethodResponse built;
  // The whole exception is tested first, because an answer made from one has its code set as well.
  if (answer.faultException) {
    built.SetFaultFromException(*answer.faultException);
  } else if (answer.faultCode != 0) {
    KDException fault(answer.faultCode, __FILE__, __LINE__, "", "", nullptr, answer.faultText.c_str());
    built.SetFaultFromException(fault);
  } else {
    built.BeginParams();
    if (answer.result) answer.result(built);
    built.EndParams();
  }
  // Goes through text so that the caller's response is filled by the real parser, as with an
  // answer off the wire.
  response.FromXML(built.Text().c_str());
  if (response.IsFault()) throw KXRException(response.FaultString().c_str());
}

void ScriptedTransport::Script(const std::string& method, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> guard(lock_);
  scripts_[method] = std::move(answer);
}

void ScriptedTransport::ScriptOnce(const std::string& method, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> guard(lock_);
  once_[method].push_back(std::move(answer));
}

// Unused one-time answers go too; the recorded calls stay.
void ScriptedTransport::ClearScripts() {
  std::lock_guard<std::mutex> guard(lock_);
  scripts_.clear();
  once_.clear();
}

std::vector<RecordedCall> ScriptedTransport::Calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<std::string> ScriptedTransport::Methods() const {
  std::vector<std::string> out;
  for (const RecordedCall& c : Calls()) out.push_back(c.method);
  return out;
}

std::vector<RecordedCall> ScriptedTransport::CallsOf(const std::string& method) const {
  std::vector<RecordedCall> out;
  // Calls() returns a copy that lives until the loop ends, so moving out of it leaves the records
  // intact.
  for (RecordedCall& c : Calls())
    if (c.method == method) out.push_back(std::move(c));
  return out;
}

int ScriptedTransport::Count(const std::string& method) const { return int(CallsOf(method).size()); }

void ScriptedTransport::ClearCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.clear();
}

// Counts from the last ClearCalls, so calls made before the wait began are included. The count is
// done here on calls_, since Count() would lock the same non-recursive mutex again.
bool ScriptedTransport::WaitFor(const std::string& method, int n, int limitMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(limitMs), [&] {
    int seen = 0;
    for (const RecordedCall& c : calls_) seen += c.method == method ? 1 : 0;
    return seen >= n;
  });
}

RecordingService::RecordingService(KestrelDiskManagerEvents* events)
    : transport_(std::make_shared<ScriptedTransport>()) {
  // From here on the whole process sends through the fake, so two of these objects must not
  // overlap in one test program.
  KXRTransport::UseTransport(transport_);
  proxy_ = std::make_unique<KDManagerProxy>(events);
  proxy_->SetObjectHandle(ScriptedTransport::kManagerHandle);
}

// A test that kept SharedTransport() can still read the records after this, the release included.
RecordingService::~RecordingService() {
  proxy_.reset();  // its "ManagerRelease" is recorded too
  KXRTransport::ResetTransport();
}
