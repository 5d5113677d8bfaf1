/*
 * Turns a start-up failure into one of three verdicts: retry, start over or quit. Handle looks for
 * a bad disk password first, then picks a dialog or a repair by the exception's code, with
 * GeneralDialog for the rest. A repair edits the configuration got from manager_, hands it back
 * through SendAndSave and answers kRetry, so the next attempt meets the changed settings. Changes
 * the user chose here pass MayChange first; MergeDuplicates and the automatic move in MoveCache go
 * ahead without a question.
 */
#include "shell/app/StartupErrorHandler.h"

#include <wx/defs.h>

#include <cstring>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "link/manager/KDManagerProxy.h"
#include "net/services/FoundBucketInfo.h"
#include "shell/app/IMonitorPrompts.h"

namespace {

constexpr int kSaveWithInteraction = 2;

bool ContainsNoCase(const CStr& text, const char* part) {
  std::string lower(text.View());
  // The cast matters: tolower is undefined for negative values, which a plain char may hold for
  // bytes above 127.
  for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  std::string needle(part);
  for (char& c : needle) c = char(tolower(static_cast<unsigned char>(c)));
  return lower.find(needle) != std::string::npos;
}

BucketConfig* FindBucket(GlobalConfig& config, int bucketID) { return config.FindBucket(bucketID); }

// "/srv/kd" becomes "/srv/kd/", "/srv/kd/" stays, and an empty folder becomes "/". Emptiness is
// tested first because back() on an empty view is undefined.
CStr WithSlash(const CStr& folder) {
  CStr out = folder;
  if (out.IsEmpty() || out.View().back() != '/') out.Append('/');
  return out;
}

}  // namespace

CStr StartupErrorHandler::ServerCacheFolder() {
  CStr folder = WithSlash(GetLocalCachesFolder());
  folder.Append("server-cache/");
  return folder;
}

bool StartupErrorHandler::MayChange(const GlobalConfig& config) {
  // No question is asked unless the flag is set and the account has a password. Otherwise the loop
  // below ends when the manager accepts the typed password or the user cancels.
  if (!(config.securityFlags.value & kSecurityConfigurePassword) || config.loginAccount.password.value.IsEmpty())
    return true;
  for (;;) {
    CStr typed;
    if (prompts_.PromptConfigurePassword(typed) != wxID_OK) return false;
    if (manager_.CheckConfigurePassword(typed.c_str())) return true;
    prompts_.MessageBox("Sorry, that password is incorrect.  Please try again.", "Incorrect password",
                        wxOK | wxICON_ERROR | wxCENTRE);
  }
}

// Takes the configuration over; the caller's pointer is empty afterwards. The new settings are set
// before they are saved, so a failed save leaves them in use.
void StartupErrorHandler::SendAndSave(std::unique_ptr<GlobalConfig> config, bool userAsked) {
  manager_.SetConfig(std::move(config));
  try {
    manager_.SaveConfigAllowing(kSaveWithInteraction);
  } catch (const KDException& e) {
    // Only a repair the user did not ask for may go unsaved, and only when access was denied;
    // other failures reach the caller. After a user's own choice each failed save is thrown on.
    if (userAsked || !e.FindCode(xAccessDenied)) throw;
    KD_REPORT(3, kReportWarning, e, "The repaired configuration is in use but not saved");
  }
}

