/*
 * Reads, stores, lists and deletes the objects of one container in a storage account reached over
 * HTTPS. The login call yields a storage URL and token; SetStorageEndpoint turns these into the
 * shared endpoint record, and SetBucket names the container, both before object operations begin.
 * Object reads, writes and deletes copy the endpoint under its lock, build an encoded path and
 * send through Run, which makes new headers for each attempt. A final status outside success
 * raises, except that deletes accept 404. Transfers then check the ETag, while listings are parsed
 * from XML page by page.
 */
#include "net/storage/CFRequest.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/KestrelHosts.h"

namespace {

constexpr const char* kDefaultContentType = "Content-Type: application/octet-stream\r\n";
constexpr const char* kServiceNetPrefix = "snet-";

constexpr int kReadStall = 20;
constexpr int kWriteStall = 180;
constexpr int kListStall = 20;
constexpr int kAuthStall = 20;

// The text after "scheme://" when text begins with http:// or https://.
const char* WithoutScheme(const char* text) {
  // Null gives an empty string. Otherwise the result points into text and is valid only as long as
  // text is.
  if (!text) return "";
  if (strncasecmp(text, "https://", 8) == 0) return text + 8;
  if (strncasecmp(text, "http://", 7) == 0) return text + 7;
  return text;
}

// A header value with the blanks around it dropped; false when the header is missing.
bool TrimmedHeader(const char* headers, const char* name, CStr& out) {
  // A header holding nothing but blanks counts as missing too. The output may have been
  // overwritten even when the answer is false.
  if (!KestrelHTTP::GetHeaderValue(name, headers, out)) return false;
  out.TrimLeft(" \t");
  out.TrimRight(" \t");
  return !out.IsEmpty();
}

// Accepts null, so the result of a failed lookup can be passed straight in.
bool IsElement(const KXMLElement* element, const char* name) { return element && element->name == name; }

// Byte order, the order of the provider's listings.
int CompareBytes(const CStr& a, const CStr& b) {
  // Only the shared length is compared first; on a tie the shorter text comes first, so "ab" sorts
  // before "abc".
  const int c = std::memcmp(a.c_str(), b.c_str(), std::min(a.Length(), b.Length()));
  if (c != 0) return c;
  return a.Length() < b.Length() ? -1 : (a.Length() > b.Length() ? 1 : 0);
}

}  // namespace

// Forwards a read to the caller's callbacks; a resumed read must start where asked.
struct CFRequest::ReadState {
  HTTPDataCallback data = nullptr;
  HTTPHeaderCallback header = nullptr;
  void* userData = nullptr;
  int64_t offset = 0;

  static void OnData(const char* bytes, int length, HTTPDataReceivedContext& context) {
    auto* state = static_cast<ReadState*>(context.userData);
    // Only the copy gets the caller's pointer; the context passed in keeps pointing at this state.
    HTTPDataReceivedContext forwarded = context;
    forwarded.userData = state->userData;
    state->data(bytes, length, forwarded);
  }

  static void OnHeader(int status, int64_t totalLength, CStr headers, void* p) {
    auto* state = static_cast<ReadState*>(p);
    // Bytes that do not start where asked would land at the wrong place.
    if (IsHTTPSuccess(status) && state->offset > 0) {
      // Start stays -1 when the reply has no Content-Range. A server that ignores the range and
      // answers 200 with the whole object therefore fails here as well: offset 100 against start
      // -1 raises before the caller's header callback sees anything.
      int64_t start = -1, last = -1, total = -1;
      ParseContentRange(headers.c_str(), start, last, total);
      if (start != state->offset)
        KD_THROW(xInvalidHTTPRange, "Range reply starts at %lld instead of %lld", start, state->offset);
    }
    // Error replies come through here too, so the caller's callback must look at the status.
    state->header(status, totalLength, headers, state->userData);
  }
};

