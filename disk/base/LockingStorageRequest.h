// LockingStorageRequest: a provider's storage request (S3Request, CFRequest) whose writes
// and deletes of one object name are serialised: writes of a name run one after the
// other (names differ: in parallel), and a delete that arrives while the name is being
// written returns at once after deleting, and is repeated by the writer once its upload
// has ended (also when the upload failed: its PUT may have landed all the same). So the
// object is gone whichever finishes last. Every other operation is the provider's.
//
// Threads: as the provider's request; the name locks accept any thread.
#pragma once

#include <cstdint>

#include "disk/base/ObjectNameLocks.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHTTP.h"

template <class Request>
class LockingStorageRequest : public Request {
 public:
  int64_t WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                    const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5 = nullptr) override {
    ObjectNameLocks::Entry* entry = locks_.Lock(name, false);
    int64_t result = 0;
    try {
      result = Request::WriteFile(name, size, source, userData, wantTime, extraHeaders, etag, sourceMD5);
    } catch (KDException& e) {
      HonourPendingDelete(entry, name);
      locks_.Unlock(entry);
      KD_RETHROW(e);
    }
    HonourPendingDelete(entry, name);
    locks_.Unlock(entry);
    return result;
  }

  void DeleteFile(const char* name) override {
    ObjectNameLocks::Entry* entry = locks_.Lock(name, true);
    try {
      Request::DeleteFile(name);
    } catch (KDException& e) {
      locks_.Unlock(entry);
      KD_RETHROW(e);
    }
    locks_.Unlock(entry);
  }

  ObjectNameLocks& NameLocks() { return locks_; }

 private:
  // A delete that came in during the write removes what the write stored. Its caller
  // has been answered already, so a failure here can only be reported.
  void HonourPendingDelete(ObjectNameLocks::Entry* entry, const char* name) {
    if (!locks_.TakePendingDelete(entry)) return;
    try {
      Request::DeleteFile(name);
    } catch (const KDException& e) {
      KD_REPORT(2, kReportError, e, "Failed to delete %s after its upload", name);
    }
  }

  ObjectNameLocks locks_;
};
