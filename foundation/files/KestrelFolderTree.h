// Folder trees through the file finder: deleting a tree, whether a folder is empty or has
// subfolders, and whether a folder is reachable. Reentrant; any thread may call these.
#pragma once

// Deletes the folder with its subfolders and plain files; symbolic links and special
// files are neither followed nor removed, so the folder then stays. The result of the
// final folder removal (0 or -1); an empty or null path does nothing and gives 0.
int DeleteDirectoryTree(const char* path);

// True when the folder has no entry (folders, plain files and links count). A folder that
// cannot be listed counts as empty.
bool IsDirectoryEmpty(const char* path);
// True when at least one entry is a folder.
bool HasSubdirectories(const char* path);

// True when the folder answers: its first entry can be opened, or it is empty and
// writable; with walkUp an empty unwritable folder hands the question to its parent, up
// to (not including) the top-level folders. A null folder throws xAssertFailed.
bool IsDirectoryAvailable(const char* backupDir, bool walkUp);
// IsDirectoryAvailable, and once more after 250 ms (on the current clock) when it is not.
bool WaitForDirectoryAvailable(const char* backupDir, bool walkUp);