void CFRequest::SetStorageEndpoint(const char* storageURL, const char* token, bool useServiceNet) {
  // The base version is named explicitly because this class's own SetUseSSL does nothing.
  BaseStorageRequest::SetUseSSL(true);
  const CStr url = CStr::Format("https://%s", WithoutScheme(storageURL));
  Endpoint endpoint;
  bool https = true;
  SplitURL(url.c_str(), endpoint.host, endpoint.storagePath, https);
  if (useServiceNet) endpoint.host = kServiceNetPrefix + endpoint.host;
  if (endpoint.storagePath.IsEmpty()) endpoint.storagePath = "/";
  endpoint.token = token ? token : "";
  // The record is built completely before the lock is taken and then moved in whole, so a reader
  // cannot pair the host of one endpoint with the path of another.
  const std::lock_guard<std::mutex> guard(endpointLock_);
  endpoint_ = std::move(endpoint);
}

// Returns a copy, so a caller holds the lock only briefly and keeps the same host and path through
// all its retries.
CFRequest::Endpoint CFRequest::CurrentEndpoint() const {
  const std::lock_guard<std::mutex> guard(endpointLock_);
  return endpoint_;
}

// Uses the clock offset of the moment, so an attempt made after a skew correction carries the
// corrected date. Extra lines must end with CR LF because the default content type may be appended
// right after them.
CStr CFRequest::MakeAuthHeaders(const char* extraHeaders) {
  const char* extra = extraHeaders ? extraHeaders : "";
  CStr headers = CStr::Format("Date: %!\r\nX-Storage-Token: %!\r\n%s", FormatHTTPDate(CurrentTime() + ClockOffset()),
                              Token(), extra);
  // The match is exact in case: a caller's own type replaces the default only when spelled
  // "Content-Type:".
  if (!std::strstr(extra, "Content-Type:")) headers += kDefaultContentType;
  return headers;
}

CStr CFRequest::ContainerPath(const Endpoint& endpoint) const {
  // The storage path's own trailing '/' is not doubled; the container cannot leave its
  // path segment.
  CStr path = endpoint.storagePath;
  // With "/v1/a/" and container "c" the result is "/v1/a/c". A bare "/" is cut to nothing first
  // and gives "/c".
  if (!path.IsEmpty() && path[path.Length() - 1] == '/') path.Truncate(path.Length() - 1);
  path += '/';
  path += URLEncodePath(container_.c_str(), false);
  return path;
}

CStr CFRequest::ObjectURL(const Endpoint& endpoint, const char* name, bool withHost) const {
  // Requests pass the host separately and use the form without it; the full form is for callers
  // who need a complete URL.
  CStr url = withHost ? CStr::Format("https://%!", endpoint.host) : CStr();
  url += ContainerPath(endpoint);
  url += '/';
  url += URLEncodePath(name);
  return url;
}

CStr CFRequest::GetObjectURL(const char* name, bool withHost) const {
  return ObjectURL(CurrentEndpoint(), name, withHost);
}

void CFRequest::DoRequestWithRetry(const std::function<void()>& request, KestrelHTTPResult& result, uint8_t retries,
                                   const std::function<bool(uint8_t)>& extraRetry) {
  BaseStorageRequest::DoRequestWithRetry(request, result, retries, [&](uint8_t attempt) {
    // A 404 counts as worth repeating, so an operation on a missing object goes through its
    // retries before the caller sees the 404. The caller's own rule is asked only for other
    // statuses.
    return result.status == 404 || (extraRetry && extraRetry(attempt));
  });
}

void CFRequest::Run(KestrelHTTPResult& result, const char* extraHeaders,
                    const std::function<void(const char* headers)>& send) {
  DoRequestWithRetry(
      [&] {
        // Built inside the repeated function, not before it, so that each attempt gets a new date.
        // The pointer given to send is valid only during that call.
        const CStr headers = MakeAuthHeaders(extraHeaders);
        send(headers.c_str());
      },
      result, kRetries);
}

