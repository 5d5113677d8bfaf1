// IDirectoryProvider: what the caches ask of the disk's format code, the only way they
// reach storage: a directory's listing, the current version tag (ETag) of a directory's
// or file's object, and a touch that gives a directory's object a new version so other
// computers see that it changed. Called from the caches' callers' threads and from the
// directory cache's own thread, so an implementation must allow calls from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/CStr.h"

class DirectoryList;

class IDirectoryProvider {
 public:
  virtual ~IDirectoryProvider() = default;

  // The directory's listing as storage has it now; null when the directory does not
  // exist. etag comes in as the version the caller knows (empty: none) and goes out as
  // the version of what was read. mustFlush is set when reading had to change the
  // directory's stored state (its object rewritten or its listing repaired), so the
  // new state must be published.
  virtual std::unique_ptr<DirectoryList> FetchDirectoryListing(const char* path, CStr& etag, bool& mustFlush) = 0;

  // Whether the object's current version differs from etag; when it does, etag receives
  // the current one (empty when the object is missing). directory: the path is a
  // directory, whose object's version is read from storage (the directory cache);
  // otherwise a file (the file cache). modifiedTime, when given, receives the object's
  // modification time.
  virtual bool FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) = 0;

  // Rewrites the directory's object with new content; etag receives its new version.
  virtual void TouchDirectory(const char* path, CStr& etag) = 0;
};
