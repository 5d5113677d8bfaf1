/*
 * Turns an XML-RPC request into a call on a registered object and manages how long those objects
 * live. The request is parsed, its methodCall shape checked, a target found by object handle or
 * default, and the response text returned. Handles name slots in a fixed table, each bound to the
 * identity that registered it. Slots, use counts, quotas and the release list share lock_, but
 * objects are invoked and deleted outside it. A target is held during its call, so deleting it
 * meanwhile waits for its last call to end.
 */
#include "foundation/xmlrpc/KXRDispatcher.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"

// Number of Targets the current thread holds, nested calls included. A Target must therefore be
// released on the thread that obtained it.
thread_local int KXRDispatcher::heldTargets_ = 0;

KestrelSetting xmlrpcObjectLimitSetting("xmlrpcObjectLimit", "64");

namespace {

constexpr uint32_t kGenerationMask = (1u << 24) - 1;

// Slot number in the low 8 bits, 24 generation bits above: generation 0x01ABCDEF with slot 5 gives
// 0xABCDEF05, negative as an int32_t.
int32_t MakeHandle(uint32_t generation, int slot) {
  return static_cast<int32_t>(((generation & kGenerationMask) << 8) + static_cast<uint32_t>(slot));
}

// Random upper bits for a new handle of the slot, never those of its last handle.
int32_t NewHandle(int32_t previous, int slot) {
  for (;;) {
    const int32_t handle = MakeHandle(RandomUInt32(), slot);
    // A repeat would let a stale handle reach the slot's new object.
    if (handle != previous) return handle;
  }
}

}  // namespace

KXRDispatcher::Target& KXRDispatcher::Target::operator=(Target&& other) noexcept {
  if (this != &other) {
    Release();
    dispatcher_ = other.dispatcher_;
    callable_ = other.callable_;
    other.callable_ = nullptr;
  }
  return *this;
}

void KXRDispatcher::Target::Release() {
  if (!callable_) return;
  KXRCallable* callable = callable_;
  // Cleared first, because the dispatcher may delete the object and a second Release must find
  // nothing to do.
  callable_ = nullptr;
  dispatcher_->Release(callable);
}

KXRDispatcher::KXRDispatcher(TimeSource now) : now_(now) {}

KXRDispatcher::~KXRDispatcher() {
  // An object in both collections is deleted once.
  std::vector<KXRCallable*> doomed = releaseList_;
  for (const auto& entry : owned_)
    if (std::find(doomed.begin(), doomed.end(), entry.first) == doomed.end()) doomed.push_back(entry.first);
  for (KXRCallable* callable : doomed) delete callable;
}

int KXRDispatcher::ObjectLimit() {
  // Text that does not start with a number reads as 0, which refuses every owned object; 5000000
  // is cut to 1000000.
  const long long limit = std::strtoll(xmlrpcObjectLimitSetting.Get().c_str(), nullptr, 10);
  return limit < 0 ? 0 : limit > 1000000 ? 1000000 : static_cast<int>(limit);
}

int KXRDispatcher::OwnedCount(const std::string& identity) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = ownedCount_.find(identity);
  return it == ownedCount_.end() ? 0 : it->second;
}

// Gives the object's place back to its identity's quota. An object not in owned_ is left alone, so
// a repeated call never subtracts twice. Needs lock_.
void KXRDispatcher::Disown(KXRCallable* callable) {
  const auto it = owned_.find(callable);
  if (it == owned_.end()) return;
  const auto count = ownedCount_.find(it->second);
  if (count != ownedCount_.end() && --count->second <= 0) ownedCount_.erase(count);
  owned_.erase(it);
}

int64_t KXRDispatcher::Now() const { return now_ ? now_() : GetCurrentTime(); }

// Needs lock_, so that the object cannot be deleted between its lookup and the count that protects
// it.
KXRDispatcher::Target KXRDispatcher::Hold(KXRCallable* callable) {
  uses_[callable].calls++;
  heldTargets_++;
  return Target(this, callable);
}

