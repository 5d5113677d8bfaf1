// The texts the backup selection windows show, in one place so that the windows, their
// tests and a screenshot review read the same strings.
#pragma once

namespace selection_texts {
// Constants at namespace scope have internal linkage, so several source files can include this
// header without duplicate definitions.
constexpr char kTitleWizard[] = "Select Local Files and Folders for Backup";
constexpr char kTitleConfigure[] = "Select Folders for Backup";
// In a wxWidgets label the '&' marks the next letter as the access key, here 'l'. Labels shown
// together need different letters, so check the neighbours before changing one.
constexpr char kFolders[] = "Fo&lders";
constexpr char kBackupOptions[] = "Backup Options";
// This label and the next share the key 'y'; showing both at once would make that key ambiguous.
constexpr char kTypesToBackup[] = "File t&ypes to backup";
constexpr char kTypesToExclude[] = "File t&ypes to exclude";
constexpr char kSelectedFiles[] = "&Selected Files";
constexpr char kPlaceholder[] = "/--PLACEHOLDER--/";
constexpr char kRootText[] = "ROOT";

// The compiler joins adjacent literals with nothing between them, so the space at the end of a
// piece is what separates the words across the break.
constexpr char kInfoCommonFolders[] =
    "These folders are the most common folders that contain data to backup.\n"
    "If you have data to backup in other folders on your machine, expand the All Folders list and select those "
    "folders as well.";
constexpr char kInfoAllFolders[] =
    "The All Folders list allows you to browse all of the folders on your local machine. You can backup an entire "
    "folder by clicking the check box, or select the folder for more backup options.";
// Takes one string argument for %s; a reworded text must keep exactly one such placeholder.
constexpr char kConfirmUncheck[] = "Are you sure you no longer want to backup %s?";
constexpr char kConfirmCaption[] = "Confirmation required";

// Option panels.
constexpr char kDoNotBackup[] = "&Do not backup this folder";
constexpr char kBackupColon[] = "&Backup:";
// The position in this array is the choice number used by the selection rules: entries 0, 1, 2 and
// 3 stand for include types 2, 0, 1 and 3. Entry 3 must stay the selected-files choice, since
// kChoiceOnlySelectedFiles is 3. Reordering the texts means changing that constant and both
// mapping tables as well.
constexpr const char* kIncludeChoices[] = {"All the files in this folder", "Only certain types of files",
                                           "All files, except certain types", "Only the files I select in this folder"};
constexpr char kBackupSubfolders[] = "Backup &files in sub-folders";
constexpr char kAdvancedOptionsButton[] = "&Advanced Options...";
constexpr char kChildFolderText[] = "This folder will be backed up based on the settings for the parent folder.";
constexpr char kChildFolderFilesText[] = "You can also exclude individual files by un-checking them in the files list.";
// Two texts for an excluded folder, kept apart because the cause differs: a wildcard rule here, a
// parent folder excluded by hand in the next one.
constexpr char kExcludedByWildcard[] =
    "This folder will not be backed up because it is excluded based on a wildcard rule.";
constexpr char kExcludedByParent[] =
    "This folder will not be backed up because a parent folder has been manually excluded.";
// The doubled backslashes are C++ escapes, so the user reads \\server\share. The two line breaks
// leave a blank line between the paragraphs.
constexpr char kAddShareText[] =
    "Add any network shares you would like to back up. Simply provide the UNC path (\\\\server\\share) along with "
    "your network username and password.\n\nIf the file share does not require a username and password, you can "
    "leave those fields blank.";
// The share labels use the keys 'e', 'U', 'P' and 'N'; the 'e' here leaves 'N' free for the button
// that adds the share.
constexpr char kUncPath[] = "N&etwork UNC Path:";
constexpr char kUsernameOptional[] = "&Username (Optional):";
constexpr char kPasswordOptional[] = "&Password (Optional):";
constexpr char kAddShareButton[] = "Add &Network Share";
constexpr char kShareLogin[] = "Network Share Login";
constexpr char kUsername[] = "&Username:";
constexpr char kPassword[] = "&Password:";
constexpr char kTestLogin[] = "&Test Login";
constexpr char kNetworkError[] = "Network Error";
// Names the path as a possible cause as well as the login, whereas the login test text below
// speaks only of the username and password.
constexpr char kAddShareFailed[] =
    "Kestrel Disk Server Edition cannot access the network share.\n\nThere may be a typo in the UNC path, or the "
    "username and password may be incorrect.";
constexpr char kTestLoginFailed[] =
    "Kestrel Disk Server Edition cannot access the network share. Please check your username and password, then try "
    "again.";

// Advanced options.
constexpr char kAdvancedTitle[] = "Advanced Options";
constexpr char kRemoteBackupPath[] = "Remote Backup Path";
// The advanced options use 't', 'B', 'f', 'w' and 'E' as access keys, so a new label among them
// needs another letter.
constexpr char kRemotePathText[] =
    "Enter &the remote path where Kestrel Disk Server Edition will save this directory's backups.";
constexpr char kBrowse[] = "&Browse...";
constexpr char kBackupUnchanged[] = "Backup &files with unchanged modification dates";
constexpr char kFolderWildcards[] = "Excluded Folder Wildcards";
// The sync and backup wordings share the key 'w', as they are alternatives for the same kind of
// field. "One per line" matches ParseWildcards, which splits at line breaks and not at commas or
// semicolons.
constexpr char kFolderWildcardsSync[] =
    "Enter &wildcard expressions, one per line, of subfolders to exclude from this sync.";
constexpr char kFolderWildcardsBackup[] =
    "Enter &wildcard expressions, one per line, of subfolders to exclude from the backup.";
constexpr char kFileWildcards[] = "Excluded File Wildcards";
constexpr char kFileWildcardsText[] = "&Enter wildcard expressions, one per line, of files to exclude.";
constexpr char kChooseRemoteSyncPath[] = "Choose Remote Sync Path";
constexpr char kChooseRemoteSyncText[] = "Choose a &path in the online disk for files from this sync folder:";
constexpr char kChooseRemoteBackupPath[] = "Choose Remote Backup Path";
constexpr char kChooseRemoteBackupText[] = "Choose a &path in the online disk for files from this backup folder:";

// Folder browser and lister.
constexpr char kBrowserRoot[] = "Kestrel Disk Server Edition";
constexpr char kListingFailed[] = "Error getting remote directory listing";
// Takes one string argument for the part after the colon.
constexpr char kSomeBucketsMissing[] = "Some buckets will not be displayed: %s";
}  // namespace selection_texts
