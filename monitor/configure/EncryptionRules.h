// The rules of the encryption panels, without windows: which panel a disk gets, the key
// lists as text, and the immediate actions of the 2.0 panels (change, disable and enable
// the password, add legacy keys) with the boxes they show. User-interface thread.
#pragma once

#include <string>

#include "foundation/base/KestrelArray.h"
#include "monitor/ui/KeyLines.h"  // the key lists as text

class BucketConfig;
class IConfigureActionHost;

enum class EncryptionPanelType { kCompat, kKD10, kKD20, kKD20Disabled };
// By the disk's format and, for 2.0 disks, whether it has a password now.
EncryptionPanelType EncryptionPanelFor(const BucketConfig& bucket);

// The 1.0 disk's secret-key check: the entry, trimmed at both ends, equals the disk's
// storage-account secret key exactly.
bool VerifySecretKeyEntry(const BucketConfig& bucket, const std::string& entry);

// "Change Password" is enabled when all three fields hold text and the new password
// equals its confirmation (case counts).
bool CanChangePassword(const std::string& oldPassword, const std::string& newPassword, const std::string& confirmation);

// The actions of the 2.0 panels on one disk of the working copy. Each outcome is written
// into the working copy and applied (the encryption item is reselected after the
// reload); a false answer of the service changes nothing.
class EncryptionActions {
 public:
  EncryptionActions(IConfigureActionHost& host, BucketConfig& bucket) : host_(host), bucket_(bucket) {}

  // True when the service changed the password.
  bool ChangePassword(const std::string& oldPassword, const std::string& newPassword, const std::string& confirmation);
  // Asks first; true when encryption was switched off.
  bool DisableEncryption();
  // passwordsMatch: the password panel's answer. True when encryption was switched on.
  bool EnableEncryption(const std::string& password, bool passwordsMatch);
  // Asks for keys, one per line, and adds them to the disk's key file. The key file
  // keeps the current password (none on a disk without encryption).
  void ManageLegacyKeys();

 private:
  void Applied();

  IConfigureActionHost& host_;
  BucketConfig& bucket_;
};