int StartupErrorHandler::Handle(const KDException& e) {
  // Searched for through FindCode and ahead of the switch, which sees only e.code, so a bad disk
  // password wrapped in another error is still recognised.
  if (e.FindCode(xIncorrectBucketPassword)) return BadBucketPassword(e);
  switch (e.code) {
    case xCreateSocketFailed:
    case xBindSocketFailed: {
      StartupDialogText text;
      text.title = "Error while creating local socket";
      text.message =
          "The operating system returned an error while trying to create the local socket.\nDo you have another "
          "copy of the software running?";
      text.moreInfoLink = true;
      // The answer is not read: each way out of this dialog quits.
      prompts_.StartupException(text, &e);
      return kQuit;
    }
    case xConnectFailed:
    case xSocketTimeout: {
      StartupDialogText text;
      text.title = "Connection failed";
      text.message = e.errorDetails;
      text.helpLinkURL = "https://www.kestreldisk.com/support";
      text.helpLinkLabel = "Kestrel Disk Server Edition Support";
      text.retryButton = true;
      return prompts_.StartupException(text, &e) == wxID_RETRY ? kRetry : kQuit;
    }
    case xHTTPBadResult:
      return StorageError(e);
    case xInvalidSettingsData:
      // This case is told apart only by the text of the error, so a change to that wording where
      // it is thrown would send it to the general dialog.
      if (ContainsNoCase(e.errorDetails, "Missing Secret Key"))
        return SecretKeyQuestion(
            e, "The secret key for access key %s is missing.  Please re-enter the secret access key below.");
      return GeneralDialog(e);
    case xAccountLoginFailed:
    case xMissingLoginInformation: {
      const CStr message = CStr::Format(
          "Your %s or password could not be verified.  Please check them carefully and try again.  If you recently "
          "changed your password, please enter the new one below.",
          "e-mail address");
      return prompts_.BadUserAccount(message.c_str(), manager_) == wxID_OK ? kRetry : kQuit;
    }
    case xBucketNotFound:
      return MissingOnlineDisk(e);
    case xCreateCacheDirectoryFailed:
      return CacheFolderQuestion(e);
    case xDatabaseCorrupt:
      // A count of 0 or 1 retries without a question; from 2 on the user decides.
      if (recoveredErrors_ < 2) return kRetry;
      return GeneralDialog(e);
    case xDuplicateBucketInConfig:
      return MergeDuplicates(e);
    case xDatabaseCantOpen:
      return MoveCache(e);
    default:
      return GeneralDialog(e);
  }
}

// Chooses by the storage server's own code, compared exactly, including case. In the dialogs with
// a restart button, wxID_OK means that button and gives kStartOver.
int StartupErrorHandler::StorageError(const KDException& e) {
  const std::string_view server = e.serverCode.View();
  StartupDialogText text;
  text.restartButton = true;
  text.moreInfoLink = true;
  if (server == "NotSignedUp" || server == "InvalidAccessKeyId") {
    text.title = "Amazon returned an error while accessing your account";
    text.message = server == "NotSignedUp"
                       ? "Your Amazon S3 account is not currently active. Click the Restart First Time Setup button "
                         "below to setup the application again."
                       : "Your Amazon S3 access key is not correct. Click the Restart First Time Setup button below "
                         "to setup the application again.";
    return prompts_.StartupException(text, &e) == wxID_OK ? kStartOver : kQuit;
  }
  if (server == "SignatureDoesNotMatch")
    return SecretKeyQuestion(
        e, "The secret key provided does not match the access key, %s.  Please re-enter the secret access key below.");
  // The general dialog also offers Retry, which the one at the end of this method does not.
  if (server == "SignDenied") return GeneralDialog(e);
  // Only Cancel quits and every other answer retries, the reverse of BadUserAccount, where only OK
  // retries.
  if (server == "InvalidPassword") return prompts_.PasswordChanged(manager_) == wxID_CANCEL ? kQuit : kRetry;
  text.title = "Your online disk could not be connected";
  text.message = CStr::Format("The detailed error message is: %s - %s\n", e.serverCode, e.serverMessage);
  return prompts_.StartupException(text, &e) == wxID_OK ? kStartOver : kQuit;
}

// The exception's activity ID serves as the disk's id. If the dialog itself throws a KDException,
// the answer is kStartOver, so the error does not escape from the error handling.
int StartupErrorHandler::BadBucketPassword(const KDException& e) {
  try {
    const int result = prompts_.BadBucketPassword(manager_, e.exceptionActivityID);
    if (result == wxID_OK) return kRetry;
    if (result == wxID_SETUP) return kStartOver;
    return kQuit;
  } catch (const KDException&) {
    return kStartOver;
  }
}

