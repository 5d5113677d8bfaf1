/*
 * Holds one volume server factory for the process behind a mutex; the getter returns it by value,
 * so callers use it without the lock.
 */
#include <mutex>

#include "service/manager/IKDVolumeServer.h"

namespace {

std::mutex g_factoryLock;
VolumeServerFactory g_factory;  // guarded by g_factoryLock

}  // namespace

void SetVolumeServerFactory(VolumeServerFactory factory) {
  std::lock_guard<std::mutex> guard(g_factoryLock);
  g_factory = std::move(factory);
}

VolumeServerFactory GetVolumeServerFactory() {
  std::lock_guard<std::mutex> guard(g_factoryLock);
  return g_factory;
}
