// The birth of a format 2.0 disk in its storage: the root object "0.dir" written when the
// disk is created, so the disk is listed (a folder of its account's bucket) by every
// computer of the account at once, and a second disk of the same name is refused instead
// of sharing the first one's objects. Any thread; the storage request is the caller's.
#pragma once

class BaseStorageRequest;

// Claims the place that storage (set to the new disk's bucket or folder) names for a new
// disk: that place must hold no object at all, and its root object is written with 16
// random bytes under "If-None-Match: *" (a store that honours it refuses to replace one
// written meanwhile) and read back, so a root another writer put there in the same
// moment is noticed. "xFileExists" when the place holds another disk's objects or root;
// storage failures pass on.
void ClaimNewDiskRoot(BaseStorageRequest& storage);
