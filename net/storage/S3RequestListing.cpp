// S3Request: listings and bucket operations.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"
#include "net/http/KestrelHosts.h"
#include "net/storage/S3Request.h"

namespace {

// Lists the objects, folders and buckets of an S3 account and creates, locates and deletes
// buckets. A listing runs from GetObjectListCB, which asks for one page at a time, through
// ParseListingPage, which checks and sorts the entries, to a callback; GetFolderList is built on
// that loop. ReplyNamespace has to look at a reply's root first, because the child elements are
// then looked up under the namespace it cut off. Malformed replies and HTTP failures end in a
// KDException. Requests to host_ concern the bucket set in the object, while GetBucketList and
// IsBucketUS go to the general endpoint.
constexpr int kListStall = 20;
constexpr int kCreateStall = 180;

// Element names of the S3 API, qualified with the expected namespace.
struct S3Names {
  // ns is put in front of each name exactly as ReplyNamespace cut it from the root element, so an
  // empty ns leaves bare names and a reply without a namespace still matches.
  explicit S3Names(const CStr& ns)
      : listBucketResult(ns + "ListBucketResult"),
        isTruncated(ns + "IsTruncated"),
        contents(ns + "Contents"),
        key(ns + "Key"),
        lastModified(ns + "LastModified"),
        size(ns + "Size"),
        etag(ns + "ETag"),
        commonPrefixes(ns + "CommonPrefixes"),
        prefix(ns + "Prefix") {}

  CStr listBucketResult, isTruncated, contents, key, lastModified, size, etag, commonPrefixes, prefix;
};

bool Is(const KXMLElement* element, const CStr& name) {
  return element && element->name.EqualsNoCase(name.c_str(), name.Length());
}

// Byte order, the order of S3's listings.
bool Before(const S3ListingEntry& a, const S3ListingEntry& b) {
  // Only the length both keys share is compared here; the next line puts the shorter key first on
  // a tie. For "ab" and "abc" two bytes are equal, then 2 < 3 places "ab" before "abc".
  const int c = std::memcmp(a.key.c_str(), b.key.c_str(), std::min(a.key.Length(), b.key.Length()));
  return c < 0 || (c == 0 && a.key.Length() < b.key.Length());
}

// A key or common prefix of a page: refused unless it can be one of the listing asked
// for.
CStr ListedKey(const KXMLString& text, const char* prefix, size_t prefixLength) {
  // An empty key is refused even when no prefix was asked for, since it could not move the marker
  // of GetObjectListCB on.
  if (text.length <= 0) KD_THROW(xBadXML, "Listing entry without a key");
  if (size_t(text.length) > S3Request::kMaxKeyBytes)
    KD_THROW(xBadXML, "Listing entry with a key of %lld bytes", static_cast<long long>(text.length));
  // The length test has to come first, or memcmp could read past a short key. GetObjectListCB
  // relies on this check when it skips keyPrefixLength bytes of each key.
  if (size_t(text.length) < prefixLength || std::memcmp(text.text, prefix, prefixLength) != 0)
    KD_THROW(xBadXML, "Listing entry outside the prefix: %s", TextExcerpt(text.text, size_t(text.length)));
  return CStr(std::string_view(text.text, size_t(text.length)));
}

// A size in bytes: decimal digits only.
int64_t ListedSize(const KXMLString& text) {
  const size_t length = size_t(std::max(text.length, decltype(text.length)(0)));
  // At most 18 digits are taken because 999999999999999999 still fits an int64_t, so strtoll
  // cannot overflow. Signs, blanks and an empty text fail the test as well.
  const bool digits = length > 0 && length <= 18 && std::strspn(text.text, "0123456789") >= length;
  if (!digits) KD_THROW(xBadXML, "Listing entry with the size %s", TextExcerpt(text.text, length));
  return std::strtoll(text.text, nullptr, 10);
}

}  // namespace

