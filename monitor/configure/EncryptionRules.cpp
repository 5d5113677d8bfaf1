/*
 * Decides which encryption panel a disk gets, checks what the user typed, and carries out the
 * password actions against the service. The actions share one shape: ask or validate, call
 * ChangeBucketPassword for the disk, and go on to Applied only when it answers true. In that call
 * a null old password goes with turning encryption on and a null new one with turning it off. A
 * false answer gets a message of its own, while a KDException is logged and shown.
 */
#include "monitor/configure/EncryptionRules.h"

#include <wx/defs.h>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "monitor/configure/ConfigureActionHost.h"
#include "service/surface/IKDManager.h"

namespace {

// The panel kind of the encryption item, reselected after the reload.
constexpr int kEncryptionKind = 9;

}  // namespace

// The disk type decides first; the stored password counts only for types other than btCompat and
// btLegacy. Such a disk changes its panel once an action below has rewritten encryptionKey.
EncryptionPanelType EncryptionPanelFor(const BucketConfig& bucket) {
  switch (bucket.GetBucketType()) {
    case btCompat:
      return EncryptionPanelType::kCompat;
    case btLegacy:
      return EncryptionPanelType::kKD10;
    default:
      return bucket.encryptionKey.value.IsEmpty() ? EncryptionPanelType::kKD20Disabled : EncryptionPanelType::kKD20;
  }
}

bool VerifySecretKeyEntry(const BucketConfig& bucket, const std::string& entry) {
  // For " ab c\n" first is 1 and the last kept position is 4, so substr(1, 4) gives "ab c": blanks
  // inside the entry stay. An entry of blanks alone has no first position, and substr would throw
  // std::out_of_range for npos.
  const size_t first = entry.find_first_not_of(" \t\r\n");
  const std::string trimmed =
      first == std::string::npos ? "" : entry.substr(first, entry.find_last_not_of(" \t\r\n") - first + 1);
  return trimmed == std::string(bucket.GetSecretKey().View());
}

bool CanChangePassword(const std::string& oldPassword, const std::string& newPassword,
                       const std::string& confirmation) {
  // Two empty fields compare equal, so the emptiness tests are what keep the button off in an
  // untouched panel.
  return !oldPassword.empty() && !newPassword.empty() && !confirmation.empty() && newPassword == confirmation;
}

// Called inside each action's try block, so a KDException raised while applying is reported like
// one from the service call.
void EncryptionActions::Applied() { host_.ApplyChanges(kEncryptionKind, bucket_.bucketID.value, 0); }

bool EncryptionActions::ChangePassword(const std::string& oldPassword, const std::string& newPassword,
                                       const std::string& confirmation) {
  if (newPassword != confirmation) {
    host_.Message("New passwords do not match.", "Error", wxOK | wxICON_ERROR);
    return false;
  }
  try {
    if (!host_.Manager().ChangeBucketPassword(bucket_.bucketID.value, oldPassword.c_str(), newPassword.c_str(), false,
                                              nullptr)) {
      host_.Message("Old password is incorrect.", "Password Not Changed", wxOK | wxICON_ERROR);
      return false;
    }
    // Stored only after a true answer, because DisableEncryption and ManageLegacyKeys later pass
    // this value to the service as the old password.
    bucket_.encryptionKey.Set(newPassword.c_str());
    Applied();
  } catch (KDException& e) {
    constexpr char kMessage[] = "An error occurred while changing the onine disk password";
    LogActionFailure(e, kMessage);
    host_.ShowFailure(e, kMessage);
    return false;
  }
  host_.Message("Password successfully changed.", "Password Changed", wxOK | wxICON_INFORMATION);
  return true;
}

bool EncryptionActions::DisableEncryption() {
  if (host_.Message("Are you sure you want to disable encryption on this online disk?  New files you upload will "
                    "not be stored encrypted.",
                    "Disable Encryption", wxYES_NO | wxICON_QUESTION) != wxYES)
    return false;
  try {
    // The old password is taken from the working copy, so the user confirms but does not type it
    // again.
    if (!host_.Manager().ChangeBucketPassword(bucket_.bucketID.value, bucket_.encryptionKey.value.c_str(), nullptr,
                                              false, nullptr)) {
      host_.Message("Unable to disable encryption..", "Failed to Disable Encryption", wxOK | wxICON_ERROR);
      return false;
    }
    bucket_.encryptionKey.Set("");
    Applied();
  } catch (KDException& e) {
    constexpr char kMessage[] = "An error occurred while disabling encryption.";
    LogActionFailure(e, kMessage);
    host_.ShowFailure(e, kMessage);
    return false;
  }
  return true;
}

bool EncryptionActions::EnableEncryption(const std::string& password, bool passwordsMatch) {
  // Tested before the empty password, so when both conditions hold only the mismatch is reported.
  if (!passwordsMatch) {
    host_.Message("The two passwords you entered do not match.\n\nPlease try again.", "Password mismatch",
                  wxOK | wxCENTRE | wxICON_ERROR);
    return false;
  }
  if (password.empty()) {
    host_.Message("Please enter a password.", "No password supplied", wxOK | wxCENTRE | wxICON_ERROR);
    return false;
  }
  try {
    if (!host_.Manager().ChangeBucketPassword(bucket_.bucketID.value, nullptr, password.c_str(), false, nullptr)) {
      host_.Message("Error Enabling Encryption", "Error", wxOK | wxICON_ERROR);
      return false;
    }
    bucket_.encryptionKey.Set(password.c_str());
    Applied();
  } catch (KDException& e) {
    constexpr char kMessage[] = "Unable to enable encryption on this online disk";
    LogActionFailure(e, kMessage);
    host_.ShowFailure(e, kMessage);
    return false;
  }
  return true;
}

void EncryptionActions::ManageLegacyKeys() {
  std::string text;
  // A cancelled box and an empty text both end the action without a message, before the service is
  // called.
  if (!host_.AskText("&Enter legacy encryption keys below, one per line.  These keys will be used to decrypt files "
                     "encrypted with an older encryption key.",
                     "Add Legacy Encryption Keys", text) ||
      text.empty())
    return;
  KestrelStringArray keys;
  SplitKeyLines(text, keys);
  const CStr current = bucket_.encryptionKey.value;
  try {
    // The key file is rewritten with the new password given: the current one keeps a
    // disk's encryption on (none leaves a disk without encryption as it is).
    if (!host_.Manager().ChangeBucketPassword(bucket_.bucketID.value, current.c_str(),
                                              current.IsEmpty() ? nullptr : current.c_str(), false, &keys)) {
      host_.Message("The online disk password is incorrect", "Error", wxOK | wxICON_ERROR);
      return;
    }
    Applied();
    // The restart follows the applied change and stays inside the try block: if it throws, the
    // failure is shown and the count of added keys is not.
    host_.Manager().RestartKeyManagerForBucketByID(bucket_.bucketID.value);
  } catch (KDException& e) {
    constexpr char kMessage[] = "Unable to manage legacy keys";
    LogActionFailure(e, kMessage);
    host_.ShowFailure(e, kMessage);
    return;
  }
  host_.Message(CStr::Format("%d keys added.", keys.Count()).c_str(), "Manage Legacy Keys", wxOK | wxICON_INFORMATION);
}
