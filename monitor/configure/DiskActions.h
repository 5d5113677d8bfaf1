// The rules of the online-disk, upgrade, disconnected-disk and other-computer vault
// panels, without windows: the texts they show, the checks of the upgrade dialog and the
// immediate actions on the service (upgrade, disconnect, delete, connect, take over).
// Boxes, failures and the dialog's operations go through IConfigureActionHost.
// User-interface thread.
#pragma once

#include <string>

#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/CStr.h"

class BucketConfig;
class IConfigureActionHost;

// "Online Disk Type: <type name>", for a 2.0 disk followed by " (US)" when the bucket
// name holds "-us/", else " (EU)".
CStr FormatBucketTypeLine(const BucketConfig& bucket);
// "Account: <provider>\n" and the type line: the header description of a disk panel.
CStr FormatBucketDescription(const BucketConfig& bucket);
// Only disks of the 1.0 format can be upgraded.
bool ShowsUpgradeBox(const BucketConfig& bucket);
// The typed confirmation word: exactly "CONFIRM", case and blanks count.
bool IsDeleteConfirmed(const std::string& typed);

// What the upgrade dialog's OK found wrong; ok when it may end.
struct InputProblem {
  bool ok = true;
  std::string text;
  std::string caption;
};
// The checks of the upgrade dialog's OK, in order: a name, the name rules of new disks
// (a pre-filled display name is checked like a typed one), and with high security equal
// and non-empty passwords.
InputProblem CheckUpgradeInput(const std::string& name, bool highSecurity, const std::string& password,
                               bool passwordsMatch);
// The rules a new 2.0 disk's name follows; the message of the first rule it breaks, or
// "" when it passes.
std::string NewDiskNameProblem(const std::string& name);

// What the upgrade dialog hands over after OK.
struct UpgradeChoice {
  std::string name;
  bool highSecurity = false;
  std::string password;  // only with highSecurity
  bool encryptFilenames = false;
  bool deleteOld = false;
};

// The actions on one disk. The disk is the caller's (an entry of the working copy, or the
// dialog's copy of a disconnected disk) and must outlive the object.
class DiskActions {
 public:
  DiskActions(IConfigureActionHost& host, BucketConfig& bucket) : host_(host), bucket_(bucket) {}

  // Applies the working copy and starts the service's upgrade to a new 2.0 disk in the US
  // location; on success the configure dialog ends with OK. True when it was started.
  bool StartUpgrade(const UpgradeChoice& choice);
  // Asks, then removes the disk from the configuration.
  void OnDisconnect();
  // Applies the working copy, removes the disk from the service's configuration and asks
  // for fast polling. True only when the service removed it.
  bool Disconnect();
  // The confirmation word, the final question, then disconnect and, only once the disk
  // left the configuration, the deletion of its data.
  void OnDelete(const std::string& typedConfirmation);

  // A disconnected disk: checks its password (asking again while it is refused), then
  // applies the working copy, adds the disk and selects it after the reload.
  void OnConnect();
  // A disconnected disk: the confirmations, the deletion, a reload. A failure is shown.
  void OnDeleteDisconnected(const std::string& typedConfirmation);

 private:
  bool ApplyOrReport(const char* failureMessage);
  void ConnectChecked();

  IConfigureActionHost& host_;
  BucketConfig& bucket_;
};

// The actions on another computer's backup vault in a configured disk.
class VaultActions {
 public:
  VaultActions(IConfigureActionHost& host, BucketConfig& bucket, BackupVaultInfo vault)
      : host_(host), bucket_(bucket), vault_(std::move(vault)) {}

  // "Backup Vault for <computer>".
  std::string Title() const;
  std::string Description() const;
  // Makes the vault this computer's (no question asked) and applies the working copy.
  void OnTakeOver();
  // The confirmations, the deletion, a reload. A failure is shown.
  void OnDelete(const std::string& typedConfirmation);

 private:
  IConfigureActionHost& host_;
  BucketConfig& bucket_;
  BackupVaultInfo vault_;
};
