/*
 * Carries the parts of a storage request that do not depend on one provider: object queries by
 * HEAD, listing into a list, emptying and deleting a bucket, and the reading of reply headers and
 * bodies. DoRequestWithRetry runs each attempt and then lets CorrectClockSkew compare clocks, so
 * that a request refused for its date is repeated with a corrected offset. SendFollowingRedirects
 * works within one exchange and changes nothing but the host. Statuses that a caller cannot
 * interpret end in ThrowBadResult. Traffic is booked through reporter_, which points back at the
 * object itself while no other reporter is set.
 */
#include "net/storage/BaseStorageRequest.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelRedact.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/HTTPErrorDetails.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

constexpr const char* kSkewedClockCode = "RequestTimeTooSkewed";
// Applies only to replies without a body, where the date is the sole evidence; an error document
// that names the skew is believed at any size.
constexpr int64_t kToleratedSkewSeconds = 120;
// ExtractHeaderValue needs two bytes beyond the value, so 36 admits 34 characters: exactly 32 hex
// digits in quotes. A longer quoted value, such as one with a part count, does not fit and
// CheckETag treats it as missing.
constexpr unsigned kETagBufferSize = 36;
constexpr unsigned kHeaderTimeBufferSize = 255;
// Redirects an exchange follows to other hosts of the provider.
constexpr int kMaxRedirects = 2;

// Used to word the error in ThrowBadResult. SendFollowingRedirects follows only 307 and 308 of
// these.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host/path" split; false for anything else.
bool SplitLocation(const CStr& location, CStr& scheme, CStr& host, CStr& path) {
  // A relative location has no "://" and is refused. A port stays part of the host, and a location
  // without a path gets "/".
  const unsigned colon = location.Find("://");
  if (colon == CStr::npos) return false;
  scheme = location.Left(colon);
  const CStr rest = location.Mid(colon + 3);
  const unsigned slash = rest.Find('/');
  host = slash == CStr::npos ? rest : rest.Left(slash);
  path = slash == CStr::npos ? CStr("/") : rest.Mid(slash);
  return !host.IsEmpty();
}
// DeleteBucket tries each object this often, pausing 1 s, 2 s ... between attempts.
constexpr int kDeleteAttempts = 11;

// The position is the category number, so the order must match BandwidthCategory, and the texts
// are what reports carry.
constexpr const char* kCategoryNames[kBandwidthCategoryCount] = {"un",    "rd",    "wr",     "plcrd", "plcwr",
                                                                 "plsrd", "plswr", "plswrc", "get",   "put"};

// A character that is no hex digit counts as 0, including the zero bytes CheckETag pads a short
// value with.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

const char* BandwidthCategoryName(int category) {
  return category >= 0 && category < kBandwidthCategoryCount ? kCategoryNames[category] : kCategoryNames[0];
}

int BandwidthCategoryFromName(const char* name) {
  if (!name) return 0;
  for (int i = 0; i < kBandwidthCategoryCount; i++) {
    if (std::strcmp(name, kCategoryNames[i]) == 0) return i;
  }
  return 0;
}

// The name is cut at kMaxNameLength and no terminator is written here, so readers of fileName
// depend on the state a new KFoundFile starts in.
void AddFoundFile(FoundFileList& list, const char* name, size_t length, int64_t size, int64_t time) {
  auto* found = new KFoundFile();
  std::memcpy(found->fileName, name, std::min<size_t>(length, KFoundFile::kMaxNameLength));
  found->fileSize = size;
  found->modifiedTime = time;
  list.AddTail(found);
}

BaseStorageRequest::BaseStorageRequest() : reporter_(this), pauseSleeper_(SleepOnClock) {
  http_.SetReuseConnection(true);
  http_.SetMarksOffline(true);
}

BaseStorageRequest::~BaseStorageRequest() = default;

// With no other reporter set, AddBandwidthUsage arrives here through reporter_ == this and the
// bytes are dropped. Without the test the call would recurse without end.
void BaseStorageRequest::ReportBandwidth(int bucketID, int category, int64_t bytes) {
  if (reporter_ != this) reporter_->ReportBandwidth(bucketID, category, bytes);
}

void BaseStorageRequest::SetProxy(const char* proxy) { http_.SetProxy(proxy); }

void BaseStorageRequest::SetRateLimiter(RateLimiterPair* limiters) { http_.SetRateLimiters(limiters); }

void BaseStorageRequest::SetUseSSL(bool useSSL) { useSSL_ = useSSL; }

