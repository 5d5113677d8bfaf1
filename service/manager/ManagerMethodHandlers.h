// ManagerMethodHandlers: the "mgr." methods of the service link, one handler per
// operation of IKDManager, and the table the disk manager looks a call's method name up
// in. The methods, their parameters and caller rules are listed once in ManagerMethods.h;
// wire form of every method: docs/manager-methods.md.
//
// The table is filled once by the disk manager's constructor (RegisterManagerMethods,
// one handler for each entry of KD_MANAGER_METHODS) and only read afterwards, so any number of link threads may look
// names up at once without a lock. Handlers keep no state; each operation takes the manager's own lock.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/base/KestrelList.h"
#include "service/surface/ManagerMethods.h"

class KestrelDiskManager;
class KXRMethodCall;
class KXRMethodResponse;

// Reads the call's parameters by name, calls the operation and writes its results.
using ManagerMethodHandler = void (*)(KestrelDiskManager& manager, KXRMethodCall& call, KXRMethodResponse& response);

// One method: its entry of the list (the wire name, compared exactly) and its handler.
struct ManagerMethodCallHandler : KestrelListNode<1> {
  ManagerMethodCallHandler(const ManagerMethodDecl& method, ManagerMethodHandler function)
      : decl(method), key(method.name), handler(function) {}
  ManagerMethodCallHandler(const ManagerMethodCallHandler&) = delete;
  ManagerMethodCallHandler& operator=(const ManagerMethodCallHandler&) = delete;

  const char* GetHashKey() const { return key; }

  const ManagerMethodDecl& decl;
  const char* const key;  // decl.name
  const ManagerMethodHandler handler;
};

class ManagerMethodTable final
    : public KestrelHash<ManagerMethodCallHandler, const char*, const char*, 100, KNullMutex, 0> {
 public:
  ManagerMethodTable() : KestrelHash(HashString, CompareStrings) {}
  ~ManagerMethodTable() { RemoveAll(true); }
  ManagerMethodTable(const ManagerMethodTable&) = delete;
  ManagerMethodTable& operator=(const ManagerMethodTable&) = delete;

  void Add(const ManagerMethodDecl& method, ManagerMethodHandler handler) {
    Insert(new ManagerMethodCallHandler(method, handler));
  }
  // The entry of exactly this name, or null.
  const ManagerMethodCallHandler* Find(const char* name) { return Lookup(name ? name : ""); }
};

// Fills the manager's table with every "mgr." method of ManagerMethods.h.
void RegisterManagerMethods(KestrelDiskManager& manager);
