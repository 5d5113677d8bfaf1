// ManagerMethodHandlers: the "mgr." methods of the service link, one handler per
// operation of IKDManager, and the table the disk manager looks a call's method name up
// in. Wire form of every method: docs/manager-methods.md.
//
// The table is filled once by the disk manager's constructor (RegisterManagerMethods)
// and only read afterwards, so any number of link threads may look names up at once
// without a lock. Handlers keep no state; each operation takes the manager's own lock.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/base/KestrelList.h"

class KestrelDiskManager;
class KXRMethodCall;
class KXRMethodResponse;

// Reads the call's parameters by name, calls the operation and writes its results.
using ManagerMethodHandler = void (*)(KestrelDiskManager& manager, KXRMethodCall& call, KXRMethodResponse& response);

// One method: the full name ("mgr." and the operation's name), compared exactly.
struct ManagerMethodCallHandler : KestrelListNode<1> {
  ManagerMethodCallHandler(const char* methodName, ManagerMethodHandler function)
      : name(methodName), key(name.c_str()), handler(function) {}
  ManagerMethodCallHandler(const ManagerMethodCallHandler&) = delete;
  ManagerMethodCallHandler& operator=(const ManagerMethodCallHandler&) = delete;

  const char* GetHashKey() const { return key; }

  const CStr name;
  const char* const key;  // the characters of name
  const ManagerMethodHandler handler;
};

class ManagerMethodTable final
    : public KestrelHash<ManagerMethodCallHandler, const char*, const char*, 100, KNullMutex, 0> {
 public:
  ManagerMethodTable() : KestrelHash(HashString, CompareStrings) {}
  ~ManagerMethodTable() { RemoveAll(true); }
  ManagerMethodTable(const ManagerMethodTable&) = delete;
  ManagerMethodTable& operator=(const ManagerMethodTable&) = delete;

  void Add(const char* name, ManagerMethodHandler handler) { Insert(new ManagerMethodCallHandler(name, handler)); }
  // The entry of exactly this name, or null.
  const ManagerMethodCallHandler* Find(const char* name) { return Lookup(name ? name : ""); }
};

// Fills the manager's table with every "mgr." method.
void RegisterManagerMethods(KestrelDiskManager& manager);
