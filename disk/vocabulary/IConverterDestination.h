// IConverterDestination: the disk a format conversion recreates an old disk's tree in
// (the format 2.0 disk): its directories with their attributes, and each file taken over
// by a server-side copy of the old disk's object. Called on the converter's thread.
#pragma once

#include "foundation/base/CStr.h"

class BaseStorageRequest;
struct DirectoryEntry;

class IConverterDestination {
 public:
  virtual ~IConverterDestination() = default;
  // An existing directory is left as it is.
  virtual void CreateDirectory(const char* path, int64_t logID) = 0;
  virtual void SetAttributes(const char* path, const CStr& attributes, int64_t logID) = 0;
  // The old disk's object sourceObjectName (in sourceStorage) as the file source.path,
  // with source's attributes; a path that exists already is skipped, so a conversion
  // that stopped can run again. sourcePath is the file's path in the old disk, the salt
  // of an encrypted object stored without one (its path then was its salt), so that the
  // copy still decrypts under its new name; null: source.path.
  virtual void ImportFile(const DirectoryEntry& source, const char* sourceObjectName, BaseStorageRequest* sourceStorage,
                          const char* sourcePath) = 0;
};