void CFRequest::GetMossoAccountInfo(const char* userName, const char* apiKey, CStr& storageURL, CStr& token) {
  const CStr host = KestrelHosts::Get().cloudFilesAuthHost;
  const CStr headers =
      CStr::Format("X-Auth-User: %s\r\nX-Auth-Key: %s\r\n", userName ? userName : "", apiKey ? apiKey : "");
  KestrelHTTPResult result;
  // Bypasses Run, which would add a storage token that this exchange has yet to obtain.
  DoRequestWithRetry([&] { http_.Get(result, true, host.c_str(), "/auth", headers.c_str(), kAuthStall); }, result,
                     kRetries);
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  // Both values are read into locals first, so the caller's outputs stay untouched if either
  // header is missing.
  CStr newToken, newURL;
  if (!TrimmedHeader(result.headers.c_str(), "X-Storage-Token:", newToken) ||
      !TrimmedHeader(result.headers.c_str(), "X-Storage-Url:", newURL))
    KD_THROW(xParseHeaderFailed, "The authentication reply lacks the storage token or URL");
  token = newToken;
  // Returned without its scheme, a form SetStorageEndpoint accepts.
  storageURL = WithoutScheme(newURL.c_str());
}

int64_t CFRequest::ReadFile(const char* name, HTTPDataCallback data, HTTPHeaderCallback header, void* userData,
                            int64_t offset, MD5Hasher* bodyMD5) {
  KD_ASSERT(data && header && offset >= 0);
  const Endpoint endpoint = CurrentEndpoint();
  const CStr path = ObjectURL(endpoint, name, false);
  ReadState state;
  state.data = data;
  state.header = header;
  state.userData = userData;
  state.offset = offset;
  KestrelHTTPResult result;
  Run(result, nullptr, [&](const char* headers) {
    http_.GetToCallback(result, true, endpoint.host.c_str(), path.c_str(), headers, offset, ReadState::OnData,
                        ReadState::OnHeader, &state, nullptr, nullptr, kReadStall, bodyMD5);
  });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  AddBandwidthUsage(kBandwidthRead, result.bytesDelivered);
  // The ETag covers the whole object, so a read from a later offset, which delivers only the tail,
  // has nothing to compare with it.
  if (offset == 0) {
    unsigned char digest[16];
    // The caller's hasher goes on from what it already holds, so for a read from offset 0 it must
    // start fresh or the check fails.
    if (bodyMD5)
      bodyMD5->Peek(digest);
    else
      std::memcpy(digest, result.receivedMD5, sizeof digest);
    CheckETag(result.headers.c_str(), digest, nullptr);
  }
  return GetLastModifiedHeader(result.headers.c_str());
}

int64_t CFRequest::WriteFile(const char* name, int64_t size, HTTPBodySource source, void* userData, bool wantTime,
                             const char* extraHeaders, CStr* etag, const unsigned char* sourceMD5) {
  // A null source is allowed only for an empty object.
  KD_ASSERT(size >= 0 && (size == 0 || source));
  const Endpoint endpoint = CurrentEndpoint();
  const CStr path = ObjectURL(endpoint, name, false);
  KestrelHTTPResult result;
  Run(result, extraHeaders, [&](const char* headers) {
    http_.PutFromSource(result, true, endpoint.host.c_str(), path.c_str(), headers, size, source, userData, 0,
                        kWriteStall, false, nullptr, nullptr, sourceMD5);
  });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  AddBandwidthUsage(kBandwidthWrite, result.bytesSent);
  // The check comes after the provider has accepted the object, so a mismatch raises but leaves
  // the stored object in place.
  CheckETag(result.headers.c_str(), result.sentMD5, etag);
  return wantTime ? GetLastModifiedHeader(result.headers.c_str()) : 0;
}

void CFRequest::DeleteFile(const char* name) {
  const Endpoint endpoint = CurrentEndpoint();
  const CStr path = ObjectURL(endpoint, name, false);
  KestrelHTTPResult result;
  Run(result, nullptr,
      [&](const char* headers) { http_.Delete(result, true, endpoint.host.c_str(), path.c_str(), headers); });
  // An object that is already gone counts as deleted, which also covers a repeated attempt whose
  // predecessor succeeded but lost its reply.
  if (!IsHTTPSuccess(result.status) && result.status != 404) ThrowBadResult(result);
}

