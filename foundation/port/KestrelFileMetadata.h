// Port layer: a file's metadata beyond its status: extended attributes, the access-control
// list as text, birth time, file flags and the Finder-information stand-ins. None of these
// follows a symbolic link at the end of the path. Reentrant; any thread may call these.
// Functions answering false or -1 leave errno set by the failing call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"

// The extended-attribute name list as the system gives it (names ending in a zero byte).
bool ListXattr(const char* path, std::string& names);
// One attribute's value; false when it cannot be read (ENODATA when missing).
bool GetXattr(const char* path, const char* name, std::string& value);
bool SetXattr(const char* path, const char* name, const void* value, size_t size);
// The same on an open file.
bool SetXattrOfOpenFile(int fd, const char* name, const void* value, size_t size);
bool ListXattrOfOpenFile(int fd, std::string& names);
bool GetXattrOfOpenFile(int fd, const char* name, std::string& value);

// Names of the attributes that travel in backup streams on this platform (the "user."
// namespace; the others belong to the system: ACLs, security labels, capabilities).
bool IsPortableXattrName(const char* name);
// Attributes that carry the access-control list, which travels as its own record.
bool IsAclXattrName(const char* name);

// True when the path has an access-control list beyond its permission bits. Links have
// none.
bool HasExtendedAcl(const char* path);
// The access-control list in the system's text form, one entry a line; a folder's
// default (inherited) entries follow with the prefix "default:". False when it cannot be
// read.
bool GetAclText(const char* path, CStr& text);
// Sets the list from that text form (the path's permission bits follow its entries).
// False, with errno set, when the text does not parse or the list cannot be set.
bool SetAclText(const char* path, const char* text);
// The same on an open plain file or folder; a file has no default entries, so a text
// holding some sets the others and answers false (ENOTDIR).
bool SetAclTextOfOpenFile(int fd, const char* text);
// HasExtendedAcl and GetAclText of an open plain file (its access entries; a plain file
// has no default ones).
bool HasExtendedAclOfOpenFile(int fd);
bool GetAclTextOfOpenFile(int fd, CStr& text);

// The same for any entry held by a descriptor, also one opened only to point at it
// (O_PATH): read through the descriptor's own entry in /proc, so what is read is the entry
// the descriptor holds whatever its name stands for meanwhile. A folder's text includes
// its default entries, and a folder that has only those has an extended list.
bool ListXattrOfEntry(int fd, std::string& names);
bool GetXattrOfEntry(int fd, const char* name, std::string& value);
bool HasExtendedAclOfEntry(int fd);
bool GetAclTextOfEntry(int fd, CStr& text);

// Birth time in seconds since 1970, when the file system records one; otherwise the
// modification time; 0 when the status cannot be read. Birth times cannot be set.
int64_t GetBirthTime(const char* path);
// The status of an open file with its birth time (as GetBirthTime answers it) in one
// call; false when it cannot be read.
bool GetOpenFileStatus(int fd, struct stat& st, int64_t& birthTime);

// BSD file flags, as far as this platform has them: no-dump, immutable and append-only,
// read from and written to the inode flags of plain files and folders. 0 for other kinds.
constexpr uint32_t kBSDFlagNoDump = 0x00000001;      // UF_NODUMP
constexpr uint32_t kBSDFlagImmutable = 0x00020000;   // SF_IMMUTABLE
constexpr uint32_t kBSDFlagAppendOnly = 0x00040000;  // SF_APPEND
uint32_t GetFileFlags(const char* path);
// Sets the flags this platform has and keeps the inode's other flags; true when nothing
// had to change or the change was made.
bool SetFileFlags(const char* path, uint32_t flags);
// The same on an open plain file or folder.
bool SetFileFlagsOfOpenFile(int fd, uint32_t flags);
// GetFileFlags of an open plain file or folder.
uint32_t GetFileFlagsOfOpenFile(int fd);

// Finder information and resource forks, kept as extended attributes of their own on this
// platform.
extern const char* const kFinderInfoXattr;    // "user.com.apple.FinderInfo", 32 bytes
extern const char* const kResourceForkXattr;  // "user.com.apple.ResourceFork"

// False when the path cannot be read, when it has no resource fork and its Finder
// information (both 16-byte halves) is all zero; true otherwise.
bool HasResourceForkOrFinderInfo(const char* path);
// The Finder information (following links); -1 when it cannot be read (a missing one is
// not logged, other failures are at level 3 and above).
int GetFinderInfo(const char* path, std::vector<unsigned char>& info);
// Writes the Finder information when not empty; a failure is printed and logged.
void SetFinderInfo(const char* path, const std::vector<unsigned char>& info);
