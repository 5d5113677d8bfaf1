// AccountLoginHost: what the account login (AccountLogin) needs of the disk manager that
// runs it: the active configuration, saving it, the request signer, the running disks,
// stopping the service core and telling the monitor.
//
// Threads: called by AccountLogin on the thread that drives it, which holds the host's
// manager mutex.
#pragma once

#include "net/services/FoundBucketInfo.h"

class GlobalConfig;
class KDException;
class RemoteRequestSigner;

class AccountLoginHost {
 public:
  virtual ~AccountLoginHost() = default;

  // The active configuration; null while none is loaded.
  virtual GlobalConfig* ActiveConfig() = 0;
  // Writes the active configuration to the settings file (allowInteraction: the user may
  // be asked). Never throws.
  virtual void SaveConfig(bool allowInteraction) = 0;
  // The signer of the account-service disks' requests; it takes every new login ticket.
  virtual RemoteRequestSigner& RequestSigner() = 0;
  // Every running online disk, in list order, takes the new login ticket and then its
  // gateway host again (BucketManager::UpdateLoginTicket, UpdatePlusServer).
  virtual void UpdateDiskLogins() = 0;
  // Applies the disks' disabled features to the active configuration.
  virtual void ApplyDisabledFeatures() = 0;
  // Stops everything and unloads the configuration (the service core's Shutdown).
  virtual void Shutdown() = 0;
  // Raises KestrelDiskManagerEvents::OnException with the level, the exception and the
  // text.
  virtual void RaiseException(int level, const KDException& e, const char* text) = 0;

  // The online disks of the login for the refresh after a login: a new list the caller
  // owns, or null. Failures throw. Here the account service's list alone; the disk
  // manager's full list (the stored storage accounts' disks as well) may replace it.
  virtual FoundBucketList* GetBucketList(const GlobalConfig& config);
};