// Splits the root's name into a namespace and localName, counting from the end. With the name
// "x:ListBucketResult" (18 bytes) and a local name of 16 bytes, ns becomes "x:". A null root or
// another element gives false.
bool S3Request::ReplyNamespace(const KXMLElement* root, const char* localName, CStr& ns) {
  if (!root) return false;
  const size_t local = std::strlen(localName);
  const size_t length = size_t(std::max(root->name.length, decltype(root->name.length)(0)));
  if (length < local) return false;
  const KXMLString tail(int32_t(local), root->name.text + (length - local));
  if (!tail.EqualsNoCase(localName, local)) return false;
  ns = CStr(std::string_view(root->name.text, length - local));
  const CStr expected = KestrelHosts::Get().s3XmlNamespace;
  // A reply without a namespace is accepted, and so is any namespace when the hosts settings name
  // none; otherwise the two must be equal, case included.
  return ns.IsEmpty() || expected.IsEmpty() || ns == expected;
}

// Turns one reply body into entries sorted by key. A null body is parsed as empty text, and a null
// prefix puts no limit on the keys. now becomes the time of folders, for which S3 sends no date.
S3ListingPage S3Request::ParseListingPage(const char* body, size_t length, const char* prefix, int64_t now) {
  KXMLDocument doc;
  if (!ParseListing(doc, body ? body : "", body ? length : 0))
    KD_THROW(xXMLParseFailed, "XML Parse Error: %s", doc.GetErrorString());
  const KXMLElement* root = doc.Root();
  CStr ns;
  if (!ReplyNamespace(root, "ListBucketResult", ns)) KD_THROW(xBadXML);
  const S3Names names(ns);

  S3ListingPage page;
  const KXMLElement* truncated = root->FindChild(names.isTruncated.c_str());
  // Only the first letter counts, in either case, so "true" and "True" both mean that more pages
  // follow. A missing or empty element marks the last page.
  page.truncated = truncated && !truncated->text.IsEmpty() && std::toupper(uint8_t(truncated->text.text[0])) == 'T';
  const char* required = prefix ? prefix : "";
  const size_t requiredLength = std::strlen(required);
  for (const KXMLElement* child = root->children.First(); child; child = KXMLElement::Children::Next(child)) {
    S3ListingEntry entry;
    if (Is(child, names.contents)) {
      const KXMLElement* key = child->FindChild(names.key.c_str());
      const KXMLElement* modified = child->FindChild(names.lastModified.c_str());
      const KXMLElement* size = child->FindChild(names.size.c_str());
      const KXMLElement* etag = child->FindChild(names.etag.c_str());
      // An object that lacks one of the four elements is left out without an error, whereas a key
      // or size that is present but malformed makes the whole page fail.
      if (!key || !modified || !size || !etag) continue;
      entry.type = fotObject;
      entry.key = ListedKey(key->text, required, requiredLength);
      entry.size = ListedSize(size->text);
      entry.time = ParseISO8601Date(modified->text.text);
      // A quoted MD5 loses its quotes; other forms (multipart uploads) stay as sent.
      const KXMLString& tag = etag->text;
      // A length of 34 is 32 hex digits plus two quotes, so the 32 bytes after the first quote are
      // kept.
      entry.etag = tag.length == 34
                       ? CStr(std::string_view(tag.text + 1, 32))
                       : CStr(std::string_view(tag.text, size_t(std::max(tag.length, decltype(tag.length)(0)))));
    } else if (Is(child, names.commonPrefixes)) {
      const KXMLElement* folder = child->FindChild(names.prefix.c_str());
      if (!folder) continue;
      entry.type = fotFolder;
      entry.key = ListedKey(folder->text, required, requiredLength);
      entry.time = now;
    } else {
      continue;
    }
    page.entries.push_back(std::move(entry));
  }
  // S3 sends the objects first and the common prefixes after them; in key order the last
  // entry reported is where the next page starts, and a listing stopped early misses
  // nothing.
  std::stable_sort(page.entries.begin(), page.entries.end(), Before);
  return page;
}

