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
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/HTTPErrorDetails.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"
#include "net/KestrelHosts.h"
#include "net/S3Request.h"

namespace {

using FoundFileList = KestrelList<KFoundFile, KNullMutex, 0>;

constexpr int kListStall = 20;
constexpr int kCreateStall = 180;
// DeleteBucket tries each object this often, pausing 1 s, 2 s ... between attempts.
constexpr int kDeleteAttempts = 11;

// Deletes a list with its records.
struct FoundFileListDeleter {
  void operator()(FoundFileList* list) const {
    list->RemoveAll(true);
    delete list;
  }
};
using FoundFileListPtr = std::unique_ptr<FoundFileList, FoundFileListDeleter>;

// A record with a name (cut to the longest a record holds), size and time.
void AddFoundFile(FoundFileList& list, const char* name, size_t length, int64_t size, int64_t time) {
  auto* found = new KFoundFile();
  std::memcpy(found->fileName, name, std::min<size_t>(length, KFoundFile::kMaxNameLength));
  found->fileSize = size;
  found->modifiedTime = time;
  list.AddTail(found);
}

// Element names of the S3 API, qualified with the expected namespace.
struct S3Names {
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

// S3 keys may hold CR, which the XML parser would read as LF: a CR in the character
// data inside the root element becomes a character reference. CRs in markup and around
// the root element are left to the parser, which takes them as white space.
CStr EscapeCarriageReturns(const CStr& body) {
  if (body.Find('\r') == CStr::npos) return body;
  const std::string_view text = body.View();
  size_t rootStart = std::string_view::npos;
  for (size_t i = 0; i + 1 < text.size(); i++) {
    if (text[i] == '<' && text[i + 1] != '?' && text[i + 1] != '!') {
      rootStart = i;
      break;
    }
  }
  const size_t rootEnd = text.rfind("</");
  if (rootStart == std::string_view::npos || rootEnd == std::string_view::npos || rootEnd < rootStart) return body;
  std::string out;
  out.reserve(text.size() + 64);
  bool inMarkup = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '<') inMarkup = true;
    if (c == '\r' && !inMarkup && i > rootStart && i < rootEnd) {
      out += "&#x0d;";
    } else {
      out += c;
    }
    if (c == '>') inMarkup = false;
  }
  return CStr(std::string_view(out));
}

// One entry of a listing page.
struct PageEntry {
  FoundObjectType type = fotObject;
  const KXMLString* name = nullptr;  // the key, or the common prefix
  int64_t size = 0;
  int64_t time = 0;
  CStr etag;
};

// Byte order, the order of S3's listings.
bool Before(const KXMLString& a, const KXMLString& b) {
  const int c = std::memcmp(a.text, b.text, size_t(std::min(a.length, b.length)));
  return c < 0 || (c == 0 && a.length < b.length);
}

