// One service-link call through the XML-RPC dispatcher: a request naming its object by
// handle and carrying a struct of 20 members (ints, 64-bit ints, texts, flags) is
// parsed, dispatched to an object that reads the struct and answers it back, and the
// response text is produced. Reported as calls per second (items_per_second), for the
// streamed path of the HTTP endpoint and the whole-text path of the relay. The floor is
// expat alone running over the same request with empty callbacks.
// kd-bench-pair: BM_DispatchStream BM_ExpatFloor

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"

namespace {

// A manager-like object: reads the settings struct, checks a few members, answers it.
class SettingsTarget : public KXRCallable {
 public:
  void Invoke(KXRDispatcher&, KXRMethodCall& call, KXRMethodResponse& response) override {
    const std::unique_ptr<KXRValue> settings = call.GetValueParam("settings");
    const KXRStruct& st = *settings->structValue;
    benchmark::DoNotOptimize(st.GetString("name0"));
    const KXRValue* size = st.GetValue("size1");
    size->CheckType(KXRValue::kInt64);
    benchmark::DoNotOptimize(size->int64Value);
    response.AddParam("return", st);
  }
};

int64_t FixedTime() { return 1700000000; }

// The handle of the first object registered at FixedTime.
int FirstHandle() { return static_cast<int32_t>(static_cast<uint32_t>(FixedTime()) << 8); }

const std::string& Request() {
  static const std::string text = [] {
    KXRMethodCall call("mgr.SetBucketSettings");
    call.AddParam("objectHandle", FirstHandle());
    KXRStruct st;
    for (int i = 0; i < 5; i++) {
      const std::string n = std::to_string(i);
      st.AddString(("name" + n).c_str(), ("Online disk " + n + " & backups").c_str());
      st.AddInt64(("size" + n).c_str(), 5000000000LL + i);
      st.AddInt(("count" + n).c_str(), 1000 + i);
      st.AddBool(("enabled" + n).c_str(), i % 2 == 0);
    }
    call.AddParam("settings", st);
    call.EndParams();
    return std::string(call.Text().View());
  }();
  return text;
}

struct Reader {
  const std::string* text;
  size_t at;
  static bool Read(char* buffer, size_t& length, size_t capacity, void* user) {
    auto* r = static_cast<Reader*>(user);
    if (r->at == r->text->size()) return false;
    length = std::min(capacity, r->text->size() - r->at);
    std::memcpy(buffer, r->text->data() + r->at, length);
    r->at += length;
    return true;
  }
};

void BM_DispatchStream(benchmark::State& state) {
  KXRDispatcher dispatcher(FixedTime);
  SettingsTarget target;
  if (dispatcher.AddCallable(&target) != FirstHandle()) state.SkipWithError("unexpected handle");
  const std::string& request = Request();
  for (auto _ : state) {
    Reader reader{&request, 0};
    CStr response = dispatcher.DispatchStream(nullptr, Reader::Read, &reader);
    benchmark::DoNotOptimize(response.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchStream);

void BM_DispatchText(benchmark::State& state) {
  KXRDispatcher dispatcher(FixedTime);
  SettingsTarget target;
  if (dispatcher.AddCallable(&target) != FirstHandle()) state.SkipWithError("unexpected handle");
  const CStr request{std::string_view(Request())};
  for (auto _ : state) {
    CStr response = dispatcher.DispatchText(nullptr, request);
    benchmark::DoNotOptimize(response.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchText);

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

void BM_ExpatFloor(benchmark::State& state) {
  const std::string& request = Request();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\0');
    XML_SetElementHandler(parser, NoStart, NoEnd);
    XML_SetCharacterDataHandler(parser, NoText);
    if (XML_Parse(parser, request.data(), int(request.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
    XML_ParserFree(parser);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpatFloor);

}  // namespace