// Hands every entry under keyPrefix_ plus prefix to callback, with keyPrefix_ cut off the name.
// marker may be null; otherwise the listing starts after the full key it holds, and on return it
// is empty after a page that was not truncated, or else holds the last key handed over. When an
// exception leaves the method, marker keeps its old value.
void S3Request::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker,
                                int maxKeys, const char* delimiter) {
  KD_ASSERT(callback != nullptr);
  CStr markerText = marker ? *marker : CStr();
  int count = 0;
  int64_t bytes = 0;
  bool complete = false;
  const CStr basePath = pathStyle_ ? "/" + EncodeObjectName(bucket_.c_str()) : CStr("/");
  const CStr requiredPrefix = keyPrefix_ + (prefix ? prefix : "");
  const CStr prefixValue = EncodeQueryValue(requiredPrefix.c_str());
  const CStr delimiterValue = delimiter ? EncodeQueryValue(delimiter) : CStr();
  const unsigned keyPrefixLength = keyPrefix_.Length();

  for (;;) {
    CStr path = basePath + "?prefix=" + prefixValue;
    if (!markerText.IsEmpty()) path += "&marker=" + EncodeQueryValue(markerText.c_str());
    if (delimiter) path += "&delimiter=" + delimiterValue;
    KestrelHTTPResult result;
    // The resource is basePath without the query, while the last argument carries the whole path
    // for signers that ask a server. The other requests here pass null for it.
    Run(result, "GET", host_, path, basePath.c_str(), pathStyle_, nullptr, path.c_str(),
        [&](const char* host, const char* headers) {
          http_.Get(result, UseHTTPS(), host, path.c_str(), headers, kListStall);
        });
    if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
    bytes += result.body.Length();
    const S3ListingPage page =
        ParseListingPage(result.body.c_str(), result.body.Length(), requiredPrefix.c_str(), CurrentTime());
    // From here on only page is used, so the body's memory need not be held while the callbacks
    // run.
    result.body.Clear();

    const CStr pageMarker = markerText;
    bool goOn = true;
    for (const S3ListingEntry& entry : page.entries) {
      // The marker moves before the callback is asked, so an entry at which the callback stops
      // counts as delivered and a later call continues after it.
      markerText = entry.key;
      count++;
      try {
        goOn = callback(entry.type, entry.key.c_str() + keyPrefixLength, entry.size, entry.time, entry.etag.c_str(),
                        userData);
      } catch (KDException& e) {
        KD_RETHROW(e);
      }
      if (!goOn) break;
    }

    if (!page.truncated) {
      complete = true;
      break;
    }
    // maxKeys is tested between pages and never cuts one short: with maxKeys 1500 and pages of
    // 1000 entries the callback sees 2000. A value of 0 or less sets no limit.
    if ((maxKeys > 0 && count >= maxKeys) || !goOn) break;
    // A page that does not move the marker on would be asked for again and again.
    if (markerText.Compare(pageMarker.c_str()) <= 0)
      KD_THROW(xBadXML, "Truncated listing page ends at the marker %!", TextExcerpt(markerText.c_str()));
  }

  AddBandwidthUsage(kBandwidthRead, bytes);
  if (marker) *marker = complete ? CStr() : markerText;
}

// Uses the delimiter "/" so that S3 folds everything below the first level into common prefixes,
// then keeps only those. The caller owns the returned list.
KestrelList<KFoundFile, KNullMutex, 0>* S3Request::GetFolderList() {
  FoundFileListPtr list(new FoundFileList);
  try {
    // Every listing is already under the key prefix.
    GetObjectListCB(
        "",
        [](FoundObjectType type, const char* name, int64_t, int64_t time, const char*, void* p) {
          if (type != fotFolder) return true;
          size_t length = std::strlen(name);
          // S3 ends a common prefix with the delimiter, so "photos/" (7 bytes) is added with
          // length 6, as "photos".
          if (length > 0 && name[length - 1] == '/') length--;
          AddFoundFile(*static_cast<FoundFileList*>(p), name, length, 0, time);
          return true;
        },
        list.get(), nullptr, 0, "/");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return list.release();
}

KestrelList<KFoundFile, KNullMutex, 0>* S3Request::GetBucketList() {
  FoundFileListPtr list(new FoundFileList);
  // A list of buckets belongs to the account, so the request goes to the general endpoint and
  // needs no bucket set beforehand.
  const CStr endpoint = KestrelHosts::S3HostAndPort();
  KestrelHTTPResult result;
  try {
    Run(result, "GET", endpoint, CStr("/"), "/", true, nullptr, nullptr,
        [&](const char* host, const char* headers) { http_.Get(result, UseHTTPS(), host, "/", headers, kListStall); });
  } catch (KDException& e) {
    // The gateway's signer answers so for an account without buckets.
    if (e.code == xRequestSignDenied && e.serverCode.Equals("NoBuckets")) return list.release();
    KD_RETHROW(e);
  }
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);

  KXMLDocument doc;
  if (doc.Parse(result.body.c_str(), true) != 1) KD_THROW(xXMLParseFailed, "%s", doc.GetErrorString());
  CStr ns;
  if (!ReplyNamespace(doc.Root(), "ListAllMyBucketsResult", ns)) KD_THROW(xBadXML);
  const KXMLElement* buckets = doc.Root()->FindChild((ns + "Buckets").c_str());
  if (!buckets) KD_THROW(xBadXML);
  const CStr bucketName = ns + "Bucket";
  const CStr nameName = ns + "Name";
  for (const KXMLElement* child = buckets->children.First(); child; child = KXMLElement::Children::Next(child)) {
    if (!Is(child, bucketName)) continue;
    if (const KXMLElement* name = child->FindChild(nameName.c_str()))
      AddFoundFile(*list, name->text.text, size_t(name->text.length), 0, 0);
  }
  return list.release();
}