// The usable entries of a page in key order. S3 sends the objects first and the common
// prefixes after them; in key order the last entry reported is where the next page
// starts, and a listing stopped early misses nothing.
std::vector<PageEntry> PageEntries(const KXMLElement& root, const S3Names& names, int64_t now) {
  std::vector<PageEntry> entries;
  for (const KXMLElement* child = root.children.First(); child; child = KXMLElement::Children::Next(child)) {
    if (Is(child, names.contents)) {
      const KXMLElement* key = child->FindChild(names.key.c_str());
      const KXMLElement* modified = child->FindChild(names.lastModified.c_str());
      const KXMLElement* size = child->FindChild(names.size.c_str());
      const KXMLElement* etag = child->FindChild(names.etag.c_str());
      if (!key || !modified || !size || !etag) continue;
      PageEntry entry;
      entry.type = fotObject;
      entry.name = &key->text;
      entry.size = std::strtoll(size->text.text, nullptr, 10);
      entry.time = ParseISO8601Date(modified->text.text);
      // A quoted MD5 loses its quotes; other forms (multipart uploads) stay as sent.
      entry.etag = etag->text.length == 34 ? CStr(std::string_view(etag->text.text + 1, 32)) : CStr(etag->text.text);
      entries.push_back(std::move(entry));
    } else if (Is(child, names.commonPrefixes)) {
      const KXMLElement* prefix = child->FindChild(names.prefix.c_str());
      if (!prefix) continue;
      PageEntry entry;
      entry.type = fotFolder;
      entry.name = &prefix->text;
      entry.time = now;
      entries.push_back(std::move(entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PageEntry& a, const PageEntry& b) { return Before(*a.name, *b.name); });
  return entries;
}

// The bucket of a name: up to its first '/' after the first character.
CStr BucketOfName(const char* name) {
  const char* text = name ? name : "";
  const char* slash = *text ? std::strchr(text + 1, '/') : nullptr;
  return slash ? CStr(std::string_view(text, size_t(slash - text))) : CStr(text);
}

}  // namespace

void S3Request::GetObjectListCB(const char* prefix, ObjectListCallback callback, void* userData, CStr* marker,
                                int maxKeys, const char* delimiter) {
  KD_ASSERT(callback != nullptr);
  CStr markerText = marker ? *marker : CStr();
  int count = 0;
  int64_t bytes = 0;
  bool complete = false;
  const CStr basePath = pathStyle_ ? "/" + EncodeObjectName(bucket_.c_str()) : CStr("/");
  const CStr prefixValue = EncodeQueryValue((keyPrefix_ + (prefix ? prefix : "")).c_str());
  const CStr delimiterValue = delimiter ? EncodeQueryValue(delimiter) : CStr();
  const S3Names names(KestrelHosts::Get().s3XmlNamespace);
  const unsigned keyPrefixLength = keyPrefix_.Length();
  const bool https = UseHTTPS();

  for (;;) {
    CStr path = basePath + "?prefix=" + prefixValue;
    if (!markerText.IsEmpty()) path += "&marker=" + EncodeQueryValue(markerText.c_str());
    if (delimiter) path += "&delimiter=" + delimiterValue;
    KestrelHTTPResult result;
    Run(result, "GET", basePath.c_str(), pathStyle_, nullptr, path.c_str(),
        [&](const char* headers) { http_.Get(result, https, host_.c_str(), path.c_str(), headers, kListStall); });
    if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
    bytes += result.body.Length();

    KXMLDocument doc;
    if (doc.Parse(EscapeCarriageReturns(result.body).c_str(), true) != 1)
      KD_THROW(xXMLParseFailed, "XML Parse Error: %s", doc.GetErrorString());
    const KXMLElement* root = doc.Root();
    if (!Is(root, names.listBucketResult)) KD_THROW(xBadXML);
    const KXMLElement* truncatedElement = root->FindChild(names.isTruncated.c_str());
    const bool truncated = truncatedElement && !truncatedElement->text.IsEmpty() &&
                           std::toupper(uint8_t(truncatedElement->text.text[0])) == 'T';

    const CStr pageMarker = markerText;
    bool goOn = true;
    for (const PageEntry& entry : PageEntries(*root, names, CurrentTime())) {
      const unsigned cut = std::min<unsigned>(keyPrefixLength, unsigned(entry.name->length));
      markerText = CStr(std::string_view(entry.name->text, size_t(entry.name->length)));
      count++;
      try {
        goOn = callback(entry.type, entry.name->text + cut, entry.size, entry.time, entry.etag.c_str(), userData);
      } catch (KDException& e) {
        KD_RETHROW(e);
      }
      if (!goOn) break;
    }

    if (!truncated) {
      complete = true;
      break;
    }
    if ((maxKeys > 0 && count >= maxKeys) || !goOn) break;
    // A page that does not move the marker on would be asked for again and again.
    if (markerText.Compare(pageMarker.c_str()) <= 0)
      KD_THROW(xBadXML, "Truncated listing page ends at the marker %!", markerText);
  }

  AddBandwidthUsage(kBandwidthRead, bytes);
  if (marker) *marker = complete ? CStr() : markerText;
}

KestrelList<KFoundFile, KNullMutex, 0>* S3Request::GetObjectList(const char* prefix, CStr* marker, int maxKeys,
                                                                 const char* delimiter) {
  FoundFileListPtr list(new FoundFileList);
  try {
    GetObjectListCB(
        prefix,
        [](FoundObjectType type, const char* name, int64_t size, int64_t time, const char*, void* p) {
          if (type == fotObject) AddFoundFile(*static_cast<FoundFileList*>(p), name, std::strlen(name), size, time);
          return true;
        },
        list.get(), marker, maxKeys, delimiter);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return list.release();
}

KestrelList<KFoundFile, KNullMutex, 0>* S3Request::GetFolderList() {
  FoundFileListPtr list(new FoundFileList);
  try {
    // Every listing is already under the key prefix.
    GetObjectListCB(
        "",
        [](FoundObjectType type, const char* name, int64_t, int64_t time, const char*, void* p) {
          if (type != fotFolder) return true;
          size_t length = std::strlen(name);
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
  const CStr endpoint = KestrelHosts::S3HostAndPort();
  const bool https = UseHTTPS();
  KestrelHTTPResult result;
  try {
    Run(result, "GET", "/", true, nullptr, nullptr,
        [&](const char* headers) { http_.Get(result, https, endpoint.c_str(), "/", headers, kListStall); });
  } catch (KDException& e) {
    // The gateway's signer answers so for an account without buckets.
    if (e.code == xRequestSignDenied && e.serverCode.Equals("NoBuckets")) return list.release();
    KD_RETHROW(e);
  }
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);

  KXMLDocument doc;
  if (doc.Parse(result.body.c_str(), true) != 1) KD_THROW(xXMLParseFailed, "%s", doc.GetErrorString());
  const CStr ns = KestrelHosts::Get().s3XmlNamespace;
  const KXMLElement* buckets = doc.Find(CStr::Format("%!ListAllMyBucketsResult\\%!Buckets", ns, ns).c_str());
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

bool S3Request::BucketExists(const char* name) {
  const CStr bucket = BucketOfName(name);
  try {
    const FoundFileListPtr list(GetBucketList());
    for (const KFoundFile* found = list->First(); found; found = FoundFileList::Next(found)) {
      if (bucket.Equals(found->fileName)) return true;
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return false;
}

bool S3Request::IsBucketUS(const char* name) {
  const CStr path = EncodeObjectName(("/" + BucketOfName(name)).c_str()) + "?location";
  const CStr endpoint = KestrelHosts::S3HostAndPort();
  const bool https = UseHTTPS();
  KestrelHTTPResult result;
  Run(result, "GET", path.c_str(), true, nullptr, nullptr,
      [&](const char* headers) { http_.Get(result, https, endpoint.c_str(), path.c_str(), headers, kListStall); });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);

  KXMLDocument doc;
  if (doc.Parse(result.body.c_str(), true) != 1) KD_THROW(xXMLParseFailed, "%s", doc.GetErrorString());
  const KXMLElement* root = doc.Root();
  if (!Is(root, KestrelHosts::Get().s3XmlNamespace + "LocationConstraint")) KD_THROW(xBadXML);
  return root->text.IsEmpty() || root->text == "US";
}

void S3Request::CreateAndSetBucket(const char* name, const char* location) {
  SetBucket(name, location == nullptr);
  const CStr path = pathStyle_ ? "/" + EncodeObjectName(bucket_.c_str()) : CStr("/");
  const CStr body = location ? CStr::Format(
                                   "<CreateBucketConfiguration><LocationConstraint>%!</LocationConstraint>"
                                   "</CreateBucketConfiguration>",
                                   XMLEncode(location))
                             : CStr();
  const bool https = UseHTTPS();
  KestrelHTTPResult result;
  try {
    Run(result, "PUT", path.c_str(), pathStyle_, nullptr, nullptr, [&](const char* headers) {
      http_.Put(result, https, host_.c_str(), path.c_str(), headers, body, kCreateStall, false);
    });
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  if (IsHTTPSuccess(result.status)) return;
  KDException refused(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "",
                      KDHTTPReply{result.status, result.headers, result.body, ReadHTTPErrorDetails});
  if (refused.serverCode.Equals("BucketAlreadyOwnedByYou")) return;
  throw refused;
}

void S3Request::DeleteEmptyBucket() {
  const CStr path = resourcePrefix_.Length() > 1 ? resourcePrefix_.Left(resourcePrefix_.Length() - 1) : resourcePrefix_;
  const bool https = UseHTTPS();
  KestrelHTTPResult result;
  Run(result, "DELETE", path.c_str(), pathStyle_, nullptr, nullptr,
      [&](const char* headers) { http_.Delete(result, https, host_.c_str(), path.c_str(), headers); });
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
}

void S3Request::DeleteBucket(const char* name) {
  try {
    if (!BucketExists(name)) return;
    SetBucket(name, IsBucketUS(name));
    GetObjectListCB(
        "",
        [](FoundObjectType type, const char* entry, int64_t, int64_t, const char*, void* p) {
          if (type == fotFolder) return true;
          auto* self = static_cast<S3Request*>(p);
          for (int attempt = 1;; attempt++) {
            try {
              self->DeleteFile(entry);
              return true;
            } catch (KDException& e) {
              if (attempt >= kDeleteAttempts) KD_RETHROW(e);
            }
            self->pauseSleeper_(attempt * 1000);
          }
        },
        this, nullptr, 0, nullptr);
    DeleteEmptyBucket();
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
