// The service running in the test's process, reached over its endpoint as the monitor
// reaches it: the process's transport points at it, "Hello" is said and a manager proxy
// holds a manager.
#pragma once

#include <memory>

#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"

// Starts the service on a free loopback port (unless options name one) with no account
// login and no update check; hook adds the test's own seams. Points this process's
// transport at it.
std::unique_ptr<KDService> StartServiceForMonitor(KDService::Options options = {}, KDService::ManagerHook hook = {});

// Says "Hello" over the process's transport and answers a proxy that has retained a
// manager; events may be null.
std::unique_ptr<KDManagerProxy> ConnectManagerProxy(KestrelDiskManagerEvents* events);
