// The storage back ends of the conformance suite: each says how to reach its peer and how
// to make requests on it, so one set of tests runs unchanged against every back end (S3
// on s3rver, Cloud Files on its stand-in; later back ends add themselves to
// StorageBackends()). Used from the test thread; the requests made may be shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/storage/BaseStorageRequest.h"

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  // A test-name-safe name ("S3", "CloudFiles").
  virtual std::string Name() const = 0;
  // Points the process's host settings at the back end's peer (before every test).
  virtual void PointHosts() = 0;
  // Creates a new bucket whose name is unique in the program; answers the name.
  virtual std::string NewBucket() = 0;
  // A request on bucket with working credentials and without retry pauses.
  virtual std::unique_ptr<BaseStorageRequest> NewRequest(const std::string& bucket) = 0;
  // A request on bucket whose credentials the peer refuses, and the status it answers.
  virtual std::unique_ptr<BaseStorageRequest> RefusedRequest(const std::string& bucket) = 0;
  virtual int RefusedStatus() const = 0;
  // Has the server copy from to to (same bucket) when the back end copies server-side;
  // false when it does not (the copy then goes through the storage gateway).
  virtual bool CopyServerSide(BaseStorageRequest&, const std::string& /*from*/, const std::string& /*to*/) {
    return false;
  }
};

// Every back end, each created once for the program.
std::vector<StorageBackend*> StorageBackends();
