// IConverterSource and IConverterDestination: the two sides of a format conversion
// (KestrelDiskConverter). The source is a 1.0 disk (KestrelDiskLegacy), whose tree is
// listed and whose objects are read where they lie; the destination is a format 2.0
// disk, which creates the directories and takes the files over by server-side copies.
//
// Threads: the converter calls both from its one thread; CancelOperation may come from
// another.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"

class BaseStorageRequest;
class DirectoryList;
struct DirectoryEntry;

class IConverterSource {
 public:
  virtual ~IConverterSource() = default;

  // The directory's entries (an empty list when it does not exist).
  virtual std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path) = 0;
  // The object that holds the path as kind (0 a directory, 1 a file).
  virtual CStr GetObjectNameForPath(const char* path, int kind) = 0;
  // The request through which the source's objects are read (the source's own).
  virtual BaseStorageRequest* GetStorageRequest() = 0;
  // The source's check, repairing what it can (missing directories included, so every
  // file is reachable by a listing).
  virtual void RunConsistencyCheck(int& issues, int& fixed, int& files, int& directories) = 0;
  // Cancels the source's running operation with that id, or every one for -1.
  virtual void CancelOperation(int operationID) = 0;
};

class IConverterDestination {
 public:
  virtual ~IConverterDestination() = default;

  // As KestrelDiskAPI's: an existing directory is no error.
  virtual void CreateDirectory(const char* path, int logID) = 0;
  virtual void SetAttributes(const char* path, const CStr& attributes, int logID) = 0;
  // Takes a file over: entry gives the new path, the attributes and the size;
  // sourceObjectName is read through sourceStorage. sourcePath is the file's path in the
  // source disk, the salt of an encrypted object stored without one (its path then was
  // its salt), so that the copy still decrypts under its new name. A path that exists
  // already is skipped, so a conversion can run again.
  virtual void ImportFile(const DirectoryEntry& entry, const char* sourceObjectName, BaseStorageRequest* sourceStorage,
                          const char* sourcePath) = 0;
};