void KXRDispatcher::Release(KXRCallable* callable) {
  std::unique_lock<std::mutex> lock(lock_);
  heldTargets_--;
  const auto it = uses_.find(callable);
  if (--it->second.calls > 0) return;
  const bool deleteIt = it->second.deleteWhenIdle;
  uses_.erase(it);
  idle_.notify_all();
  // Deleted without the lock, since a destructor that calls back into the dispatcher would
  // deadlock on it.
  lock.unlock();
  if (deleteIt) delete callable;
}

// Takes the first free slot, else the identity's own least recently used one, else the oldest not
// kept for the service. With a full table last used at 30, 10 and 20 by A, B and A, a new object
// of A replaces the one at 20 and leaves B's alone. Needs lock_; the caller must dispose of
// evicted.
int KXRDispatcher::Register(KXRCallable* callable, const std::string& identity, KXRCallable*& evicted, bool& tookOver) {
  evicted = nullptr;
  tookOver = false;
  int chosen = -1;
  int oldest = -1;     // of anyone
  int oldestOwn = -1;  // of this identity
  for (int i = 0; i < kSlotCount; i++) {
    const Slot& slot = slots_[i];
    if (!slot.callable) {
      chosen = i;
      break;
    }
    if (slot.identity == kXRServiceIdentity && identity != kXRServiceIdentity) continue;  // kept for the service
    if (oldest < 0 || slot.lastUsed < slots_[oldest].lastUsed) oldest = i;
    if (slot.identity == identity && (oldestOwn < 0 || slot.lastUsed < slots_[oldestOwn].lastUsed)) oldestOwn = i;
  }
  if (chosen < 0) {
    tookOver = true;
    chosen = oldestOwn >= 0 ? oldestOwn : oldest;
    if (chosen < 0) KD_THROW(xAccessDenied, "Every object slot is held by the service");
  }
  Slot& slot = slots_[chosen];
  const int32_t handle = NewHandle(slot.handle, chosen);  // may throw: nothing changed yet
  KXRCallable* previous = slot.callable;
  slot.callable = callable;
  slot.handle = handle;
  slot.lastUsed = Now();
  slot.identity = identity;
  // Only an owned object that no slot reaches any more is handed back for deletion. The slot
  // already holds the new object, so the scan sees just the previous one's other handles.
  if (previous && previous != callable && owned_.count(previous)) {
    bool elsewhere = false;
    for (const Slot& other : slots_) elsewhere |= other.callable == previous;
    if (!elsewhere) evicted = previous;
  }
  return slot.handle;
}

int KXRDispatcher::AddCallable(KXRCallable* callable, const std::string& identity) {
  if (!callable) return -1;
  KXRCallable* evicted = nullptr;
  bool tookOver = false;
  std::unique_lock<std::mutex> lock(lock_);
  const int handle = Register(callable, identity, evicted, tookOver);
  if (evicted) DeleteWhenIdle(lock, evicted);
  if (lock.owns_lock()) lock.unlock();
  if (tookOver) KD_LOG(3, "All callable slots in-use, reusing oldest");
  return handle;
}

int KXRDispatcher::AddOwned(std::unique_ptr<KXRCallable> callable, const std::string& identity) {
  if (!callable) return -1;
  const int limit = ObjectLimit();
  KXRCallable* evicted = nullptr;
  bool tookOver = false;
  std::unique_lock<std::mutex> lock(lock_);
  int& count = ownedCount_[identity];
  // With a limit of 64 the 65th object is refused, even if Register would have evicted one of the
  // caller's own. At a limit of 0 the entry the lookup just created is removed again.
  if (count >= limit) {
    if (count == 0) ownedCount_.erase(identity);
    lock.unlock();
    KD_THROW(xAccessDenied, "Too many objects for one caller (%d)", limit);
  }
  const int handle = Register(callable.get(), identity, evicted, tookOver);
  owned_[callable.release()] = identity;
  // Counted before the eviction, which may Disown an object of the same identity: 1 goes to 2 and
  // back to 1, whereas reaching 0 first would erase the entry that count refers to.
  count++;
  if (evicted) DeleteWhenIdle(lock, evicted);
  if (lock.owns_lock()) lock.unlock();
  if (tookOver) KD_LOG(3, "All callable slots in-use, reusing oldest");
  return handle;
}

