/*
 * Decides whether the texts typed for a sync folder can be accepted, and turns them into the
 * remote path to store. CheckSyncFolder is the main path: it tests the text, looks the local
 * folder up at the service, then compares both paths with the disk's other sync folders. A check
 * that passes returns an empty optional, so callers go on only when no Refusal comes back. The
 * path helpers work on '/' separated text.
 */
#include "monitor/sync/SyncFolderRules.h"

#include <cstdio>

#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/text/KestrelPathText.h"
#include "monitor/ui/KDMPathValidator.h"
#include "service/surface/IKDManager.h"

namespace syncfolder {

namespace {

// The first snprintf only measures; the second fills the string, and the extra byte in its size
// lets the terminator land on the string's own final NUL. The pattern must hold exactly one %s.
// The value goes in as an argument, so percent signs in a folder name are printed unchanged.
std::string Format(const char* pattern, const std::string& value) {
  const int n = std::snprintf(nullptr, 0, pattern, value.c_str());
  std::string out(size_t(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, value.c_str());
  return out;
}

// '/' separators, no doubled '/', a leading '/', no trailing '/'.
std::string Normalized(const std::string& path) {
  CStr p(path.c_str());
  NormalizePath(p, kNormalizeRemoveTrailing, kPathStyleUnix);
  return std::string(p.View());
}

// Tested both ways because either folder may be the outer one: "/a" against "/a/b" conflicts in
// both orders. Callers compare for equality first, so that case gets its own message.
bool Nested(const std::string& a, const std::string& b) {
  return IsSubPath(a.c_str(), b.c_str(), '/') || IsSubPath(b.c_str(), a.c_str(), '/');
}

// For "/docs" the slash is at 0, and cutting there would give an empty string, so the root is
// returned instead.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string FollowedRemoteName(const std::string& localFolder) {
  const size_t slash = localFolder.find_last_of('/');
  return slash == std::string::npos ? std::string() : localFolder.substr(slash + 1);
}

// This switch and the one in IncludeTypeOfPosition must stay inverses for 0 to 2. Other values do
// not survive the round trip: 3 becomes position -1, which comes back as 4.
int WhatToSyncPosition(int includeType) {
  switch (includeType) {
    case 2:
      return 0;
    case 0:
      return 1;
    case 1:
      return 2;
    default:
      return -1;
  }
}

int IncludeTypeOfPosition(int position) {
  switch (position) {
    case 0:
      return 2;
    case 1:
      return 0;
    case 2:
      return 1;
    default:
      return 4;
  }
}

std::string FileTypeNote(int includeType) {
  if (includeType == 0) return "File t&ypes to sync";
  if (includeType == 1) return "File t&ypes to exclude";
  return {};
}

std::optional<Refusal> ForbiddenCharacterRefusal(const std::string& text) {
  if (PathCharactersAllowed(text)) return std::nullopt;
  return Refusal{PathCharactersMessage(text), "Path Validation Error"};
}

bool IsSafeTypedPath(const std::string& path, bool mustBeAbsolute) {
  if (path.find('\0') != std::string::npos) return false;
  if (mustBeAbsolute && (path.empty() || path[0] != '/')) return false;
  // One leading and one trailing slash are taken off, so any empty part found afterwards comes
  // from a doubled slash. "/a/" leaves "a" and passes; "/a//" leaves "a/", whose last part is
  // empty, and is refused.
  std::string rest = path;
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Nothing is left of "", "/" and "//"; only the plain root is accepted.
  if (rest.empty()) return path == "/";
  size_t start = 0;
  while (true) {
    const size_t end = rest.find('/', start);
    const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool ServiceFolderExists(IKDManager& manager, const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/") return true;
  const std::string leaf = FollowedRemoteName(folder);
  // With trailing slashes already removed, an empty leaf means the path holds no slash at all, so
  // there is no parent to list.
  if (leaf.empty()) return false;
  std::unique_ptr<DirectoryList> listing = manager.GetLocalDirectoryListing(ParentOf(folder).c_str(), false);
  // No listing of the parent counts as "does not exist", the same answer as a listing without the
  // folder.
  if (!listing) return false;
  for (const DirectoryEntry* e = listing->First(); e; e = DirectoryList::Next(e))
    if (e->isDirectory && leaf == e->LeafName()) return true;
  return false;
}

bool CreateServiceFolderTree(IKDManager& manager, const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // From the top down: once a folder had to be made, every one below it is missing too.
  bool creating = false;
  size_t end = 0;
  while (end < path.size()) {
    // Searching from end + 1 steps over the slash just handled. "/a/b" yields the prefixes "/a"
    // and "/a/b"; for "/a/" the last prefix is "/a/" itself, which the test for a final slash
    // skips because "/a" was already handled.
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    const std::string prefix = path.substr(0, end);
    if (prefix.back() == '/') continue;
    if (!creating && ServiceFolderExists(manager, prefix)) continue;
    if (!manager.CreateLocalDirectory(prefix.c_str())) return false;
    creating = true;
  }
  return true;
}

bool IsInNetworkDrive(const GlobalConfig* configuration, const std::string& localFolder) {
  if (IsUNCPath(localFolder.c_str())) return true;
  return configuration && configuration->FindBucketByVolumePath(localFolder.c_str());
}

// The tests that need only the text come first, so bad input is refused before any service call or
// question. remotePath is written in the last step alone, so a refusal leaves the caller's string
// as it was.
std::optional<Refusal> CheckSyncFolder(const SyncFolderInput& input, IKDManager& manager, const Confirm& confirm,
                                       std::string& remotePath) {
  const std::string& local = input.localFolder;
  if (input.remoteName.empty()) return Refusal{"Please enter a remote sync name.", "Remote Sync Name Needed"};
  if (local.empty()) return Refusal{"Please enter a local sync folder.", "Local Sync Folder Needed"};
  // The folder is sent to the service as typed: only full paths without "..", "." or
  // empty parts.
  if (!IsSafeTypedPath(local, true))
    return Refusal{Format("The folder \"%s\" is not a full path without empty, \".\" or \"..\" parts.\n\n"
                          "Please choose a different local sync folder.",
                          local),
                   "Local Sync Folder Needed"};

  if (!ServiceFolderExists(manager, local)) {
    // Declining still returns a Refusal, though an empty one: returning nullopt here would tell
    // the caller that the checks had passed.
    if (!confirm(Format("The folder \"%s\" does not exist.\n\nWould you like to create it?", local),
                 "Missing Local Sync Folder"))
      return Refusal{};  // cancelled: nothing to show
    if (!CreateServiceFolderTree(manager, local))
      return Refusal{Format("Could not create \"%s\".\n\nPlease choose a different local sync folder.", local),
                     "Create Local Sync Folder"};
  }

  std::unique_ptr<GlobalConfig> active = manager.GetActiveConfiguration();
  if (IsInNetworkDrive(active.get(), local))
    return Refusal{"Please choose a local folder to synchronize. Network drives are not supported.",
                   "Local Sync Folder Needed"};
  active.reset();

  // Runs one test over the other sync folders and stops at the first refusal; without a list there
  // is nothing to conflict with. The edited configuration is recognised by its address, since its
  // own stored paths would otherwise conflict with the new ones.
  const auto others = [&](auto&& visit) -> std::optional<Refusal> {
    if (!input.items) return std::nullopt;
    for (const BackupDirectoryItem& item : *input.items) {
      if (item.config.get() == input.editing) continue;
      if (std::optional<Refusal> r = visit(*item.config)) return r;
    }
    return std::nullopt;
  };

  std::optional<Refusal> conflict = others([&](const BackupDirectoryConfig& c) -> std::optional<Refusal> {
    const std::string folder(c.directoryName.value.View());
    if (folder == local) return Refusal{Format("You are already syncing \"%s\"", local), "Already syncing"};
    // An empty local folder means the row is not synced on this computer, so it cannot overlap.
    if (!folder.empty() && Nested(folder, local))
      return Refusal{
          Format("This folder on your local system conflicts with \"%s\" which you are already syncing.", folder),
          "Cannot nest sync folders"};
    return std::nullopt;
  });
  if (conflict) return conflict;

  std::string path;
  // A leading slash means a full remote path, taken as typed. A bare "docs" becomes "/sync/docs",
  // while "a/b" is refused because it would nest below the sync folder.
  if (input.remoteName[0] == '/') {
    path = input.remoteName;
  } else if (input.remoteName.find('/') != std::string::npos) {
    return Refusal{"You cannot nest folders inside the sync folder.", "Cannot nest in sync folder"};
  } else {
    path = "/sync/" + input.remoteName;
  }
  if (!IsSafeTypedPath(path, true))
    return Refusal{Format("\"%s\" is not a remote path without empty, \".\" or \"..\" parts.", path),
                   "Remote Sync Folder Needed"};

  // The normalized form serves only comparisons and messages: "/sync/docs/" conflicts with a
  // stored "/sync/docs", yet remotePath receives the text with its trailing slash.
  const std::string normalized = Normalized(path);
  conflict = others([&](const BackupDirectoryConfig& c) -> std::optional<Refusal> {
    if (c.directoryName.value.IsEmpty()) return std::nullopt;  // not synced here: may be taken up
    const std::string other = Normalized(std::string(c.basePath.value.View()));
    if (other == normalized) return Refusal{Format("You are already syncing \"%s\"", normalized), "Already syncing"};
    if (Nested(other, normalized))
      return Refusal{
          Format("This folder on your online disk conflicts with \"%s\" which you are already syncing.", other),
          "Cannot nest sync folders"};
    return std::nullopt;
  });
  if (conflict) return conflict;
  remotePath = path;
  return std::nullopt;
}

// Path is set only on success. The folder choice does not demand a leading slash, unlike the check
// in CheckSyncFolder.
std::optional<Refusal> RemoteSyncResult(bool folderChoice, const std::string& name, const std::string& pathText,
                                        std::string& path) {
  if (folderChoice) {
    if (pathText.empty()) return Refusal{"Please enter a remote sync path.", "Remote Sync Folder Needed"};
    if (!IsSafeTypedPath(pathText, false))
      return Refusal{Format("\"%s\" is not a remote path without empty, \".\" or \"..\" parts.", pathText),
                     "Remote Sync Folder Needed"};
    path = pathText;
    return std::nullopt;
  }
  if (name.empty()) return Refusal{"Please enter a remote sync name.", "Remote Sync Folder Needed"};
  if (name.find('/') != std::string::npos)
    return Refusal{"You cannot nest folders inside the sync folder.", "Cannot Nest in Sync Folder"};
  // Slashes and empty names are already refused, so this catches ".", ".." and an embedded NUL.
  if (!IsSafeTypedPath(name, false))
    return Refusal{Format("\"%s\" is not a valid sync folder name.", name), "Remote Sync Folder Needed"};
  path = "/sync/" + name;
  return std::nullopt;
}

}  // namespace syncfolder