void CFRequest::Head(const CStr& path, KestrelHTTPResult& result) {
  const CStr host = Host();
  // The status is not examined here, so a missing object arrives at the caller as a plain 404 in
  // result.
  Run(result, nullptr, [&](const char* headers) { http_.Head(result, true, host.c_str(), path.c_str(), headers); });
}

void CFRequest::GetListing(const CStr& path, KestrelHTTPResult& result) {
  const CStr host = Host();
  try {
    Run(result, nullptr,
        [&](const char* headers) { http_.Get(result, true, host.c_str(), path.c_str(), headers, kListStall); });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Callers can parse the body without looking at the status themselves.
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
}

void CFRequest::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker,
                                int maxKeys, const char* delimiter) {
  KD_ASSERT(callback != nullptr);
  // A maxKeys inside the bounds becomes the page size, so one full page can satisfy it. A larger
  // one is cut to the upper bound and takes several pages.
  const int pageSize = std::clamp(maxKeys, kMinPageSize, kMaxPageSize);
  const CStr basePath = ContainerPath(CurrentEndpoint());
  const CStr prefixValue = URLEncodeQuery(prefix);
  const bool folders = delimiter && *delimiter;
  CStr markerText = marker ? *marker : CStr();
  int delivered = 0;
  int64_t bytes = 0;
  bool goOn = true;
  bool complete = false;
  CStr reported = markerText;  // the last entry handed to the callback (where a further call goes on)

  for (;;) {
    CStr path = CStr::Format("%!?format=xml&limit=%d&marker=%!&prefix=%!", basePath, pageSize,
                             URLEncodeQuery(markerText.c_str()), prefixValue);
    if (folders) path += "&delimiter=" + URLEncodeQuery(delimiter);
    KestrelHTTPResult result;
    GetListing(path, result);
    bytes += result.body.Length();

    KXMLDocument doc;
    if (!ParseListing(doc, result.body.c_str(), result.body.Length()))
      KD_THROW(xXMLParseFailed, "XML Parse Error: %s", doc.GetErrorString());
    const KXMLElement* root = doc.Root();
    if (!root) KD_THROW(xBadXML);
    // Releases the page's text before the callbacks run; from here on only the parsed document is
    // read.
    result.body.Clear();

    const CStr pageMarker = markerText;
    int onPage = 0;
    for (const KXMLElement* child = root->children.First(); child; child = KXMLElement::Children::Next(child)) {
      const bool object = IsElement(child, "object");
      if (!object && !(folders && IsElement(child, "subdir"))) continue;
      // Unusable entries count as well. If 3 of 100 entries on a page of 100 are incomplete, 97
      // are delivered, but the page is still full and the next one is requested.
      onPage++;  // whether the page was full decides on the next one, also after a stop
      if (!goOn) continue;
      const KXMLElement* name = child->FindChild("name");
      if (!name || name->text.IsEmpty()) continue;
      // Every named entry moves the walk on, also one left out below, so a page of
      // unusable entries is not asked for again.
      markerText = CStr(std::string_view(name->text.text, size_t(name->text.length)));
      // These values describe a folder, which has no size, date or hash of its own: it reports
      // size 0, the current local time and an empty ETag.
      FoundObjectType type = fotFolder;
      int64_t size = 0;
      int64_t time = CurrentTime();
      const char* hash = "";
      if (object) {
        const KXMLElement* modified = child->FindChild("last_modified");
        const KXMLElement* sizeElement = child->FindChild("bytes");
        const KXMLElement* hashElement = child->FindChild("hash");
        if (!modified || !sizeElement || !hashElement) continue;
        type = fotObject;
        size = std::strtoll(sizeElement->text.text, nullptr, 10);
        time = ParseISO8601Date(modified->text.text);
        hash = hashElement->text.text;
      }
      // Set before the callback runs, so an entry at which the callback stops counts as reported
      // and a later call starts after it.
      reported = markerText;
      delivered++;
      try {
        goOn = callback(type, markerText.c_str(), size, time, hash, userData);
      } catch (KDException& e) {
        KD_RETHROW(e);
      }
    }

    // A short page is the last one, even if the callback stopped within it. When 200 entries fill
    // two pages of 100 exactly, a third request returns none and ends the walk.
    if (onPage < pageSize) {
      complete = true;
      break;
    }
    // Tested only after a full page, so the marker handed back tells the caller that more entries
    // may follow.
    if (!goOn || (maxKeys > 0 && delivered >= maxKeys)) break;
    // A full page that does not move the marker on would be asked for again and again.
    if (CompareBytes(markerText, pageMarker) <= 0)
      KD_THROW(xBadXML, "Listing page does not move past the marker %!",
               TextExcerpt(pageMarker.c_str(), pageMarker.Length()));
  }

  // Counts the bodies of all pages at once; a listing that ends in an exception does not get here.
  AddBandwidthUsage(kBandwidthRead, bytes);
  if (marker) *marker = complete ? CStr() : reported;
}

