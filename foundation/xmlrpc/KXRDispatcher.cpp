#include "foundation/xmlrpc/KXRDispatcher.h"

#include <algorithm>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"

thread_local KXRDispatcher::CallFrame* KXRDispatcher::currentFrame_ = nullptr;

// Marks a Dispatch running on this thread for its whole length; at its end deletes the
// objects released during it, whether the call completed or failed.
class KXRDispatcher::FrameScope {
 public:
  explicit FrameScope(KXRDispatcher* dispatcher) : frame_{dispatcher, currentFrame_, {}} { currentFrame_ = &frame_; }
  ~FrameScope() {
    currentFrame_ = frame_.outer;
    for (KXRCallable* callable : frame_.released) {
      frame_.dispatcher->RemoveCallable(callable, false);  // in case it came back
      delete callable;
    }
  }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  CallFrame frame_;
};

namespace {

int32_t MakeHandle(int64_t time, int slot) {
  return static_cast<int32_t>((static_cast<uint32_t>(time) << 8) + static_cast<uint32_t>(slot));
}

}  // namespace

KXRDispatcher::KXRDispatcher(TimeSource now) : releaseList_(50, 25, false), now_(now) {}

KXRDispatcher::~KXRDispatcher() = default;

int64_t KXRDispatcher::Now() const { return now_ ? now_() : GetCurrentTime(); }

int KXRDispatcher::AddCallable(KXRCallable* callable) {
  if (!callable) return -1;
  KScopedLock lock(tableLock_);
  const int64_t now = Now();
  int chosen = -1;
  int oldest = -1;
  for (int i = 0; i < kSlotCount; i++) {
    if (!slots_[i].callable) {
      chosen = i;
      break;
    }
    if (oldest < 0 || slots_[i].lastUsed < slots_[oldest].lastUsed) oldest = i;
  }
  if (chosen < 0) {
    KD_LOG(3, "All callable slots in-use, reusing oldest");
    chosen = oldest;
  }
  Slot& slot = slots_[chosen];
  slot.callable = callable;
  slot.handle = MakeHandle(now, chosen);
  slot.lastUsed = now;
  return slot.handle;
}

KXRCallable* KXRDispatcher::FindCallable(int handle) {
  const unsigned index = static_cast<uint32_t>(handle) & 0xFF;
  if (index >= unsigned(kSlotCount)) return nullptr;
  KScopedLock lock(tableLock_);
  Slot& slot = slots_[index];
  if (slot.handle != handle || !slot.callable) return nullptr;
  slot.lastUsed = Now();
  return slot.callable;
}

void KXRDispatcher::RemoveCallable(KXRCallable* callable, bool deleteIt) {
  if (!callable) return;
  KScopedLock lock(tableLock_);
  for (Slot& slot : slots_) {
    if (slot.callable == callable) {
      slot = Slot();
      break;
    }
  }
  if (deleteIt) delete callable;
}

void KXRDispatcher::RemoveHandle(int handle, bool deleteIt) {
  const unsigned index = static_cast<uint32_t>(handle) & 0xFF;
  if (index >= unsigned(kSlotCount)) return;
  KScopedLock lock(tableLock_);
  Slot& slot = slots_[index];
  if (slot.handle != handle) return;
  KXRCallable* callable = slot.callable;
  slot = Slot();
  if (deleteIt) delete callable;
}

void KXRDispatcher::ReleaseAfterCall(KXRCallable* callable) {
  if (!callable) return;
  RemoveCallable(callable, false);
  for (CallFrame* frame = currentFrame_; frame; frame = frame->outer) {
    if (frame->dispatcher != this) continue;
    if (std::find(frame->released.begin(), frame->released.end(), callable) == frame->released.end())
      frame->released.push_back(callable);
    return;
  }
  KScopedLock lock(releaseList_.Lock());
  const int n = releaseList_.Count();
  for (int i = 0; i < n; i++)
    if (releaseList_[i] == callable) return;
  releaseList_.Add(callable);
}

void KXRDispatcher::EmptyReleaseList() {
  if (releaseList_.Count() == 0) return;
  KScopedLock lock(releaseList_.Lock());
  const int n = releaseList_.Count();
  for (int i = 0; i < n; i++) {
    KXRCallable* callable = releaseList_[i];
    RemoveCallable(callable, false);
    delete callable;
  }
  releaseList_.RemoveAll();
}

void KXRDispatcher::CheckRequestSize(size_t bytes) const {
  const size_t limit = RequestLimit();
  if (bytes > limit) KD_THROW(xXMLParseFailed, "Request larger than %lld bytes", static_cast<long long>(limit));
}

CStr KXRDispatcher::DispatchStream(KXRCallable* defaultTarget, ReadFunction read, void* userData) {
  KD_ASSERT(read != nullptr);
  KXRMethodCall call;
  KXMLDocument& document = call.Document();
  document.SetRefuseDoctype(true);  // no entities to expand
  document.SetMemoryLimit(MemoryLimit());
  document.BeginParse(true);
  char buffer[kReadCapacity + 1] = {};
  size_t length = 0;  // of the last chunk
  size_t total = 0;
  for (;;) {
    size_t n = 0;
    if (!read(buffer, n, kReadCapacity, userData)) break;
    KD_ASSERT(n <= kReadCapacity);
    buffer[n] = 0;
    length = n;
    total += n;
    CheckRequestSize(total);
    if (!document.ParseChunk(buffer, n))
      KD_THROW(xXMLParseFailed, "Parse Error: %s (%s)", document.GetErrorString(), static_cast<const char*>(buffer));
  }
  if (!document.EndParse()) {
    buffer[length] = 0;
    KD_THROW(xXMLParseFailed, "Parse Error: %s (%s)", document.GetErrorString(), static_cast<const char*>(buffer));
  }
  return Dispatch(defaultTarget, call);
}

CStr KXRDispatcher::DispatchText(KXRCallable* defaultTarget, const CStr& request) {
  CheckRequestSize(request.Length());
  KXRMethodCall call;
  KXMLDocument& document = call.Document();
  document.SetRefuseDoctype(true);
  document.SetMemoryLimit(MemoryLimit());
  document.BeginParse(false);
  // A text that does not parse has no methodCall to run.
  if (!document.EndParse(request.c_str(), request.Length())) {
    if (document.MemoryExceeded()) KD_THROW(xXMLParseFailed, "Parse Error: %s", document.GetErrorString());
    KD_THROW(xXMLParseFailed);
  }
  return Dispatch(defaultTarget, call);
}

CStr KXRDispatcher::Dispatch(KXRCallable* defaultTarget, KXRMethodCall& call) {
  FrameScope frame(this);
  KXRMethodResponse response;
  response.BeginParams();

  const KXMLElement* root = call.Document().Root();
  if (!root || !root->name.EqualsNoCase("methodCall", 10)) KD_THROW(xXMLParseFailed);
  const KXMLElement* methodName = root->FindChild("methodName", 10);
  KXMLElement* params = root->FindChild("params", 6);
  if (!methodName || !params) KD_THROW(xXMLParseFailed);
  call.SetMethodName(methodName->text.text);
  call.SetParamSource(params);

  KXRCallable* target = call.HasParam("objectHandle") ? FindCallable(call.GetIntParam("objectHandle")) : defaultTarget;
  if (!target) KD_THROW(xBadObjectHandle, "Unable to find target object methodCall (%s)", call.MethodName());

  target->Invoke(*this, call, response);
  response.EndParams();
  EmptyReleaseList();
  return response.Text();
}
