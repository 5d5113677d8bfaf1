// KXRDispatcher: the table of objects that a remote caller addresses by object handle,
// and the runner of one received XML-RPC call. Any thread may call every operation;
// several threads dispatch at once, and no lock is held while a target runs.
//
// A handle is (random << 8) + slot index, in 32 bits: the low byte names one of 255
// slots (255 names none), the upper 24 bits are drawn from the random generator for each
// registration (never the slot's previous ones), so a handle cannot be guessed from
// another. A handle answers only the identity it was registered for (KXRCaller), so one
// caller cannot reach another's objects even with the number in hand.
//
// Objects are registered either owned by the table (AddOwned: the per-caller objects a
// "Create" call makes) or not (AddCallable: the disk manager, whose owner deletes it).
// With every slot taken, a registration takes over the least recently used slot of the
// same identity, or of anyone when that identity has none, but never a slot of the
// service's own registrations (kXRServiceIdentity) for a caller; an owned object there is
// deleted once no call runs in it, one not owned just loses its handle. Each identity
// may hold at most ObjectLimit() owned objects; further ones are refused.
//
// An object stays alive while a call into it runs: a call holds it through a Target,
// and removing it with deletion (RemoveCallable, RemoveHandle, ReleaseAfterCall) defers
// the deletion to the end of the last call running into it. Removing it without
// deletion from outside any call waits for the calls into it to end, so that its owner
// may delete it afterwards.
//
// A gate (SetCallGate) sees every call before its target is looked up and may refuse it
// by throwing: the service's session rules (who is greeted, who is identified).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/xmlrpc/KXRCaller.h"

class KXMLMemoryBudget;
class KXRCallable;
class KXRMethodCall;

// Owned objects one identity may hold in a dispatcher's table (a number).
extern KestrelSetting xmlrpcObjectLimitSetting;

// Admits or refuses a received call before its target is looked up; refuses by throwing
// (the caller gets the fault). Called on the dispatching thread, several at once.
class KXRCallGate {
 public:
  // byHandle: the call names its target with an "objectHandle" parameter.
  virtual void AdmitCall(KXRMethodCall& call, bool byHandle) = 0;

 protected:
  ~KXRCallGate() = default;
};

class KXRDispatcher {
 public:
  // Places up to capacity bytes into buffer and sets length; answers false at the end
  // of the request (length is then ignored).
  using ReadFunction = bool (*)(char* buffer, size_t& length, size_t capacity, void* userData);
  // The clock of the least-recently-used rule, in seconds since 1970.
  using TimeSource = int64_t (*)();

  static constexpr int kSlotCount = 255;
  static constexpr size_t kReadCapacity = 4095;
  // Requests longer than this are refused before they are parsed to their end.
  static constexpr size_t kDefaultRequestLimit = size_t(32) << 20;
  // A request whose parsed form needs more memory than this is refused while it is
  // parsed (a long request of plain texts needs about twice its length, the worst
  // shape, a flood of empty elements, about twenty times).
  static constexpr size_t kDefaultMemoryLimit = size_t(256) << 20;

  explicit KXRDispatcher(TimeSource now = nullptr);  // null: the system clock
  // Deletes the objects the table owns and those still waiting for release, not the
  // others.
  virtual ~KXRDispatcher();
  KXRDispatcher(const KXRDispatcher&) = delete;
  KXRDispatcher& operator=(const KXRDispatcher&) = delete;

  // A hold on a registered object, or on the default target, for one call: the object
  // is not deleted while the hold lasts. Belongs to the thread that took it.
  class Target {
   public:
    Target() = default;
    ~Target() { Release(); }
    Target(Target&& other) noexcept : dispatcher_(other.dispatcher_), callable_(other.callable_) {
      other.callable_ = nullptr;
    }
    Target& operator=(Target&& other) noexcept;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    KXRCallable* get() const { return callable_; }
    KXRCallable* operator->() const { return callable_; }
    explicit operator bool() const { return callable_ != nullptr; }

   private:
    friend class KXRDispatcher;
    Target(KXRDispatcher* dispatcher, KXRCallable* callable) : dispatcher_(dispatcher), callable_(callable) {}
    void Release();

    KXRDispatcher* dispatcher_ = nullptr;
    KXRCallable* callable_ = nullptr;
  };

  // Registers an object the table does not own, for the identity's calls; answers its
  // new handle, or -1 for null.
  int AddCallable(KXRCallable* callable, const std::string& identity = kXRServiceIdentity);
  // Registers an object the table owns from now on, for the identity's calls, and
  // answers its handle. When the identity already holds ObjectLimit() owned objects the
  // object is deleted and xAccessDenied thrown.
  int AddOwned(std::unique_ptr<KXRCallable> callable, const std::string& identity);
  // The object of exactly this handle registered for this identity (its last use
  // refreshed), held until the Target goes; an empty Target otherwise.
  Target FindCallable(int handle, const std::string& identity = kXRServiceIdentity);
  // Frees every slot holding the object; then, with deleteIt, deletes it whether a slot
  // held it or not (once the calls into it have ended), or, without, waits for those
  // calls to end unless this thread is itself inside a call.
  void RemoveCallable(KXRCallable* callable, bool deleteIt);
  // Frees the slot of exactly this handle; with deleteIt also every other slot holding
  // its object, which is then deleted as by RemoveCallable.
  void RemoveHandle(int handle, bool deleteIt);

