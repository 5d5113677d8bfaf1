// What every request of the volume is checked for before its handler changes anything:
// conditional headers (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since,
// If-Range) against the entity tag and the modification time of what the disk stores,
// names the volume does not store, and requests of other sites.
#include <strings.h>

#include <cstring>

#include "davserver/volume/KDClient.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

// One entity tag of a list ("W/" kept), advancing past it and the comma after it; false
// at the end or on a malformed list.
bool NextTag(const char*& p, std::string_view& tag) {
  while (*p == ' ' || *p == '\t' || *p == ',') p++;
  if (!*p) return false;
  const char* start = p;
  if (p[0] == 'W' && p[1] == '/') p += 2;
  if (*p == '*') {
    tag = std::string_view(start, size_t(++p - start));
    return true;
  }
  if (*p != '"') return false;
  const char* close = strchr(p + 1, '"');
  if (!close) return false;
  p = close + 1;
  tag = std::string_view(start, size_t(p - start));
  return true;
}

// Whether a list of entity tags (or "*") names the current one; weak compares without
// the "W/" of either side, strong never matches a weak tag. Without a current
// representation nothing matches; "*" matches any that exists, also one without a tag.
bool ListMatches(const char* list, const CStr& current, bool exists, bool weak) {
  if (!exists) return false;
  const char* p = list;
  std::string_view tag;
  while (NextTag(p, tag)) {
    if (tag == "*") return true;
    if (current.IsEmpty()) continue;
    const bool tagWeak = tag.substr(0, 2) == "W/";
    if (tagWeak && !weak) continue;
    if (tagWeak) tag.remove_prefix(2);
    if (tag == current.View()) return true;
  }
  return false;
}

// The header's time, or 0 when it is absent or not an HTTP date.
int64_t HeaderTime(const char* value) { return value ? ParseHTTPDate(value) : 0; }

bool SameOrigin(const char* origin, uint16_t port) {
  const CStr a = CStr::Format("http://127.0.0.1:%d", int(port));
  const CStr b = CStr::Format("http://localhost:%d", int(port));
  const size_t length = strlen(origin);
  const auto matches = [&](const CStr& mine) {
    // The origin itself, or a URL that begins with it and goes on with its path.
    return length >= mine.Length() && strncasecmp(origin, mine.c_str(), mine.Length()) == 0 &&
           (origin[mine.Length()] == '\0' || origin[mine.Length()] == '/');
  };
  return matches(a) || matches(b);
}

// One condition list of an If header, "(...)" for resource: its state tokens and entity
// tags, each possibly negated. A state token holds when tokenHeld says so ("DAV:no-lock"
// never: no resource has it); entity tags compare strongly.
bool IfListHolds(std::string_view list, const CStr& tag, bool exists, std::string_view resource,
                 const KDClient::TokenCheck& tokenHeld) {
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && (list[at] == ' ' || list[at] == '\t')) at++;
    if (at >= list.size()) break;
    bool negated = false;
    if (list.substr(at, 3) == "Not" || list.substr(at, 3) == "not") {
      negated = true;
      at += 3;
      while (at < list.size() && (list[at] == ' ' || list[at] == '\t')) at++;
    }
    if (at >= list.size()) return false;
    const char open = list[at];
    const char close = open == '<' ? '>' : open == '[' ? ']' : 0;
    if (!close) return false;
    const size_t end = list.find(close, at + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view item = list.substr(at + 1, end - at - 1);
    at = end + 1;
    bool holds;
    if (open == '<')
      holds = item != "DAV:no-lock" && (!tokenHeld || tokenHeld(resource, item));
    else
      holds = exists && !tag.IsEmpty() && item == tag.View();
    if (holds == negated) return false;
  }
  return true;
}

