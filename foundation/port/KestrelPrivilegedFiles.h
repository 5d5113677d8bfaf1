// Port layer: file operations for a tool that runs as root on paths a less trusted
// process may have touched. Nothing here follows a symbolic link in the last component
// of a path: a link is reported as a link, never opened, changed or passed through.
// Failures answer the system's error number (0 is success); nothing throws. Any thread
// may call these.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// What lstat says of a path.
struct LinkStatus {
  bool isFolder = false;
  bool isRegular = false;
  bool isLink = false;
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  unsigned mode = 0;  // permission bits, 07777
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The path's own status (a link's, not its target's); ENOENT when nothing is there.
int GetLinkStatus(const char* path, LinkStatus& status);

// Opens a file to read it, failing with ELOOP when the path names a symbolic link; on
// success the descriptor (close-on-exec) is in fd and its status, taken from the open
// file itself, in status.
int OpenForReadingNoFollow(const char* path, int& fd, LinkStatus& status);
void CloseFile(int fd);

// Owner and group of the path itself (lchown); uid_t(-1) or gid_t(-1) keeps one.
int ChangeOwner(const char* path, uid_t uid, gid_t gid);
// Permission bits of the path; a symbolic link fails (EOPNOTSUPP or ELOOP).
int ChangeMode(const char* path, unsigned mode);
// Creates one folder with the mode (less the file-creation mask).
int MakeFolder(const char* path, unsigned mode);
// Removes a file or a link (never a folder).
int RemoveFile(const char* path);

// The system calls behind ChangeOwner, ChangeMode and MakeFolder, each answering 0 or -1
// with errno set as the system's do. Tests replace them to make the n-th call fail; a
// null member puts the system's call back. Set them while no other thread uses them.
struct FileChangeCalls {
  int (*changeOwner)(const char* path, uid_t uid, gid_t gid) = nullptr;
  int (*changeMode)(const char* path, unsigned mode) = nullptr;
  int (*makeFolder)(const char* path, unsigned mode) = nullptr;
};
void SetFileChangeCalls(const FileChangeCalls& calls);

// Makes path a folder that nobody but this process's user can change, for files of its
// own: walked from "/" (a relative path from the working folder) without following any
// link, every folder on the way must belong to root or this process's user (the folder
// itself to this process's user) and be writable by nobody else (a sticky folder, whose
// entries nobody may rename but their owners, may be writable by others; the folder
// itself not even then); missing folders are made 0700 once everything that exists has
// passed. Answers "" when the folder is fit, else what is wrong with it, in words.
std::string PrepareOwnFolder(const char* path);
