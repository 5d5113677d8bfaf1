// The sync folder options dialog and the remote sync folder dialog without windows: the
// remote name that follows the local folder, the positions of the two choices, the OK
// checks of a sync folder against the service and the other sync folders of its disk,
// and the remote path the remote sync dialog returns. Local folders are those of the
// computer the service runs on, so they are looked up and created through the service.
// User-interface thread (the service calls block it).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "monitor/sync/FolderRows.h"

class GlobalConfig;
class IKDManager;

namespace syncfolder {

// A refusal shown in a message box with an OK button.
struct Refusal {
  std::string message;
  std::string caption;
  bool operator==(const Refusal&) const = default;
};

// The remote sync name that follows a typed local folder: the text after the last '/',
// "" when there is none or the text ends with '/'.
std::string FollowedRemoteName(const std::string& localFolder);

// What-to-sync choice positions and includeType values: 0 <-> 2, 1 <-> 0, 2 <-> 1;
// -1 / 4 for anything else.
int WhatToSyncPosition(int includeType);
int IncludeTypeOfPosition(int position);
// The note above the file-type list for an includeType ("" hides the list).
std::string FileTypeNote(int includeType);

// The texts refused in a path field: those holding '?', '*', '"', '<' or '>'; the
// refusal "<text>: Path cannot contain any of: :?*\"<>", "Path Validation Error".
std::optional<Refusal> ForbiddenCharacterRefusal(const std::string& text);

// A typed path that may be sent: no NUL, no empty, "." or ".." component (one trailing
// '/' is allowed). A local folder must also begin with '/'.
bool IsSafeTypedPath(const std::string& path, bool mustBeAbsolute);

// Whether a folder of the service's computer exists: its parent's listing
// ("mgr.GetLocalDirectoryListing") holds it as a folder; "/" always exists.
bool ServiceFolderExists(IKDManager& manager, const std::string& path);
// Creates the folder and its missing parents, the highest first, through
// "mgr.CreateLocalDirectory"; false when one cannot be created.
bool CreateServiceFolderTree(IKDManager& manager, const std::string& path);

// What OK checks and, when it passes, writes.
struct SyncFolderInput {
  std::string remoteName;   // the remote sync name text
  std::string localFolder;  // the local folder text
  // The other sync folders of the disk; the configuration being edited, when it is one
  // of them, is skipped.
  const BackupDirectoryItems* items = nullptr;
  const BackupDirectoryConfig* editing = nullptr;
};

// Asks an OK/Cancel question; true for OK.
using Confirm = std::function<bool(const std::string& message, const std::string& caption)>;

// Runs the OK checks in order: names present and safe, the local folder present at the
// service (offering to create it), not in a network drive, no local and no remote
// conflict. On success remotePath holds the remote path to store; otherwise the first
// refusal, whose message is empty when the user declined to create the folder (nothing
// to show). A failure of the service link is thrown.
std::optional<Refusal> CheckSyncFolder(const SyncFolderInput& input, IKDManager& manager, const Confirm& confirm,
                                       std::string& remotePath);

// The network-drive rule alone: a folder inside a disk's network drive of the
// configuration (null: none), or a path beginning with two backslashes.
bool IsInNetworkDrive(const GlobalConfig* configuration, const std::string& localFolder);

// The remote sync folder dialog's OK: the folder choice takes the path text as typed, the
// name choice gives "/sync/<name>". The refusals of empty, nested or unsafe input.
std::optional<Refusal> RemoteSyncResult(bool folderChoice, const std::string& name, const std::string& pathText,
                                        std::string& path);

}  // namespace syncfolder
