// libFuzzer target of what the storage requests read from a reply body (docs/fuzzing.md):
// each input is read as an S3 listing page, under two key prefixes, and as a provider's
// error reply, both by the storage request's reader and into an HTTP-error exception.
// Besides crashes, leaks, undefined behaviour and the run's time and memory limits, it
// stops when a page is read with an entry that cannot be one of the listing asked for,
// when its entries are not in key order, when the two error readers disagree, and when
// anything but a KDException leaves the readers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xml/HTTPErrorDetails.h"
#include "net/storage/BaseStorageRequest.h"
#include "net/storage/S3Request.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "s3_replies_fuzz: %s\n", what);
  std::abort();
}

void CheckPage(const std::string& body, const char* prefix) {
  S3ListingPage page;
  try {
    page = S3Request::ParseListingPage(body.data(), body.size(), prefix, 1000);
  } catch (const KDException&) {
    return;
  }
  const size_t prefixLength = std::strlen(prefix);
  const S3ListingEntry* previous = nullptr;
  for (const S3ListingEntry& entry : page.entries) {
    const size_t length = entry.key.Length();
    if (length == 0 || length > S3Request::kMaxKeyBytes) Fail("a key of a length S3 does not store");
    if (length < prefixLength || std::memcmp(entry.key.c_str(), prefix, prefixLength) != 0)
      Fail("a key outside the prefix");
    if (entry.size < 0) Fail("a negative size");
    if (entry.type == fotFolder && (entry.size != 0 || entry.time != 1000 || !entry.etag.IsEmpty()))
      Fail("a folder with a size, a time of its own or an ETag");
    if (previous && std::string_view(entry.key.View()) < std::string_view(previous->key.View()))
      Fail("entries out of key order");
    previous = &entry;
  }
}

void CheckErrorReply(const std::string& body) {
  const StorageErrorReply reply = BaseStorageRequest::ReadErrorReply(body.data(), body.size());
  const KDException e(
      xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "",
      KDHTTPReply{403, CStr("HTTP/1.1 403 Forbidden\r\n"), CStr(std::string_view(body)), ReadHTTPErrorDetails});
  // The exception reads up to a zero byte; the storage reader refuses such a body.
  if (body.find('\0') != std::string::npos) return;
  if (!reply.code.IsEmpty() && reply.code != e.serverCode) Fail("the error readers disagree on the code");
  if (!reply.serverTime.IsEmpty() && reply.serverTime != e.serverTime) Fail("the error readers disagree on the time");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    CheckPage(body, "");
    CheckPage(body, "disk/");
    CheckErrorReply(body);
  } catch (const KDException&) {
    Fail("an exception left a reader that should have kept it");
  }
  return 0;
}