void BaseStorageRequest::SetSocketBufferSizes(int receiveSize, int sendSize) {
  http_.SetSocketBufferSizes(receiveSize, sendSize);
}

// Null restores the object itself, so reporter_ can be called without a null check. The pointer is
// kept and not deleted here: a reporter must outlive its use by this object.
void BaseStorageRequest::SetBandwidthReporter(BandwidthReporter* reporter) { reporter_ = reporter ? reporter : this; }

void BaseStorageRequest::AddBandwidthUsage(int category, int64_t bytes) {
  reporter_->ReportBandwidth(bucketID_, category, bytes);
}

void BaseStorageRequest::SetBucketID(int bucketID) { bucketID_ = bucketID; }

// An empty function brings back the wait on the clock, so DeleteBucket always has something to
// call.
void BaseStorageRequest::SetPauseSleeper(std::function<void(int)> sleeper) {
  pauseSleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>(SleepOnClock);
}

int64_t BaseStorageRequest::WriteEmptyFile(const char* name, bool wantTime) {
  try {
    return WriteFile(name, 0, nullptr, nullptr, wantTime, nullptr, nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// A missing object raises here like any other failure, unlike in GetLastModifiedTime and
// GetObjectEtag.
CStr BaseStorageRequest::GetFileHeaders(const char* name) {
  KestrelHTTPResult result;
  Head(ObjectPath(name), result);
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  return result.headers;
}

// Returns -1 for a missing object and 0 when the reply has no Last-Modified header. On a failure
// size is set to 0, while etag is left as it was.
int64_t BaseStorageRequest::GetLastModifiedTime(const char* name, int64_t* size, CStr* etag) {
  KestrelHTTPResult result;
  Head(ObjectPath(name), result);
  if (!IsHTTPSuccess(result.status)) {
    if (size) *size = 0;
    if (result.status == 404) return -1;
    ThrowBadResult(result);
  }
  if (size) *size = GetContentLengthHeader(result.headers.c_str());
  if (etag) KestrelHTTP::GetETag(result.headers.c_str(), *etag);
  return GetLastModifiedHeader(result.headers.c_str());
}

CStr BaseStorageRequest::GetObjectEtag(const char* name, int64_t* lastModified) {
  const CStr path = ObjectPath(name);
  KestrelHTTPResult result;
  Head(path, result);
  if (result.status == 404) return CStr();
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  CStr etag;
  // An empty return value already means that the object is missing, so a reply without an ETag has
  // to raise instead.
  if (!KestrelHTTP::GetETag(result.headers.c_str(), etag))
    KD_THROW(xMissingContentVerification, "File missing Etag header: %!", path);
  if (lastModified) *lastModified = GetLastModifiedHeader(result.headers.c_str());
  return etag;
}

// Only a 404 means no. A 403 or a server error raises, so a caller does not mistake a refused
// query for a missing object.
bool BaseStorageRequest::CheckObjectExists(const char* name) {
  KestrelHTTPResult result;
  Head(ObjectPath(name), result);
  if (result.status == 404) return false;
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  return true;
}

// Folder entries are left out. The caller owns the returned list; if the listing raises, the smart
// pointer frees what was collected so far.
KestrelList<KFoundFile, KNullMutex, 0>* BaseStorageRequest::GetObjectList(const char* prefix, CStr* marker, int maxKeys,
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

// The search starts at the second character, so a leading slash stays with the bucket:
// "/photos/a.txt" gives "/photos" and "photos/a.txt" gives "photos". The test for an empty text
// keeps the search from starting beyond its terminator.
CStr BaseStorageRequest::BucketOfName(const char* name) {
  const char* text = name ? name : "";
  const char* slash = *text ? std::strchr(text + 1, '/') : nullptr;
  return slash ? CStr(std::string_view(text, size_t(slash - text))) : CStr(text);
}

// Looks the name up in the full bucket list, so it raises when the buckets cannot be listed, even
// if this one exists.
bool BaseStorageRequest::BucketExists(const char* name) {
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

// A bucket that does not exist counts as deleted. The bucket selected here stays selected on this
// object afterwards.
void BaseStorageRequest::DeleteBucket(const char* name) {
  try {
    if (!BucketExists(name)) return;
    SetBucket(name, IsBucketUS(name));
    GetObjectListCB(
        "",
        [](FoundObjectType type, const char* entry, int64_t, int64_t, const char*, void* p) {
          if (type == fotFolder) return true;
          auto* self = static_cast<BaseStorageRequest*>(p);
          // The last failure is raised after 11 attempts, that is after pauses of 1 to 10 s, 55 s
          // in all. It leaves the listing too, so DeleteEmptyBucket is not reached while an object
          // remains.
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

// Object names may hold raw control characters that XML does not allow. Those in character data
// are rewritten as references before parsing: byte 0x01 becomes "&#xFDD1;" and 0x1F becomes
// "&#xFDEF;", which fills the noncharacter range exactly. Tab and line feed are legal and stay as
// they are.
bool BaseStorageRequest::ParseListing(KXMLDocument& doc, const char* body, size_t length) {
  doc.SetRefuseDoctype(true);
  doc.SetTextForm(XMLTextForm::kSystem);
  const std::string_view text(body, length);
  const auto isControl = [](unsigned char c) { return c < 0x20 && c != '\t' && c != '\n'; };
  // A noncharacter U+FDD0..U+FDEF: EF B7 90..AF.
  const auto isNoncharacter = [&text](size_t i) {
    return i + 2 < text.size() && uint8_t(text[i]) == 0xEF && uint8_t(text[i + 1]) == 0xB7 &&
           uint8_t(text[i + 2]) >= 0x90 && uint8_t(text[i + 2]) <= 0xAF;
  };
  size_t rootStart = std::string_view::npos;
  for (size_t i = 0; i + 1 < text.size(); i++) {
    // Skips the XML declaration, comments and a doctype, so that text before the root element is
    // not rewritten.
    if (text[i] == '<' && text[i + 1] != '?' && text[i + 1] != '!') {
      rootStart = i;
      break;
    }
  }
  const size_t rootEnd = text.rfind("</");
  const auto parse = [&doc](const char* bytes, size_t size) {
    doc.BeginParse(true);
    return doc.ParseChunk(bytes, size) == 1 && doc.EndParse() == 1;
  };
  // Without a recognisable root element there is nothing to repair, and the parser judges the body
  // as it came.
  if (rootStart == std::string_view::npos || rootEnd == std::string_view::npos || rootEnd < rootStart)
    return parse(body, length);
  std::string out;
  out.reserve(text.size() + 64);
  bool inMarkup = false;
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '<') inMarkup = true;
    // Only text between the tags inside the root is rewritten; bytes from '<' through '>' are
    // copied, so broken markup still reaches the parser as such.
    const bool data = !inMarkup && i > rootStart && i < rootEnd;
    if (data && isControl(c)) {
      char reference[12];
      // A carriage return keeps its own number: an XML parser turns a raw one into a line feed,
      // while a reference survives.
      std::snprintf(reference, sizeof reference, "&#x%X;", c == '\r' ? unsigned(c) : 0xFDD0u + c);
      out += reference;
    } else if (data && isNoncharacter(i)) {
      // A U+FDD1 really present in a name would look like a rewritten 0x01; the U+FDD0 in front
      // tells them apart.
      out += "&#xFDD0;";  // the character stands for itself
      out.append(text.substr(i, 3));
      // Together with the loop's own step this passes all three bytes of the character.
      i += 2;
    } else {
      out += char(c);
    }
    if (c == '>') inMarkup = false;
  }
  return parse(out.data(), out.size());
}

int64_t BaseStorageRequest::CurrentTime() const { return GetCurrentTime(); }

void BaseStorageRequest::DoRequestWithRetry(const std::function<void()>& request, KestrelHTTPResult& result,
                                            uint8_t retries, const std::function<bool(uint8_t)>& extraRetry) {
  // The offset each attempt was dated with: another thread may correct the shared
  // offset while this attempt is under way.
  int usedOffset = ClockOffset();
  bool corrected = false;
  const auto datedAttempt = [&] {
    usedOffset = ClockOffset();
    // Cleared before the request because that may throw; a correction made after an earlier
    // attempt must not justify repeating this one.
    corrected = false;
    request();
    // Whether or not the attempt may be repeated, later ones are dated right.
    corrected = CorrectClockSkew(result, usedOffset);
  };
  // A corrected clock alone is reason to repeat. The caller's extraRetry is asked only when there
  // was no correction.
  http_.RunWithRetry(datedAttempt, result, retries,
                     [&](uint8_t attempt) { return corrected || (extraRetry && extraRetry(attempt)); });
}

// Returns true when a new offset was stored. Offsets are measured from the uncorrected local
// clock, so a new one replaces the old instead of being added to it.
bool BaseStorageRequest::CorrectClockSkew(const KestrelHTTPResult& result, int usedOffset) {
  if (result.status != 403) return false;
  const int64_t now = CurrentTime();
  int64_t offset;
  if (!result.body.IsEmpty()) {
    const StorageErrorReply reply = ReadErrorReply(result.body.c_str(), result.body.Length());
    if (reply.code != kSkewedClockCode) return false;
    // Without a readable server time there is no sound offset to take.
    const int64_t serverTime = ParseISO8601Date(reply.serverTime.c_str());
    if (serverTime == 0) return false;
    offset = serverTime - now;
  } else {
    // A reply without body (HEAD) shows the skew only by its date.
    if (result.bytesSent != 0 || result.bytesDelivered != 0) return false;
    const int64_t date = GetDateHeader(result.headers.c_str());
    if (date == 0) return false;
    // The skew is measured against the time the request was dated with. With now 10000 and an
    // offset of 300, a server date of 10200 differs by -100 and the 403 stands; 10600 differs by
    // 300 and the offset becomes 600.
    const int64_t skew = date - (now + usedOffset);
    if (skew >= -kToleratedSkewSeconds && skew <= kToleratedSkewSeconds) return false;
    offset = date - now;
  }
  // The offset is stored as an int; a server time too far away is ignored rather than cut to a
  // wrong value.
  if (offset < INT_MIN || offset > INT_MAX) return false;
  SetClockOffset(static_cast<int>(offset));
  return true;
}

// By default no redirect is followed; a subclass must name the hosts it accepts.
bool BaseStorageRequest::MayRedirectTo(const char*, const char*, bool) const { return false; }

// Sends at most three times: once to the given host and twice after redirects. Whenever a redirect
// is not followed, the redirect reply itself stays in result for the caller to judge.
void BaseStorageRequest::SendFollowingRedirects(KestrelHTTPResult& result, const char* host, const char* path,
                                                bool https, const std::function<void(const char*)>& send) {
  CStr to(host);
  for (int redirects = 0;; redirects++) {
    send(to.c_str());
    // 307 and 308 require the same method and body to be sent again; the other redirect codes may
    // change the method and are left to the caller.
    if ((result.status != 307 && result.status != 308) || redirects >= kMaxRedirects) return;
    // Once body bytes have gone out, the request can be repeated only if the body can be produced
    // again from its start.
    if (result.bytesSent > 0 && !result.bodyReplayable) return;
    CStr location, scheme, target, targetPath;
    if (!KestrelHTTP::GetHeaderValue("Location:", result.headers.c_str(), location)) return;
    location.TrimLeft(" \t");
    location.TrimRight(" \t");
    if (!SplitLocation(location, scheme, target, targetPath)) return;
    // Only the host may change: the signed path, and with it the object, stays.
    if (scheme != (https ? "https" : "http") || targetPath != path || !MayRedirectTo(to.c_str(), target.c_str(), https))
      return;
    KD_LOG(3, "Following a redirect of %s to %s", to, target);
    // The next redirect is judged from this host, not from the first one.
    to = target;
  }
}

// An unreadable body gives empty fields, and so does each element that is absent. CorrectClockSkew
// relies on this: an empty code does not match the skew code.
StorageErrorReply BaseStorageRequest::ReadErrorReply(const char* body, size_t length) {
  StorageErrorReply reply;
  if (!body || length == 0) return reply;
  KXMLDocument doc;
  // The parser reads up to a zero byte; a body with one is not an error document.
  if (std::memchr(body, 0, length) || doc.Parse(body, true) != 1) return reply;
  if (const KXMLElement* code = doc.Find("Error\\Code")) reply.code = code->text.text;
  if (const KXMLElement* message = doc.Find("Error\\Message")) reply.message = message->text.text;
  if (const KXMLElement* time = doc.Find("Error\\ServerTime")) reply.serverTime = time->text.text;
  return reply;
}

// The message stays empty except for a redirect with a Location header. The target may carry
// signed query values, so it passes through RedactSecrets before it enters the text.
void BaseStorageRequest::ThrowBadResult(const KestrelHTTPResult& result) {
  CStr message;
  CStr location;
  if (IsRedirect(result.status) && KestrelHTTP::GetHeaderValue("Location:", result.headers.c_str(), location)) {
    location.TrimLeft(" \t");
    message = CStr::Format("Redirected to %!, not followed", TextExcerpt(RedactSecrets(location).c_str()));
  }
  throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", message.c_str(),
                    ReplyForException(result));
}

// Compares the ETag with the MD5 of the content. A header that is missing or has another form is
// no error, only a warning from debug level 3 on, and leaves etag untouched; a value that differs
// raises.
void BaseStorageRequest::CheckETag(const char* headers, const unsigned char md5[16], CStr* etag) {
  const auto missing = [] {
    if (DebugLevel() >= 3) {
      const KDException e = KD_EXCEPTION(xMissingContentVerification, "Missing content verification header");
      KD_REPORT(3, kReportWarning, e, "");
    }
  };
  char value[kETagBufferSize];
  if (!ExtractHeaderValue(headers, "ETag:", value, sizeof value)) {
    missing();
    return;
  }
  const char* p = value;
  while (*p == '"' || *p == ' ' || *p == '\t') p++;
  if (*p == 0) KD_THROW_INNER(xAssertFailed, static_cast<const KDException*>(nullptr), "etagHeader[etagOffset] != 0");
  const size_t length = strnlen(p, 32);
  // More than 32 characters before the closing quote: another form (a multipart upload's
  // "<hex>-<parts>"), which names no MD5 of the bytes.
  if (length == 32 && p[32] != 0 && p[32] != '"' && p[32] != ' ' && p[32] != '\t') {
    missing();
    return;
  }
  // Set before the comparison, so the caller has the value even when a mismatch raises.
  if (etag) *etag = CStr(std::string_view(p, length));
  char digits[33] = {};
  std::memcpy(digits, p, length);
  for (int i = 0; i < 16; i++) {
    const int byte = HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]);
    if (byte != md5[i]) KD_THROW(xContentVerificationFailed, "Incorrect content verification response");
  }
}

// The name must include its colon and is matched without regard to case, only at the start of a
// line. A line without a line feed counts as incomplete. On false the buffer is unchanged.
bool BaseStorageRequest::ExtractHeaderValue(const char* headers, const char* name, char* buffer, unsigned size) {
  if (!headers || !name || !buffer || size == 0) return false;
  const size_t nameLength = std::strlen(name);
  const char* line = headers;
  while (line && strncasecmp(line, name, nameLength) != 0) {
    line = std::strchr(line, '\n');
    if (line) line++;
  }
  if (!line || !*line) return false;
  const char* value = line + nameLength;
  while (*value == ' ' || *value == '\t') value++;
  const char* lf = std::strchr(value, '\n');
  if (!lf) return false;
  size_t length = size_t(lf - value);
  if (length > 0 && value[length - 1] == '\r') length--;
  if (length + 1 > size - 1) return false;  // the value and its CR must fit
  std::memcpy(buffer, value, length);
  buffer[length] = 0;
  return true;
}

// 0 means that there is no usable header, and CorrectClockSkew reads it that way.
int64_t BaseStorageRequest::GetHeaderTime(const char* headers, const char* name) {
  char value[kHeaderTimeBufferSize];
  if (!ExtractHeaderValue(headers, name, value, sizeof value)) return 0;
  return ParseHTTPDate(value);
}

int64_t BaseStorageRequest::GetLastModifiedHeader(const char* headers) {
  return GetHeaderTime(headers, "Last-Modified:");
}

int64_t BaseStorageRequest::GetDateHeader(const char* headers) { return GetHeaderTime(headers, "Date:"); }

// A missing header also gives 0, so the result alone does not prove an empty object.
int64_t BaseStorageRequest::GetContentLengthHeader(const char* headers) {
  char value[32];
  if (!ExtractHeaderValue(headers, "Content-Length:", value, sizeof value)) return 0;
  return std::strtoll(value, nullptr, 10);
}

bool BaseStorageRequest::ParseContentRange(const char* headers, int64_t& first, int64_t& last, int64_t& total) {
  CStr value;
  if (!KestrelHTTP::GetHeaderValue("Content-Range:", headers, value)) return false;
  first = last = total = -1;
  const char* p = value.c_str();
  while (*p == ' ' || *p == '\t') p++;
  if (strncasecmp(p, "bytes", 5) != 0) return true;
  p += 5;
  while (*p == ' ' || *p == '\t') p++;
  const auto number = [&p](int64_t& out) {
    // strtoll would accept blanks and a sign, so the first character must be a digit.
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long long n = std::strtoll(p, &end, 10);
    if (errno == ERANGE) return false;
    out = n;
    p = end;
    return true;
  };
  // Parsed into locals first, so that a header that breaks off midway does not leave half a range
  // in the outputs.
  int64_t a = -1, b = -1, t = -1;
  if (!number(a) || *p++ != '-' || !number(b) || *p++ != '/') return true;
  if (*p != '*' && !number(t)) return true;
  first = a;
  last = b;
  total = t;
  return true;
}