// An If header (RFC 4918 10.4): true when one of its lists holds. Lists tagged with
// another resource's URL are not this request's and count as nothing.
bool IfHolds(const char* header, const char* requestPath, const CStr& tag, bool exists,
             const KDClient::TokenCheck& tokenHeld) {
  const std::string_view text(header);
  bool anyList = false;
  bool tagged = false;
  bool forThis = true;
  CStr resource(requestPath);
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '<') {
      const size_t end = text.find('>', at);
      if (end == std::string_view::npos) return false;
      std::string_view url = text.substr(at + 1, end - at - 1);
      const size_t scheme = url.find("://");
      if (scheme != std::string_view::npos) {
        const size_t slash = url.find('/', scheme + 3);
        url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
      }
      const CStr path = URLDecode(CStr(url).c_str(), false);
      std::string_view wanted(requestPath);
      std::string_view named = path.View();
      while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
      while (wanted.size() > 1 && wanted.back() == '/') wanted.remove_suffix(1);
      tagged = true;
      forThis = named == wanted;
      resource = CStr(named);
      at = end + 1;
    } else if (c == '(') {
      const size_t end = text.find(')', at);
      if (end == std::string_view::npos) return false;
      if (forThis) {
        anyList = true;
        if (IfListHolds(text.substr(at + 1, end - at - 1), tag, exists, resource.View(), tokenHeld)) return true;
      }
      at = end + 1;
    } else {
      at++;
    }
  }
  return !anyList && tagged;
}

}  // namespace

bool KDClient::IfHeaderHolds(const char* header, const char* requestPath, const CStr& tag, bool exists,
                             const TokenCheck& tokenHeld) {
  return IfHolds(header, requestPath, tag, exists, tokenHeld);
}

std::vector<std::string> KDClient::SubmittedTokens(const char* header) {
  // Every state token inside a list, "(... <token> ...)", negated ones too.
  std::vector<std::string> tokens;
  if (!header) return tokens;
  bool inList = false;
  for (const char* p = header; *p; p++) {
    if (*p == '(') {
      inList = true;
    } else if (*p == ')') {
      inList = false;
    } else if (*p == '<' && inList) {
      const char* close = strchr(p + 1, '>');
      if (!close) break;
      const std::string token(p + 1, size_t(close - p - 1));
      if (token != "DAV:no-lock") tokens.push_back(token);
      p = close;
    } else if (*p == '[') {
      const char* close = strchr(p + 1, ']');
      if (!close) break;
      p = close;
    }
  }
  return tokens;
}

CStr KDClient::EntityTag(const DirectoryEntry& entry) {
  if (entry.isDirectory) return CStr();
  // Where the contents' MD5 is known (the disk stores it with each upload, the write-back
  // queue with each write it holds), the tag is made of the contents and the time alone:
  // the same bytes keep their tag when the queue stores them.
  if (const char* md5 = entry.GetMD5(); md5 && *md5) {
    CStr digest;
    MD5Hex(CStr::Format("%lld|%lld|%s", static_cast<long long>(entry.fileSize),
                        static_cast<long long>(entry.GetMTime(0)), md5),
           digest);
    return "\"" + digest + "\"";
  }
  // What the disk keeps of a version: a new upload, a new time or new contents give a new
  // tag. A disk that names each stored version (the marker) needs no storage time; one
  // that does not is told apart by it.
  const bool versioned = entry.marker && *entry.marker;
  const CStr identity = CStr::Format("%lld|%lld|%lld|%s|%s", static_cast<long long>(entry.fileSize),
                                     static_cast<long long>(versioned ? 0 : entry.modifiedTime),
                                     static_cast<long long>(entry.GetMTime(0)), versioned ? entry.marker : "",
                                     entry.GetMD5() ? entry.GetMD5() : "");
  CStr digest;
  MD5Hex(identity, digest);
  return "\"" + digest + "\"";
}

int64_t KDClient::LastModified(const DirectoryEntry& entry) {
  return entry.isDirectory ? 0 : entry.GetMTime(entry.modifiedTime);
}

