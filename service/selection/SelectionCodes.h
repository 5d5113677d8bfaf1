// The vocabulary that the backup-selection model, its views on both sides of the link
// and the backup-job oracle share: node kinds, folder types, the check states of folders,
// files and file types, and the option views. The numbers cross the link as they stand.
#pragma once

// The `type` of a tree node.
enum SelectionNodeKind : int {
  kNodeHiddenRoot = 0,     // the root of a local view, never sent to a view
  kNodeOwnUserRoot = 1,    // reserved, never created
  kNodeOtherUsers = 2,     // "Other Users"
  kNodeReserved = 3,       // reserved, never created
  kNodeAllFolders = 4,     // "All Folders"
  kNodeAccount = 5,        // one account under "Other Users"; data: the account name
  kNodeNetworkShares = 6,  // reserved, never created
  kNodeFolder = 7,         // a folder; path: its absolute local path
};

// The `folderType` of a node; for information only.
enum SelectionFolderType : int {
  kFolderAny = 0,
  kFolderMovies = 3,
  kFolderPictures = 4,
  kFolderDocuments = 6,
  kFolderPreferences = 7,
  kFolderDesktop = 8,
  kFolderMusic = 9,
};

// The check state of a folder node, as the oracle computes it; other nodes carry 0.
enum FolderCheckState : int {
  kFolderNone = 0,                // not a folder node
  kFolderNotBackedUp = 1,         // nothing at or below it is backed up
  kFolderHoldsBackup = 2,         // not backed up itself; a backup folder lies below it
  kFolderBackupAll = 3,           // a backup folder with all files and subfolders, no exclusion
  kFolderBackupRestricted = 4,    // a backup folder with any restriction
  kFolderCoveredAll = 5,          // backed up whole through an ancestor backup folder
  kFolderCoveredRestricted = 6,   // backed up through an ancestor, with restrictions
  kFolderExcludedByList = 7,      // in the covering folder's excludeDirectories
  kFolderExcludedByWildcard = 8,  // matched by a folder wildcard, its own or an ancestor's
  kFolderExcludedByAncestor = 9,  // an ancestor folder is excluded
};

// The check state of a file. 1 to 5 are the backup search's exclusion reasons
// (BackupExclusionReason), 6 is the selection's own.
enum FileCheckState : int {
  kFileBackedUp = 0,
  kFileFolderNotBackedUp = 1,  // no backup folder, or include type 4
  kFileNotListed = 2,          // include type listOfFiles and the name is not listed
  kFileExcludedByName = 3,
  kFileExcludedByWildcard = 4,
  kFileExcludedByType = 5,
  kFileFolderExcluded = 6,  // the folder itself is excluded
};

// The state of a file type in a folder's type list.
enum FileTypeState : int {
  kTypeChecked = 0,         // its name is in the folder's list
  kTypeUnchecked = 1,       // the default
  kTypeCheckedByGroup = 2,  // its group is in the list; it cannot be unchecked alone
};

// What the options area of a selection view shows (`SetBackupView`).
enum SelectionOptionView : int {
  kViewOwnUser = 0,
  kViewFolderOptions = 1,  // include type and subfolders of a folder
  kViewUsers = 2,          // "Other Users" or one account
  kViewAllFolders = 3,
  kViewNetworkShares = 4,
  kViewInsideBackup = 5,   // a folder inside a backed-up folder: the exclude switch
  kViewCannotInclude = 6,  // a folder that cannot be included, with its reason (8 or 9)
};

// A type name is ".jpg" (lower case, with the dot), "GROUP-" followed by the group
// number 1 to 13, or "" for files without an extension.
inline constexpr char kFileTypeGroupPrefix[] = "GROUP-";