// The whole handle must match, not just its slot number, so one from the slot's previous use
// fails. A wrong identity gets the same empty Target as an unknown handle. A hit becomes the most
// recently used slot and is held under the same lock.
KXRDispatcher::Target KXRDispatcher::FindCallable(int handle, const std::string& identity) {
  const unsigned index = static_cast<uint32_t>(handle) & 0xFF;
  if (index >= unsigned(kSlotCount)) return Target();
  std::lock_guard<std::mutex> lock(lock_);
  Slot& slot = slots_[index];
  if (slot.handle != handle || !slot.callable || slot.identity != identity) return Target();
  slot.lastUsed = Now();
  return Hold(slot.callable);
}

// Invalidates every handle of the object. The slot keeps its handle value so that NewHandle can
// avoid repeating it. Needs lock_.
void KXRDispatcher::FreeSlotsOf(KXRCallable* callable) {
  for (Slot& slot : slots_) {
    if (slot.callable != callable) continue;
    slot.callable = nullptr;
    slot.lastUsed = 0;
    slot.identity.clear();
  }
}

// Deletes the object now when no call uses it, else leaves that to the Release of its last call.
// Its slots must already be free, or a handle would outlive it. Returns with the lock released
// after a deletion but still held after a deferral, so callers test owns_lock.
void KXRDispatcher::DeleteWhenIdle(std::unique_lock<std::mutex>& lock, KXRCallable* callable) {
  Disown(callable);
  releaseList_.erase(std::remove(releaseList_.begin(), releaseList_.end(), callable), releaseList_.end());
  const auto it = uses_.find(callable);
  if (it != uses_.end()) {
    it->second.deleteWhenIdle = true;  // the last call to end deletes it
    return;
  }
  lock.unlock();
  delete callable;
}

// Lets the owner destroy the object once removal returns. From inside a call it returns at once,
// and the object may still be in use.
void KXRDispatcher::WaitUntilIdle(std::unique_lock<std::mutex>& lock, KXRCallable* callable) {
  // A thread inside a call must not wait for others: they might be waiting for it.
  if (heldTargets_ > 0) return;
  idleWaiters_++;
  idle_.wait(lock, [&] { return uses_.find(callable) == uses_.end(); });
  idleWaiters_--;
}

void KXRDispatcher::RemoveCallable(KXRCallable* callable, bool deleteIt) {
  if (!callable) return;
  std::unique_lock<std::mutex> lock(lock_);
  FreeSlotsOf(callable);
  if (deleteIt)
    DeleteWhenIdle(lock, callable);
  else
    WaitUntilIdle(lock, callable);
}

// Without deleteIt only this handle goes; the object's other handles keep working, though the wait
// covers calls made through them too.
void KXRDispatcher::RemoveHandle(int handle, bool deleteIt) {
  const unsigned index = static_cast<uint32_t>(handle) & 0xFF;
  if (index >= unsigned(kSlotCount)) return;
  std::unique_lock<std::mutex> lock(lock_);
  Slot& slot = slots_[index];
  if (slot.handle != handle || !slot.callable) return;
  KXRCallable* callable = slot.callable;
  slot.callable = nullptr;
  slot.lastUsed = 0;
  slot.identity.clear();
  if (deleteIt) {
    FreeSlotsOf(callable);  // no other handle may reach a deleted object
    DeleteWhenIdle(lock, callable);
  } else {
    WaitUntilIdle(lock, callable);
  }
}

// Lets a method end its own object: the handles stop working at once, but running calls finish
// first. An object in no call is listed, at most once, until a later EmptyReleaseList.
void KXRDispatcher::ReleaseAfterCall(KXRCallable* callable) {
  if (!callable) return;
  std::unique_lock<std::mutex> lock(lock_);
  FreeSlotsOf(callable);
  Disown(callable);
  const auto it = uses_.find(callable);
  if (it != uses_.end()) {
    it->second.deleteWhenIdle = true;
    return;
  }
  if (std::find(releaseList_.begin(), releaseList_.end(), callable) == releaseList_.end())
    releaseList_.push_back(callable);
}

