// Port layer: small file and folder operations (existence, sizes, times, free space,
// copies, links, folder creation, the case-sensitivity probe). Reentrant; any thread
// may call these. Failures a caller can go on from are answered with false, -1 or "";
// the others throw KDException with the system's error text and number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/base/CStr.h"

// A stdio stream closed when it goes out of scope.
struct StdioFileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<FILE, StdioFileCloser>;

// The system's text for an error number (strerror_r).
CStr SystemErrorText(int error);

// Creates one folder with all permission bits (less the umask). False when it fails or
// the folder already exists; a null path throws xAssertFailed.
bool CreateDirectory(const char* path);

// Called with the path of every folder CreateParentDirectories creates.
using DirectoryCreatedCallback = void (*)(const char* folder, void* userData);

// Creates every missing folder above the last element of the path ('/' or '\\'), the
// highest first; true when the parent folder exists afterwards. Only the folder created
// at the outermost level gets the owner uid:gid (when neither is -1). Something other
// than a folder standing where a folder must be created is left alone and throws
// xFileExists.
bool CreateParentDirectories(const char* path, DirectoryCreatedCallback callback, void* userData, uid_t uid, gid_t gid);
// The folder itself and its missing parents, through CreateParentDirectories.
bool CreateDirectoryTree(const char* path, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1));

// Gives an existing folder (not a link) of the calling user the mode 0700; false when
// the path is no such folder or the mode cannot be set.
bool MakeFolderPrivate(const char* path);

// True when the path's status can be read (following links).
bool FileExists(const char* path);
// True for an empty path and for a path whose status (following links) is a folder.
bool DirectoryExists(const char* path);
// True when the path's status (following links) is a plain file.
bool IsRegularFile(const char* path);

// Size from the path's status, -1 when it cannot be read.
int64_t GetFileSize(const char* path);
// Modification time in seconds since 1970, 0 when the status cannot be read.
int64_t GetFileModificationTime(const char* path);
// Sets access and modification time; true on success.
bool SetFileTimes(const char* path, int64_t time);

// True when the file exists and cannot be opened for appending.
bool IsFileInUse(const char* path);

// Free bytes available to the process on the volume holding the path.
bool GetFreeDiskSpace(const char* path, int64_t& bytes);

// Copies the bytes in 2048-byte pieces to a destination created with the source's mode.
// False when the source cannot be read or the destination cannot be created; a read or
// write failure throws xFileWriteFailed ("Error copying file: '%s' to '%s'").
bool CopyLocalFile(const char* source, const char* destination);

// Renames from to to unless to exists (never replacing it): 0 on success, else the
// errno (EEXIST when to exists). Where the file system cannot rename without replacing,
// a hard link and an unlink do the same.
int RenameNoReplace(const char* from, const char* to);

// Moves a file to to, replacing what is there: a rename, or across file systems a copy
// beside the target that is flushed to disk and renamed over it, and only then the
// source is deleted. 0 on success, else the errno; a failed move leaves the source and
// whatever was at to as they were.
int MoveFileReplacing(const char* from, const char* to);

// "/tmp".
const char* GetTempFolder();

// Owner and group of the nearest existing ancestor of the path (the path is shortened
// in place while looking); -1 and -1 when none is found.
void GetPathOwner(CStr& path, uid_t& uid, gid_t& gid);

// The last component of the path as the file system stores it (exact letter case);
// "" when the path cannot be resolved.
CStr GetNameOnDisk(const char* path);

// Throw xCreateHardlinkFailed / xCreateSymbolicLinkFailed with "%s (%d)".
void CreateHardLink(const char* newPath, const char* existingPath);
void CreateSymbolicLink(const char* linkPath, const char* target);

// Whether the folder's file system distinguishes letter case, probed once per folder
// path with two files whose names differ only in case; false when the probe files cannot
// be created. Answers are kept for the life of the process.
bool IsCaseSensitiveFolder(const char* folder);
// Whether name is one of that probe's files: ".<n>.aBa.$$$cs-test$$$" or
// ".<n>.AbA.$$$cs-test$$$", n decimal.
bool IsCaseProbeName(const char* name);
// Removes folder/name when it is a probe file left behind (by a process ended amid its
// probe): none of this process's probes is under way, and it was written at least
// kStaleCaseProbeSeconds ago (a probe lasts far less). Never follows a link. True when
// it was removed.
inline constexpr int kStaleCaseProbeSeconds = 2;
bool RemoveStaleCaseProbe(const char* folder, const char* name);
// Forgets the kept answers (tests).
void ResetCaseSensitivityCache();
// Keeps the given answer for the folder as if it had been probed, so tests on a
// case-sensitive disk can play a folder of the other kind (tests).
void SetCaseSensitivityAnswer(const char* folder, bool caseSensitive);

// True when the calling thread, with its filesystem ids (KestrelFsIdentity.h), may write
// the path as it stands (following links), and for a folder also search it (so that it
// takes new entries); false when it does not exist.
bool MayWritePath(const char* path);

// Creates ".$$$is-writeable-test$$$.tmp" in the folder and removes it again.
bool IsFolderWritable(const char* folder);

// Zeroes size bytes of the buffer, then reads up to size bytes from the start of the file;
// the count read, 0 when the file cannot be opened. Bad arguments throw xAssertFailed.
int ReadFileHeader(const char* filename, void* header, int size);

// The whole plain file at path (following links) into bytes. 0 when it was read to its
// end; otherwise the error number of the open or read that failed (EISDIR for a folder,
// EINVAL for anything else but a plain file, which is never opened for reading so that a
// pipe cannot block), with bytes empty.
int ReadWholeFileBytes(const char* path, std::string& bytes);

// Size of an open stream; the stream is left positioned at its start.
int64_t GetOpenFileSize(FILE* file);
