// The folders the program uses, answered in one place. Any thread may call these.
//
// Every folder text ends with '/'. When the environment variable KESTRELDISK_ROOT is set
// and not empty, every folder lies under that root ("$KESTRELDISK_ROOT/var/cache/
// kestreldisk/"), so tests never touch the real system folders.
#pragma once

#include "foundation/base/CStr.h"

// Folder of the running executable.
CStr GetApplicationFolder();

// Per-machine preferences: /var/lib/kestreldisk/.
CStr GetPreferencesFolder();

// Per-user preferences: $XDG_CONFIG_HOME/kestreldisk/ or ~/.config/kestreldisk/; empty
// when the user has no home folder.
CStr GetUserPreferencesFolder();

// Per-user caches: $XDG_CACHE_HOME/kestreldisk/ or ~/.cache/kestreldisk/, created when
// missing. Empty when the user has no home folder (logged at level 2 and above).
CStr GetUserCachesFolder();

// Per-machine caches: /var/cache/kestreldisk/, created when missing.
CStr GetLocalCachesFolder();

// The user's Trash (freedesktop): $XDG_DATA_HOME/Trash/ or ~/.local/share/Trash/; not
// created here. Empty when the user has no home folder.
CStr GetUserTrashFolder();

// Where the file manager finds the user's own actions on files ("Share with Kestrel Disk"):
// $XDG_DATA_HOME/nautilus/scripts/ or ~/.local/share/nautilus/scripts/; not created here.
// Empty when the user has no home folder.
CStr GetUserServicesFolder();

// Where systemd finds the units the administrator installs: /etc/systemd/system/.
CStr GetSystemUnitFolder();

// Any other fixed absolute path of the system (a socket in /run ...), placed under the
// test root when there is one; other texts as they are.
CStr PathUnderRoot(const char* absolutePath);

// True when a file of that name exists in the application folder.
bool AppFolderFileExists(const char* name);

// Creates a folder and its missing parents (mode 0777 less the umask), never throwing:
// CreateDirectoryTree, with false where that throws. True when the folder exists
// afterwards. Nothing that stands in the way is removed.
bool CreateFolderTree(const char* folder);