  // For an object that ends its life through a call of its own ("logger.Delete"): takes
  // it out of the table and deletes it once every call into it, the running one with
  // its response included, has ended. Outside any call, it is deleted at the end of the
  // next call that completes.
  void ReleaseAfterCall(KXRCallable* callable);

  // Runs one request read through read (chunks of at most kReadCapacity bytes) against
  // the object its "objectHandle" parameter names, or the default target without one;
  // answers the response text. Every failure throws (the caller answers with a fault).
  // caller: the front's record of the sender (not owned); null for the process's own
  // calls, which reach the objects registered for kXRServiceIdentity. budget: memory the
  // parsed request also takes from (not owned; null: only the memory limit), shared by
  // the requests of a front.
  virtual CStr DispatchStream(KXRCallable* defaultTarget, ReadFunction read, void* userData,
                              KXRCaller* caller = nullptr, KXMLMemoryBudget* budget = nullptr);
  // The same for a whole request text.
  virtual CStr DispatchText(KXRCallable* defaultTarget, const CStr& request, KXRCaller* caller = nullptr);
  // The same for a call whose document holds the parsed request.
  virtual CStr Dispatch(KXRCallable* defaultTarget, KXRMethodCall& call);

  void SetRequestLimit(size_t bytes) { requestLimit_.store(bytes, std::memory_order_relaxed); }
  size_t RequestLimit() const { return requestLimit_.load(std::memory_order_relaxed); }
  // Memory one request's parse may hold (0: no limit).
  void SetMemoryLimit(size_t bytes) { memoryLimit_.store(bytes, std::memory_order_relaxed); }
  size_t MemoryLimit() const { return memoryLimit_.load(std::memory_order_relaxed); }

  // The gate every call passes first (not owned; null: none). Set it before calls come.
  void SetCallGate(KXRCallGate* gate) { gate_.store(gate); }
  // Owned objects one identity may hold (xmlrpcObjectLimitSetting).
  static int ObjectLimit();
  // Owned objects the identity holds now.
  int OwnedCount(const std::string& identity);
  // Removals waiting for calls into their object to end (tests wait on it).
  int IdleWaiters() const { return idleWaiters_.load(); }

 private:
  struct Slot {
    KXRCallable* callable = nullptr;  // null when free
    int32_t handle = 0;               // 0 when free
    int64_t lastUsed = 0;
    std::string identity;  // whose calls the handle answers
  };
  // The calls running into one object.
  struct Use {
    int calls = 0;
    bool deleteWhenIdle = false;
  };

  int64_t Now() const;
  // Registers in a free slot, else in the least recently used one; answers the handle
  // and, in evicted, an owned object that lost its last slot (to delete). With lock_ held.
  int Register(KXRCallable* callable, const std::string& identity, KXRCallable*& evicted, bool& tookOver);
  // Takes an object out of the owned ones (its deletion is under way). With lock_ held.
  void Disown(KXRCallable* callable);
  Target Hold(KXRCallable* callable);  // with lock_ held
  void Release(KXRCallable* callable);
  // Frees every slot holding the object; with lock_ held.
  void FreeSlotsOf(KXRCallable* callable);
  // Deletes the object now when no call runs into it, else when the last one ends.
  void DeleteWhenIdle(std::unique_lock<std::mutex>& lock, KXRCallable* callable);
  // Waits, unless this thread is inside a call, until no call runs into the object.
  void WaitUntilIdle(std::unique_lock<std::mutex>& lock, KXRCallable* callable);
  // Deletes what was released outside any call.
  void EmptyReleaseList();
  void CheckRequestSize(size_t bytes) const;

  // Targets held by this thread, of any dispatcher.
  static thread_local int heldTargets_;

  std::mutex lock_;
  std::condition_variable idle_;  // a call into an object ended
  std::atomic<int> idleWaiters_{0};
  Slot slots_[kSlotCount];                               // guarded by lock_
  std::unordered_map<KXRCallable*, Use> uses_;           // guarded by lock_; objects with calls running
  std::vector<KXRCallable*> releaseList_;                // guarded by lock_; to delete
  std::unordered_map<KXRCallable*, std::string> owned_;  // guarded by lock_; owned objects and their identity
  std::unordered_map<std::string, int> ownedCount_;      // guarded by lock_; per identity
  TimeSource now_;
  std::atomic<KXRCallGate*> gate_{nullptr};
  std::atomic<size_t> requestLimit_{kDefaultRequestLimit};
  std::atomic<size_t> memoryLimit_{kDefaultMemoryLimit};
};
