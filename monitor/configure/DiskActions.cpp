/*
 * Holds the decisions and service calls behind the disk and vault panels, with each box and dialog
 * operation going through the host interface. A delete first passes ConfirmDelete; upgrade,
 * disconnect, connect and take-over first push the working copy out through ApplyForAction and
 * stop if that fails. After that the manager does the work, and the action ends the dialog,
 * reloads it or asks for fast polling, so that the outcome becomes visible. Exceptions from these
 * calls are caught here and logged, and some are also shown. DiskActions and VaultActions keep
 * references to the host and the disk, so both must outlive them.
 */
#include "monitor/configure/DiskActions.h"

#include <wx/defs.h>

#include <memory>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelLocalTime.h"
#include "monitor/configure/BackupJobRules.h"
#include "monitor/configure/ConfigureActionHost.h"
#include "service/surface/IKDManager.h"

namespace {

constexpr char kApplyFailed[] = "Error applying new configuration settings";
constexpr char kConfirmCaption[] = "Confirmation needed";
constexpr char kFinalCaption[] = "Final Confirmation";
constexpr char kDiskConfirmText[] =
    "Please type CONFIRM in the confirmation box to verify that you want to delete this online disk.";
constexpr char kDiskFinalText[] =
    "Are you REALLY sure you want to delete this online disk? You cannot recover your files once deleted.";

// Both confirmations of a delete; true when the user went through them.
bool ConfirmDelete(IConfigureActionHost& host, const std::string& typed, const char* confirmText,
                   const char* finalText) {
  // The typed word is checked first, so a wrong word ends the delete before the final question
  // appears.
  if (!IsDeleteConfirmed(typed)) {
    host.Message(confirmText, kConfirmCaption, wxOK | wxICON_ERROR);
    return false;
  }
  // Any answer other than OK leaves the data alone.
  return host.Message(finalText, kFinalCaption, wxOK | wxCANCEL | wxICON_QUESTION) == wxOK;
}

// Applies the working copy for an immediate action. A lost link ends the configure
// dialog as cancelled without a message; any other failure is shown under the message.
bool ApplyForAction(IConfigureActionHost& host, const char* failureMessage) {
  try {
    host.ApplyChanges(0, 0, 0);
    return true;
  } catch (KDException& e) {
    // Logged before the cases split, so a lost link leaves a trace although the user sees no
    // message.
    LogActionFailure(e, failureMessage);
    if (IsServiceLinkLost(e))
      host.EndDialog(wxID_CANCEL, false);
    else
      host.ShowFailure(e, failureMessage);
    return false;
  }
}

}  // namespace

bool IsServiceLinkLost(const KDException& e) {
  // One of the two transport codes is enough. ApplyForAction shows every other failure to the user
  // and keeps the dialog open.
  return e.FindCode(xServiceTransport) != nullptr || e.FindCode(xGatewayTransport) != nullptr;
}

void LogActionFailure(KDException& e, const char* context) {
  // Added before the level test, so an exception that the caller shows afterwards carries the
  // location even when nothing is logged.
  e.AddLocation(__FILE__, __LINE__, "");
  if (DebugLevel() < 2) return;
  // Held until the function returns, so reports from several threads do not mix in the log.
  KScopedLock lock(LogMutex());
  ReportException(kReportError, e, "%s", context);
}

CStr FormatBucketTypeLine(const BucketConfig& bucket) {
  const int type = bucket.GetBucketType();
  // Only this type has a location: a name holding "-us/", such as "abc-us/docs", gives US, while
  // "abc/docs" gives EU.
  if (type == btAdv)
    return CStr::Format("Online Disk Type: %s (%s)", GetBucketTypeName(type),
                        bucket.bucketName.value.Contains("-us/") ? "US" : "EU");
  return CStr::Format("Online Disk Type: %s", GetBucketTypeName(type));
}

CStr FormatBucketDescription(const BucketConfig& bucket) {
  CStr text = CStr::Format("Account: %s\n", bucket.GetProviderName().c_str());
  text += FormatBucketTypeLine(bucket);
  return text;
}

bool ShowsUpgradeBox(const BucketConfig& bucket) {
  // The type is worked out from the name, access key and account type together, and only btLegacy
  // shows the box.
  return GetBucketTypeFromName(bucket.bucketName.value.c_str(), bucket.accessKey.value.c_str(),
                               bucket.accountType.value) == btLegacy;
}