// format must hold exactly one %s, for the access key. When the configuration or the disk cannot
// be found, the key is left empty and the question is still asked.
int StartupErrorHandler::SecretKeyQuestion(const KDException& e, const char* format) {
  int result;
  try {
    CStr accessKey;
    if (const std::unique_ptr<GlobalConfig> config = manager_.GetActiveConfiguration())
      if (const BucketConfig* bucket = FindBucket(*config, e.exceptionActivityID)) accessKey = bucket->accessKey.value;
    const CStr message = CStr::Format(format, accessKey);
    result = prompts_.BadSecretKey(message.c_str(), manager_, e.exceptionActivityID);
  } catch (const KDException&) {
    return kStartOver;
  }
  if (result == wxID_OK) return kRetry;
  if (result == wxID_CANCEL) return kQuit;
  if (result == wxID_SETUP) return kStartOver;
  // An answer other than the three above falls back to the general dialog with the original error.
  return GeneralDialog(e);
}

int StartupErrorHandler::MissingOnlineDisk(const KDException& e) {
  // The dialog names the configured disk it stands for; every change below goes to that
  // disk by id, so a second disk of the same name is never touched.
  int missingID = e.exceptionActivityID;
  FoundBucketInfo selected;
  const int result = prompts_.BucketNotFound(e.errorDetails.c_str(), manager_, missingID, selected);
  // wxID_YES removes the configured disk, wxID_RESET points it at the disk selected in the dialog,
  // and an unlisted answer leads to a plain dialog with the error's details.
  switch (result) {
    case wxID_YES: {
      // Read after the dialog has closed, so the edit starts from the configuration as it stands
      // now.
      std::unique_ptr<GlobalConfig> config = manager_.GetActiveConfiguration();
      if (!MayChange(*config)) return kQuit;
      if (BucketConfig* bucket = FindBucket(*config, missingID)) {
        config->buckets.modified = true;
        // Unlinked before it is deleted, so the list keeps no dangling pointer. The list's
        // modified flag is set by hand, while single values go through Set.
        config->buckets.Unlink(bucket);
        delete bucket;
      }
      // Saved at once: a removed disk must not come back with the old settings file.
      SendAndSave(std::move(config), true);
      return kRetry;
    }
    case wxID_SETUP:
      return kStartOver;
    case wxID_RESET: {
      // Tested before anything is changed: an empty name would otherwise overwrite the configured
      // one.
      if (selected.fileName.IsEmpty()) {
        prompts_.MessageBox("No online disk is selected.", "Error", wxOK);
        return kQuit;
      }
      std::unique_ptr<GlobalConfig> config = manager_.GetActiveConfiguration();
      if (!MayChange(*config)) return kQuit;
      if (BucketConfig* bucket = FindBucket(*config, missingID)) {
        bucket->bucketName.Set(selected.fileName);
        bucket->accessKey.Set(selected.accessKey);
        if (bucket->bucketAccess.value != selected.access) bucket->bucketAccess.Set(selected.access);
        if (int(bucket->accountType.value) != selected.accountType)
          bucket->accountType.Set(BucketAccountType(selected.accountType));
      }
      SendAndSave(std::move(config), true);
      return kRetry;
    }
    case wxID_CANCEL:
      return kQuit;
    default: {
      StartupDialogText text;
      text.title = "Online Disk Not Found";
      text.message = e.errorDetails;
      text.restartButton = true;
      text.moreInfoLink = true;
      return prompts_.StartupException(text, &e) == wxID_OK ? kStartOver : kQuit;
    }
  }
}