KestrelList<KFoundFile, KNullMutex, 0>* CFRequest::GetBucketList() {
  CStr path = StoragePath();
  path += "?format=xml";
  KestrelHTTPResult result;
  GetListing(path, result);

  KXMLDocument doc;
  doc.SetRefuseDoctype(true);
  if (doc.Parse(result.body.c_str(), true) != 1) KD_THROW(xXMLParseFailed, "%s", doc.GetErrorString());
  const KXMLElement* root = doc.Root();
  if (!root) KD_THROW(xBadXML);
  // The owning pointer frees the list and its records if anything below raises.
  FoundFileListPtr list(new FoundFileList);
  for (const KXMLElement* child = root->children.First(); child; child = KXMLElement::Children::Next(child)) {
    if (!IsElement(child, "container")) continue;
    const KXMLElement* name = child->FindChild("name");
    const KXMLElement* size = child->FindChild("bytes");
    // The count must be present for an entry to be accepted, although its value is not used.
    if (!name || !size || !child->FindChild("count")) continue;
    AddFoundFile(*list, name->text.text, size_t(name->text.length), std::strtoll(size->text.text, nullptr, 10), 0);
  }
  // Ownership passes to the caller, who must delete the records along with the list.
  return list.release();
}

// The bucket name plays no part in the answer.
bool CFRequest::IsBucketUS(const char*) { return true; }

// The container is part of the path in either style, so the flag is ignored. The endpoint lock
// does not cover this field, so set it before operations start.
void CFRequest::SetBucket(const char* name, bool) { container_ = name ? name : ""; }

void CFRequest::CreateAndSetBucket(const char* name, const char*) {
  // Must come before the path is built, since ContainerPath reads the container set here. The
  // choice remains even if the creation below fails. The location is ignored.
  SetBucket(name, true);
  const Endpoint endpoint = CurrentEndpoint();
  const CStr path = ContainerPath(endpoint);
  KestrelHTTPResult result;
  Run(result, nullptr, [&](const char* headers) {
    // The container is created by a PUT with an empty body, hence size 0 and no source.
    http_.PutFromSource(result, true, endpoint.host.c_str(), path.c_str(), headers, 0, nullptr, nullptr, 0, kWriteStall,
                        false, nullptr, nullptr);
  });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
}

void CFRequest::DeleteEmptyBucket() {
  const Endpoint endpoint = CurrentEndpoint();
  const CStr path = ContainerPath(endpoint);
  KestrelHTTPResult result;
  Run(result, nullptr,
      [&](const char* headers) { http_.Delete(result, true, endpoint.host.c_str(), path.c_str(), headers); });
  // A container that no longer exists counts as deleted; other failures raise. The request stays
  // set to its name.
  if (!IsHTTPSuccess(result.status) && result.status != 404) ThrowBadResult(result);
}

// The setting is ignored because the requests here are sent over HTTPS regardless.
void CFRequest::SetUseSSL(bool) {}