bool IsDeleteConfirmed(const std::string& typed) { return typed == "CONFIRM"; }

std::string NewDiskNameProblem(const std::string& name) {
  // This test comes first because back() below must not be called on an empty string.
  if (name.size() < 3) return "Online disk names must be at least 3 letters long";
  // Works on bytes, so each byte of a non-ASCII letter fails too. "My-disk" fails at the M and "my
  // disk" at the blank; "disk-" passes this loop and fails the next test; "disk-2" passes all of
  // them.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)";
  if (name.back() == '-') return "Online disk names cannot end in a dash (-)";
  return "";
}

InputProblem CheckUpgradeInput(const std::string& name, bool highSecurity, const std::string& password,
                               bool passwordsMatch) {
  // Tested separately, since NewDiskNameProblem would report an empty name as too short.
  if (name.empty()) return {false, "Please enter a name for your online disk", "No online disk name entered"};
  // The field's validator filters typed characters only: a pre-filled name is checked here.
  if (std::string problem = NewDiskNameProblem(name); !problem.empty())
    return {false, problem, "Invalid Online Disk Name"};
  if (highSecurity) {
    // Two empty fields match each other, so the test for an empty password is still needed after
    // this one. Without high security neither is looked at.
    if (!passwordsMatch) return {false, "The passwords do not match", "Password mismatch"};
    if (password.empty()) return {false, "Enter a password to protect your online disk", "No online password entered"};
  }
  return {};
}

bool DiskActions::ApplyOrReport(const char* failureMessage) { return ApplyForAction(host_, failureMessage); }

bool DiskActions::StartUpgrade(const UpgradeChoice& choice) {
  // The new disk always goes to the US location.
  const CStr internalName = MakeBucketName(choice.name.c_str(), bucket_.accessKey.value.c_str(), btAdv, false);
  // When the apply fails, the service is never asked to upgrade; ApplyForAction has already told
  // the user or ended the dialog.
  if (!ApplyOrReport(kApplyFailed)) return false;
  try {
    host_.Manager().UpgradeBucket(bucket_.bucketID.value, internalName.c_str(), choice.highSecurity,
                                  choice.highSecurity ? choice.password.c_str() : "", choice.encryptFilenames,
                                  choice.deleteOld);
  } catch (KDException& e) {
    constexpr char kMessage[] = "An error occurred while starting the online disk upgrade";
    LogActionFailure(e, kMessage);
    // The configure dialog stays open after this failure, so the user can try again.
    host_.ShowFailure(e, kMessage);
    return false;
  }
  // Reached only when the service accepted the start. The second argument marks the dialog as
  // closing before it ends.
  host_.EndDialog(wxID_OK, true);
  return true;
}

void DiskActions::OnDisconnect() {
  if (host_.Message("Are you sure you want to remove this online disk from the configuration?  Any disk settings "
                    "and backup job configurations will be lost.  Your remote data will not be affected.",
                    "Confirmation Needed", wxOK | wxCANCEL | wxICON_QUESTION) != wxOK)
    return;
  Disconnect();
}

bool DiskActions::Disconnect() {
  const int bucketID = bucket_.bucketID.value;  // the disk may go with a reload
  if (!ApplyOrReport(kApplyFailed)) return false;
  bool removed = false;
  try {
    host_.Manager().RemoveBucket(bucketID);
    removed = true;
  } catch (KDException& e) {
    // Only logged; the false result is what tells OnDelete to leave the files alone.
    LogActionFailure(e, "Error");
  }
  // Also asked for when the removal failed, but not when the apply did, because that returned
  // above.
  host_.RequestFastPolling();
  return removed;
}

void DiskActions::OnDelete(const std::string& typedConfirmation) {
  if (!ConfirmDelete(host_, typedConfirmation, kDiskConfirmText, kDiskFinalText)) return;
  // Copies: the disk leaves the configuration first.
  const int accountType = bucket_.GetAccountType();
  const CStr accessKey = bucket_.accessKey.value;
  const CStr bucketName = bucket_.bucketName.value;
  // The data goes only once the disk is out of the configuration: a disk that stays
  // configured keeps its files.
  if (!Disconnect()) return;
  try {
    host_.Manager().DeleteBucket(accountType, bucketName.c_str(), accessKey.c_str());
  } catch (KDException& e) {
    LogActionFailure(e, "An unexpected error while deleting the online disk");
  }
}