bool S3Request::IsBucketUS(const char* name) {
  // The query is added after encoding, so that its question mark still separates it from the path.
  const CStr path = EncodeObjectName(("/" + BucketOfName(name)).c_str()) + "?location";
  const CStr endpoint = KestrelHosts::S3HostAndPort();
  KestrelHTTPResult result;
  // The signed resource includes "?location", unlike the query of an object listing: signature
  // version 2 covers sub-resources such as location, but not prefix or marker.
  Run(result, "GET", endpoint, path, path.c_str(), true, nullptr, nullptr, [&](const char* host, const char* headers) {
    http_.Get(result, UseHTTPS(), host, path.c_str(), headers, kListStall);
  });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);

  KXMLDocument doc;
  if (doc.Parse(result.body.c_str(), true) != 1) KD_THROW(xXMLParseFailed, "%s", doc.GetErrorString());
  const KXMLElement* root = doc.Root();
  CStr ns;
  if (!ReplyNamespace(root, "LocationConstraint", ns)) KD_THROW(xBadXML);
  // S3 answers with an empty LocationConstraint for a bucket in its default US region.
  return root->text.IsEmpty() || root->text == "US";
}

// Makes name the current bucket before the request, since host_, bucket_ and pathStyle_ are read
// below; it stays current even if the creation fails. A null location sends an empty body and so
// asks for the default region.
void S3Request::CreateAndSetBucket(const char* name, const char* location) {
  SetBucket(name, location == nullptr);
  const CStr path = pathStyle_ ? "/" + EncodeObjectName(bucket_.c_str()) : CStr("/");
  const CStr body = location ? CStr::Format(
                                   "<CreateBucketConfiguration><LocationConstraint>%!</LocationConstraint>"
                                   "</CreateBucketConfiguration>",
                                   XMLEncode(location))
                             : CStr();
  KestrelHTTPResult result;
  try {
    Run(result, "PUT", host_, path, path.c_str(), pathStyle_, nullptr, nullptr,
        [&](const char* host, const char* headers) {
          http_.Put(result, UseHTTPS(), host, path.c_str(), headers, body, kCreateStall, false);
        });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  if (IsHTTPSuccess(result.status)) return;
  // A bucket that this account already owns counts as created, so the call can be repeated after
  // an attempt whose reply was lost.
  if (ReadErrorReply(result.body.c_str(), result.body.Length()).code == "BucketAlreadyOwnedByYou") return;
  ThrowBadResult(result);
}

void S3Request::DeleteEmptyBucket() {
  // Drops the last character, so that "/name/" addresses the bucket as "/name". A lone "/" is
  // kept, because a request path cannot be empty.
  const CStr path = resourcePrefix_.Length() > 1 ? resourcePrefix_.Left(resourcePrefix_.Length() - 1) : resourcePrefix_;
  KestrelHTTPResult result;
  Run(result, "DELETE", host_, path, path.c_str(), pathStyle_, nullptr, nullptr,
      [&](const char* host, const char* headers) { http_.Delete(result, UseHTTPS(), host, path.c_str(), headers); });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
}
