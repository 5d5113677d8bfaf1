// Every operation of the manager proxy as one row: its name, how it is called in the
// tests (fixed arguments) and what it answers when the service cannot be reached. A
// call's outcome reads "throws <code>" or the answer in a short text form. Any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link/manager/KDManagerProxy.h"

struct ProxyOperation {
  const char* name;
  // The outcome when every send fails with a transport error (109).
  const char* unreachable;
  // False for operations that reach outside the test's folders (mounts, accounts,
  // storage hosts) when a real service runs them.
  bool local;
  std::function<std::string(KDManagerProxy& proxy)> call;
};

// In the order of IKDManager, then the proxy's own.
const std::vector<ProxyOperation>& ProxyOperations();

// The row's call; a KDException becomes "throws <code>", its exceptionActivityID stored
// in activityID when given (0 when nothing was thrown).
std::string Outcome(KDManagerProxy& proxy, const ProxyOperation& operation, int* activityID = nullptr);