void DiskActions::OnConnect() {
  // Each round tries the key now stored in the disk. With no key stored, the first refusal asks
  // for a password; if "abc" is typed and refused, the next round finds a key and says it is
  // incorrect. The loop ends on acceptance, on an exception or when the user cancels.
  for (;;) {
    bool accepted = false;
    try {
      accepted = host_.Manager().CheckBucketPassword(bucket_, bucket_.encryptionKey.value.c_str());
    } catch (KDException& e) {
      constexpr char kMessage[] = "Unable to connect to the online disk.";
      LogActionFailure(e, kMessage);
      host_.ShowFailure(e, kMessage);
      return;
    }
    if (accepted) {
      ConnectChecked();
      return;
    }
    const char* message = bucket_.encryptionKey.value.IsEmpty()
                              ? "This online disk is encrypted.  Please enter its password."
                              : "The password is incorrect.  Please try again.";
    std::string entry;
    if (!host_.AskPassword(message, "Password Required", entry)) return;
    // Stored in the disk itself, so the next round checks it and ConnectChecked hands it to the
    // service with the other settings.
    bucket_.encryptionKey.Set(entry.c_str());
  }
}

void DiskActions::ConnectChecked() {
  if (!ApplyOrReport(kApplyFailed)) return;
  int newID = 0;
  try {
    // The manager receives a copy of its own through the unique_ptr; bucket_ stays with the
    // caller.
    newID = host_.Manager().AddBucket(std::make_unique<BucketConfig>(bucket_, false));
  } catch (KDException& e) {
    constexpr char kMessage[] = "Error adding new online disk";
    LogActionFailure(e, kMessage);
    host_.ShowFailure(e, kMessage);
    return;
  }
  // An ID of 0 names no disk, so nothing is marked for selection. The ID is set before polling is
  // sped up, so it is already known when the new disk arrives.
  if (newID != 0) host_.SetPendingBucket(newID);
  host_.RequestFastPolling();
}

void DiskActions::OnDeleteDisconnected(const std::string& typedConfirmation) {
  if (!ConfirmDelete(host_, typedConfirmation, kDiskConfirmText, kDiskFinalText)) return;
  try {
    // There is no Disconnect step as in OnDelete, because this disk is not part of this computer's
    // configuration.
    host_.Manager().DeleteBucket(bucket_.GetAccountType(), bucket_.bucketName.value.c_str(),
                                 bucket_.accessKey.value.c_str());
  } catch (KDException& e) {
    constexpr char kMessage[] = "Unexpected error while deleting online disk";
    LogActionFailure(e, kMessage);
    host_.ShowFailure(e, kMessage);
  }
  // Runs after a failure as well, so the tree is read again from the service either way.
  host_.ReloadFromService();
}

std::string VaultActions::Title() const { return std::string("Backup Vault for ") + vault_.computerName.c_str(); }

std::string VaultActions::Description() const {
  // The header is a temporary, but its text is copied into the returned string before the
  // temporary is destroyed.
  return MakeVaultHeader(vault_.backupGUID.c_str(), vault_.computerName.c_str(), vault_.timeStamp, 1)
      .description.c_str();
}

void VaultActions::OnTakeOver() {
  // Must precede the apply, which sends the working copy on; set afterwards, the change would stay
  // local.
  bucket_.blockBackupGUID.Set(vault_.backupGUID);
  ApplyForAction(host_, "Unable to take over Backup Vault.");
}

void VaultActions::OnDelete(const std::string& typedConfirmation) {
  if (!ConfirmDelete(host_, typedConfirmation,
                     "Please type CONFIRM in the confirmation box to verify that you want to delete this Backup "
                     "Vault.",
                     "Are you REALLY sure you want to delete this Backup Vault? You cannot recover your backups "
                     "once deleted."))
    return;
  try {
    // A vault is identified by the disk's ID together with the vault's GUID; the computer name
    // serves only for display.
    host_.Manager().DeleteBackupVault(bucket_.bucketID.value, vault_.backupGUID.c_str());
  } catch (KDException& e) {
    LogActionFailure(e, "Unexpected error while deleting backup vault");
  }
  host_.ReloadFromService();
}