void KXRDispatcher::EmptyReleaseList() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!releaseList_.empty()) {
    KXRCallable* callable = releaseList_.back();
    releaseList_.pop_back();
    FreeSlotsOf(callable);  // in case it came back
    DeleteWhenIdle(lock, callable);
    // A deletion leaves the lock released; the list may have grown meanwhile and is read again
    // under the lock.
    if (!lock.owns_lock()) lock.lock();
  }
}

void KXRDispatcher::CheckRequestSize(size_t bytes) const {
  const size_t limit = RequestLimit();
  if (bytes > limit) KD_THROW(xXMLParseFailed, "Request larger than %lld bytes", static_cast<long long>(limit));
}

CStr KXRDispatcher::DispatchStream(KXRCallable* defaultTarget, ReadFunction read, void* userData, KXRCaller* caller,
                                   KXMLMemoryBudget* budget) {
  KD_ASSERT(read != nullptr);
  KXRMethodCall call;
  call.SetCaller(caller);
  KXMLDocument& document = call.Document();
  document.SetRefuseDoctype(true);  // no entities to expand
  document.SetMemoryLimit(MemoryLimit());
  document.SetMemoryBudget(budget);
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
    // Checked before the chunk is parsed, so a stream of unknown length is read at most one buffer
    // past the limit.
    CheckRequestSize(total);
    if (!document.ParseChunk(buffer, n))
      KD_THROW(xXMLParseFailed, "Parse Error: %s (%!)", document.GetErrorString(), TextExcerpt(buffer, n));
  }
  if (!document.EndParse())
    KD_THROW(xXMLParseFailed, "Parse Error: %s (%!)", document.GetErrorString(), TextExcerpt(buffer, length));
  return Dispatch(defaultTarget, call);
}

CStr KXRDispatcher::DispatchText(KXRCallable* defaultTarget, const CStr& request, KXRCaller* caller) {
  CheckRequestSize(request.Length());
  KXRMethodCall call;
  call.SetCaller(caller);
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

// Needs a fully parsed call. Element names match without regard to case, and params must be
// present even for a method without arguments. An objectHandle parameter takes precedence: if it
// finds nothing, the default target is not tried.
CStr KXRDispatcher::Dispatch(KXRCallable* defaultTarget, KXRMethodCall& call) {
  KXRMethodResponse response;
  response.BeginParams();

  const KXMLElement* root = call.Document().Root();
  if (!root || !root->name.EqualsNoCase("methodCall", 10)) KD_THROW(xXMLParseFailed);
  const KXMLElement* methodName = root->FindChild("methodName", 10);
  KXMLElement* params = root->FindChild("params", 6);
  if (!methodName || !params) KD_THROW(xXMLParseFailed);
  call.SetMethodName(methodName->text.text);
  call.SetParamSource(params);

  const bool byHandle = call.HasParam("objectHandle");
  if (KXRCallGate* gate = gate_.load()) gate->AdmitCall(call, byHandle);

  Target target;
  if (byHandle) {
    const KXRCaller* caller = call.Caller();
    // A call without a caller record counts as the process's own and reaches the service's
    // objects.
    target = FindCallable(call.GetIntParam("objectHandle"), caller ? caller->Identity() : kXRServiceIdentity);
  } else if (defaultTarget) {
    std::lock_guard<std::mutex> lock(lock_);
    target = Hold(defaultTarget);
  }
  if (!target)
    KD_THROW(xBadObjectHandle, "Unable to find target object methodCall (%!)", TextExcerpt(call.MethodName().c_str()));

  target->Invoke(*this, call, response);
  response.EndParams();
  CStr text = response.Text();
  target = Target();  // an object released during the call goes now, after its response
  EmptyReleaseList();
  return text;
}
