#include "disk/format20/NewDiskRoot.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "disk/format20/AdvObjectNames.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "net/http/KestrelHTTP.h"
#include "net/storage/BaseStorageRequest.h"

namespace {

constexpr int kRootBytes = 16;

struct RootSource {
  unsigned char bytes[kRootBytes];
  int at = 0;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<RootSource*>(self);
    const int n = std::min(maximum, kRootBytes - source->at);
    std::memcpy(buffer, source->bytes + source->at, size_t(n));
    source->at += n;
    *count = n;
    return true;
  }
};

struct RootRead {
  std::string bytes;

  static void OnData(const char* data, int length, HTTPDataReceivedContext& context) {
    auto* read = static_cast<RootRead*>(context.userData);
    // A root is 16 bytes: a longer object is another writer's all the same.
    if (read->bytes.size() <= size_t(kRootBytes)) read->bytes.append(data, size_t(length));
  }
  static void OnHeader(int, int64_t, CStr, void*) {}
};

bool NoteAnyObject(FoundObjectType type, const char*, int64_t, int64_t, const char*, void* found) {
  if (type == fotObject) *static_cast<bool*>(found) = true;
  return false;  // one is enough
}

// The store refused the conditional write because the object exists.
bool IsRefusedAsPresent(const KDException& e) {
  const KDException* refused = e.FindCode(xHTTPBadResult);
  return refused && refused->resultCode == 412;
}

[[noreturn]] void ThrowTaken() {
  KD_THROW(xFileExists, "Another online disk of that name is already stored in this storage account");
}

}  // namespace

void ClaimNewDiskRoot(BaseStorageRequest& storage) {
  try {
    bool taken = false;
    storage.GetObjectListCB("", NoteAnyObject, &taken, nullptr, 1, nullptr);
    if (taken) ThrowTaken();

    RootSource source;
    if (RAND_bytes(source.bytes, kRootBytes) != 1) KD_THROW(xRandomKeyGenerationFailed, "Random generator failed");
    std::unique_ptr<KDException> failure;
    try {
      storage.WriteFile(kRootPointerName, kRootBytes, RootSource::Read, &source, false, "If-None-Match: *\r\n",
                        nullptr);
    } catch (KDException& e) {
      // Refused (412: a root is there) or unanswered: the root there may still be this
      // call's own, when the write landed and only its answer was lost.
      failure.reset(e.Clone());
    }
    // Whoever does not find its own bytes in the root has lost the place: to a root that
    // was there (the store refused to replace it) or to a writer of the same moment on a
    // store that ignores the condition. The bytes, not the ETag, tell: not every store's
    // ETag is the content's MD5.
    RootRead stored;
    try {
      storage.ReadFile(kRootPointerName, RootRead::OnData, RootRead::OnHeader, &stored, 0);
    } catch (KDException& e) {
      const KDException* missing = e.FindCode(xHTTPBadResult);
      if (!missing || missing->resultCode != 404) throw;
      stored.bytes.clear();
    }
    if (stored.bytes.size() == size_t(kRootBytes) && std::memcmp(stored.bytes.data(), source.bytes, kRootBytes) == 0)
      return;
    if (failure && !IsRefusedAsPresent(*failure)) throw *failure;
    ThrowTaken();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