// Folds the disks that share the survivor's name into the survivor. With ids 3 "a", 5 "b" and 7
// "a" and an error for 3, the jobs of 7 move to 3, 7 is deleted and 5 stays.
int StartupErrorHandler::MergeDuplicates(const KDException& e) {
  std::unique_ptr<GlobalConfig> config = manager_.GetActiveConfiguration();
  BucketConfig* survivor = FindBucket(*config, e.exceptionActivityID);
  KD_ASSERT_TEXT(survivor != nullptr, "survivor != NULL");
  for (BucketConfig* other = config->buckets.First(); other;) {
    // Fetched first, because other may be unlinked and deleted before the loop moves on.
    BucketConfig* next = config->buckets.Next(other);
    if (other != survivor && other->bucketName.value.View() == survivor->bucketName.value.View()) {
      // Each job is unlinked before the survivor takes it, so First() moves on to the next until
      // none is left. The jobs must be out before other is deleted.
      while (BackupJobConfig* job = other->backupJobs.First()) {
        other->backupJobs.Unlink(job);
        survivor->AddBackupJob(job);
      }
      survivor->backupJobs.modified = true;
      config->buckets.modified = true;
      config->buckets.Unlink(other);
      delete other;
    }
    other = next;
  }
  // Not asked for by the user, so a save refused for lack of access still lets start-up go on with
  // the merged disks.
  SendAndSave(std::move(config), false);
  return kRetry;
}

// A folder that does not exist is created and counts as empty if that works. A listing that comes
// back null counts as not empty.
bool StartupErrorHandler::ServiceFolderIsEmpty(const CStr& path) {
  // Asked of the service: the cache lives on its computer, not the monitor's.
  if (!manager_.DirectoryExistsUTF8(path.c_str())) return manager_.CreateLocalDirectory(path.c_str());
  const std::unique_ptr<DirectoryList> list = manager_.GetLocalDirectoryListing(path.c_str(), true);
  return list && list->Count() == 0;
}

int StartupErrorHandler::CacheFolderQuestion(const KDException& e) {
  std::unique_ptr<GlobalConfig> config = manager_.GetActiveConfiguration();
  // The first prompt shows the error's details; after a refused folder it shows the reason below.
  // The loop ends with an accepted folder or a cancel.
  CStr message = e.errorDetails;
  for (;;) {
    const CStr prompt = CStr::Format(
        "%s\nPlease select an empty directory to store the Kestrel Disk Server Edition cache files in:", message);
    CStr path;
    if (prompts_.ChooseServiceFolder(manager_, "Cache Folder Selection", prompt.c_str(), path) != wxID_OK) return kQuit;
    // The slash is added before the test, so the folder tested and the folder stored are the same
    // text.
    path = WithSlash(path);
    if (ServiceFolderIsEmpty(path)) {
      if (!MayChange(*config)) return kQuit;
      config->cacheDirectory.Set(path);
      SendAndSave(std::move(config), true);
      return kRetry;
    }
    message = "Cache directory must be empty.";
  }
}

int StartupErrorHandler::MoveCache(const KDException& e) {
  std::unique_ptr<GlobalConfig> config = manager_.GetActiveConfiguration();
  const CStr userCache = WithSlash(GetUserCachesFolder());
  // A reference into config, so the log line below must come before Set changes the value.
  const CStr& old = config->cacheDirectory.value;
  // A prefix test, with the length checked first. If userCache is "/home/u/.cache/", then
  // "/home/u/.cache/kd/" is moved, while "/var/kd/" leads to the question. The final slash keeps
  // "/home/u/.cache-old/" from matching.
  if (old.Length() >= userCache.Length() && std::string_view(old.c_str(), userCache.Length()) == userCache.View()) {
    const CStr moved = ServerCacheFolder();
    KD_LOG(3, "xDatabaseCantOpen: Abandoning cache in %s; resetting directory to %s.\n", old, moved);
    config->cacheDirectory.Set(moved);
    SendAndSave(std::move(config), false);
    return kRetry;
  }
  // CacheFolderQuestion fetches its own configuration; this one, and old with it, is finished.
  config.reset();
  return CacheFolderQuestion(e);
}

int StartupErrorHandler::GeneralDialog(const KDException& e) {
  StartupDialogText text;
  text.title = "An error occurred during startup";
  text.message = CStr::Format("%s - %s\nPlease contact support with the detailed error information below", e.codeString,
                              e.errorDetails);
  text.restartButton = true;
  text.retryButton = true;
  text.moreInfoLink = true;
  const int result = prompts_.StartupException(text, &e);
  if (result == wxID_OK) return kStartOver;
  if (result == wxID_RETRY) return kRetry;
  // Whatever is neither restart nor retry quits, including a cancelled dialog.
  return kQuit;
}
