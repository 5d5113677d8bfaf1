// IKDVolumeServer: what the disk manager asks of the local WebDAV volume server that
// serves the running online disks under path prefixes ("/name"). The server itself lives
// in davserver/volume (KDServer); the manager only holds one through this interface, made
// by the factory its owner installs, so the service core does not link the HTTP server.
// Any thread may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/base/CStr.h"

class KestrelDiskAPI;
class KestrelDiskManager;

class IKDVolumeServer {
 public:
  virtual ~IKDVolumeServer() = default;

  // Maps prefix ('/' and a name, no trailing '/') to the disk (not owned; it outlives
  // its mappings). finderFiles false: a file named ".DS_Store" is neither stored nor
  // served. storeKey names the disk in what the volume keeps of it across restarts (its
  // resources' dead properties): the disk's storage name (null: the prefix).
  virtual void AddDiskMapping(KestrelDiskAPI* disk, const char* prefix, bool finderFiles,
                              const char* storeKey = nullptr) = 0;
  // Removes every mapping of the disk.
  virtual void RemoveDiskMapping(KestrelDiskAPI* disk) = 0;
  // True when the path lies under a mapped prefix (the prefix, then '/' or the end).
  virtual bool IsPathMapped(const char* path) = 0;
  // The request-verification token the volume's pages and actions carry.
  virtual CStr RequestVerification() const = 0;
  // The TCP port the server listens on (0 before it listens).
  virtual uint16_t Port() const = 0;
  // Stops serving; the object is destroyed afterwards.
  virtual void StopServing() = 0;
};

// Makes, binds and starts the volume server for the manager: address "127.0.0.1", the
// given port and request-log capacity. Throws KDException when the port cannot be bound.
using VolumeServerFactory =
    std::function<std::unique_ptr<IKDVolumeServer>(KestrelDiskManager& manager, uint16_t port, int logCapacity)>;

// The process's factory (empty until the service host installs one: then no volume
// server is made, whatever the settings say). Any thread.
void SetVolumeServerFactory(VolumeServerFactory factory);
VolumeServerFactory GetVolumeServerFactory();