int KDClient::EvaluatePreconditions(const DirectoryEntry* entry) const {
  const bool reading = MethodCode() == kGet || MethodCode() == kHead;
  const bool exists = entry != nullptr;
  const char* ifHeader = GetHeader("If", nullptr);
  const char* ifMatch = GetHeader("If-Match", nullptr);
  const char* ifNoneMatch = GetHeader("If-None-Match", nullptr);
  // The tag is a digest: made only for a request that compares it.
  const CStr tag = exists && (ifHeader || ifMatch || ifNoneMatch) ? EntityTag(*entry) : CStr();
  const int64_t modified = exists ? LastModified(*entry) : 0;
  if (ifHeader) {
    if (!IfHolds(ifHeader, Path(), tag, exists, HeldTokenCheck())) return 412;
  }
  if (ifMatch) {
    if (!ListMatches(ifMatch, tag, exists, false)) return 412;
  } else if (const int64_t since = HeaderTime(GetHeader("If-Unmodified-Since", nullptr))) {
    if (exists && modified != 0 && modified > since) return 412;
  }
  if (ifNoneMatch) {
    if (ListMatches(ifNoneMatch, tag, exists, true)) return reading ? 304 : 412;
  } else if (reading) {
    const int64_t since = HeaderTime(GetHeader("If-Modified-Since", nullptr));
    if (since != 0 && exists && modified != 0 && modified <= since) return 304;
  }
  return 0;
}

bool KDClient::AnswerPreconditions(const DirectoryEntry* entry) {
  const int status = EvaluatePreconditions(entry);
  if (status == 0) return false;
  if (status == 304) {
    const CStr header = "ETag: " + EntityTag(*entry) + "\r\n";
    SendResponse(304, nullptr, nullptr, 0, header.c_str(), -1, LastModified(*entry));
  } else {
    SendResponse(412, "text/plain", nullptr, 0);
    // A body the handler would have read stays unread.
    if ((MethodCode() == kPut || MethodCode() == kPost) && !BodyConsumed()) CloseAfterResponse();
  }
  return true;
}

bool KDClient::RangeApplies(const DirectoryEntry& entry) const {
  const char* ifRange = GetHeader("If-Range", nullptr);
  if (!ifRange) return true;
  while (*ifRange == ' ') ifRange++;
  if (ifRange[0] == '"' || (ifRange[0] == 'W' && ifRange[1] == '/')) {
    // Only a strong tag that equals the current one.
    const CStr tag = EntityTag(entry);
    return !tag.IsEmpty() && tag.View() == ifRange;
  }
  const int64_t date = ParseHTTPDate(ifRange);
  return date != 0 && date == LastModified(entry);
}

bool KDClient::ForbiddenName(const char* path) {
  if (strchr(path, '\\')) return true;
  for (const char* p = path; *p;) {
    while (*p == '/') p++;
    const char* end = strchr(p, '/');
    const size_t n = end ? size_t(end - p) : strlen(p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
    p += n;
  }
  return false;
}

void KDClient::RefuseName() {
  SendTextResponse(400, "Invalid file name");
  if (MethodCode() == kPut || MethodCode() == kPost) CloseAfterResponse();
}

bool KDClient::ChangesState() const {
  switch (MethodCode()) {
    case kGet:
      return GetQueryInt("delete=", 0) == 1 || GetQueryInt("createdir=", 0) == 1 || GetQueryInt("publish=", 0) == 1 ||
             strstr(DiskPath(), "/~publish") != nullptr;
    case kHead:
    case kPropFind:
    case kOptions:
      return false;
    default:
      return true;
  }
}

bool KDClient::CheckOrigin() {
  if (!ChangesState()) return true;
  for (const char* name : {"Origin", "Referer"}) {
    const char* value = GetHeader(name, nullptr);
    if (value && !SameOrigin(value, ListenPort())) {
      KD_LOG(3, "WebDAV: refused a request with the %s of another site\n", name);
      SendTextResponse(403, "Forbidden");
      return false;
    }
  }
  return true;
}

bool KDClient::IsFinderFileName(const char* path) {
  const char* slash = strrchr(path, '/');
  return strcmp(slash ? slash + 1 : path, ".DS_Store") == 0;
}

bool KDClient::IgnoredName(const char* path) const { return !FinderFiles() && IsFinderFileName(path); }

void KDClient::RefuseIgnoredName() {
  // Nothing is stored under this name here: the answer says so (a 2xx would claim a file
  // that no GET finds).
  SendTextResponse(403, "This volume does not store .DS_Store files");
  if (MethodCode() == kPut || MethodCode() == kPost) CloseAfterResponse();
}

int KDClient::OverwriteHeader() const {
  const char* value = GetHeader("Overwrite", nullptr);
  if (!value) return 1;
  if (strcasecmp(value, "T") == 0) return 1;
  if (strcasecmp(value, "F") == 0) return 0;
  return -1;
}
