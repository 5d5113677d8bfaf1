// IConverterSource: the old side of a format conversion (KestrelDiskConverter), a 1.0
// disk (KestrelDiskLegacy) whose tree is listed and whose objects are read where they
// lie; the new side is an IConverterDestination (disk/vocabulary/IConverterDestination.h).
//
// Threads: the converter calls it from its one thread; CancelOperation may come from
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
