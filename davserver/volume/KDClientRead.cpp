// The reading handlers of the volume: GET (files, byte ranges, folder pages and their
// delete and create actions), HEAD and PROPFIND.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "davserver/volume/KDClient.h"
#include "davserver/volume/KDServer.h"
#include "disk/base/KestrelDiskNorm.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xml/KXMLText.h"
#include "net/http/KestrelHTTP.h"

namespace {

// Compared with an entry's whole path, so it hides only the entry at the root of a disk; the same
// leaf name inside another folder is still listed.
constexpr const char* kVersionArchive = "/~VersionArchive";
constexpr int kStreamTimeout = 20;  // seconds
constexpr const char* kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";
constexpr const char* kURLSafeNoApostrophe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*()";

CStr WebText(const char* text) { return XMLEncode(text, XMLTextForm::kStandard); }

bool IsVersionArchive(const DirectoryEntry& entry) { return strcmp(entry.path, kVersionArchive) == 0; }

// The time a listing shows: a file's "mtime" (else its time), a folder's time.
int64_t ShownTime(const DirectoryEntry& entry) {
  return entry.isDirectory ? entry.modifiedTime : entry.GetMTime(entry.modifiedTime);
}

// One byte range of a "Range" header: only "bytes=start-end" and "bytes=start-" are
// taken; anything else (no '=', a suffix range, several ranges) leaves the whole file.
constexpr const char* kSupportedLock =
    "<a:supportedlock><a:lockentry><a:lockscope><a:exclusive/></a:lockscope><a:locktype><a:write/></a:locktype>"
    "</a:lockentry><a:lockentry><a:lockscope><a:shared/></a:lockscope><a:locktype><a:write/></a:locktype>"
    "</a:lockentry></a:supportedlock>";

// What ParseRange could read before the size of the file is known. With both fields at -1 the
// whole file is sent with 200; StreamBlock replaces an open length by the real one once it has the
// total.
struct ByteRange {
  int64_t start = -1;   // -1: no range
  int64_t length = -1;  // -1: up to the end of the file
};

// Reads digits from p and leaves p at the first character that is not one. Without any digit it
// answers 0 and p has not moved, so callers must look at p as well as at the value.
int64_t ParseNumber(const char*& p) {
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    // Checked before each digit is added, leaving room for a last digit of 9. The largest value
    // that can come out is 9223372036854775799, so the end + 1 that the range arithmetic forms
    // later still fits in 64 bits.
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (*p++ - '0');
  }
  return value;
}

ByteRange ParseRange(const char* header) {
  ByteRange range;
  // Another range unit ("items=0-1") is not known here: the whole file (RFC 9110 14.2).
  if (strncasecmp(header, "bytes=", 6) != 0) return range;
  const char* equals = strchr(header, '=');
  // These forms return the untouched range, which means a plain 200 with the whole file:
  // "bytes=-500" stops at the '-' after '=', and "bytes=0-1,5-6" at the comma.
  if (!equals || strchr(header, ',') || equals[1] == '-') return range;
  const char* dash = strchr(equals, '-');
  if (!dash) return range;
  const char* p = equals + 1;
  const int64_t start = ParseNumber(p);
  // The number must reach exactly to the dash. For "bytes=x-9" ParseNumber stops at once, p
  // differs from dash, and the whole file is served.
  if (start < 0 || p != dash) return range;
  // From here on the range counts as present. "bytes=100-" returns just below with start 100 and
  // length still -1, to be filled in by StreamBlock.
  range.start = start;
  p = dash + 1;
  if (*p == '\0') return range;
  const int64_t end = ParseNumber(p);
  // A fresh value rather than range, because range.start is already set: returning range here
  // would turn "bytes=5-x" into a range from 5 to the end of the file.
  if (end < 0 || *p != '\0') return {};
  // Both ends are inclusive, so "bytes=0-99" gives a length of 100.
  range.length = end - start + 1;  // may be 0 or less: refused when the size is known
  return range;
}

// What SendFile hands to StreamBlock through ReadFile. It lives on SendFile's stack and borrows
// client and path, so it is valid only while that ReadFile call runs. The field seen counts every
// byte of the file delivered so far, also those outside the range, and so is the file offset of
// the next block.
struct StreamContext {
  KDClient* client;
  const char* path;
  int64_t modified;
  CStr etag;  // the header line
  ByteRange range;
  int64_t seen = 0;
  bool started = false;
};

// Sends the bytes of [from, from + n) that fall inside the range.
void StreamBlock(const char* data, int length, HTTPDataReceivedContext& http) {
  StreamContext& s = *static_cast<StreamContext*>(http.userData);
  KDClient& client = *s.client;
  client.StopIfDiskBeingRemoved();
  if (!s.started && !client.ResponseStarted()) {
    // The total length counts when it is known (not negative); otherwise the length of the content
    // stands in for it.
    const int64_t total = http.totalLength >= 0 ? http.totalLength : http.contentLength;
    const char* type = GetMimeType(s.path);
    if (s.range.start < 0) {
      // A small file read whole in one block goes out with its head in one send.
      if (length == total && total <= DAVClient::kInlineBufferSize) {
        client.SendResponse(200, type, data, total, s.etag.c_str(), -1, s.modified);
        s.started = true;
        s.seen += length;
        return;
      }
      client.SendResponse(200, type, nullptr, total, s.etag.c_str(), -1, s.modified);
    } else {
      // The 416 is sent before the throw, and the throw leaves the callback so that no file data
      // follows the answer. The header gives the real size, from which a client can form a range
      // that fits.
      int64_t rangeLength = s.range.length;
      // A start at or past the end, or an end before the start, cannot be served.
      if (s.range.start >= total || (rangeLength != -1 && rangeLength <= 0)) {
        const CStr header = CStr::Format("Content-Range: bytes */%lld\r\n", static_cast<long long>(total));
        client.SendResponse(416, nullptr, nullptr, 0, header.c_str());
        KD_THROW(xInvalidHTTPRange, "Requested start offset %lld is greater than file size %lld",
                 static_cast<long long>(s.range.start), static_cast<long long>(total));
      }
      // Cuts the range to the file. With a total of 1000, "bytes=900-1099" asks for 200 bytes and
      // becomes 100, announced as "bytes 900-999/1000"; "bytes=900-" gives the same.
      if (rangeLength == -1 || s.range.start + rangeLength > total) rangeLength = total - s.range.start;
      // Stored back because the clipping below uses it for every block; a length left at -1 would
      // put the end before the start and send nothing.
      s.range.length = rangeLength;
      const CStr header =
          CStr::Format("Content-Range: bytes %lld-%lld/%lld\r\n", static_cast<long long>(s.range.start),
                       static_cast<long long>(s.range.start + rangeLength - 1), static_cast<long long>(total)) +
          s.etag;
      client.SendResponse(206, type, nullptr, rangeLength, header.c_str(), -1, s.modified);
    }
    s.started = true;
  }
  int64_t from = 0;
  int64_t count = length;
  if (s.range.start >= 0) {
    // Intersects the block with the range in file offsets, then makes the start relative to the
    // block. For a range of 50 bytes from 100 and blocks of 120: the first block gives 100 to 120,
    // so 20 bytes from offset 100; the second (seen 120) gives 120 to 150, so 30 bytes from offset
    // 0; the third has its end before its begin and sends nothing.
    const int64_t begin = std::max<int64_t>(s.range.start, s.seen);
    const int64_t end = std::min<int64_t>(s.range.start + s.range.length, s.seen + length);
    from = begin - s.seen;
    count = end > begin ? end - begin : 0;
  }
  // Advanced before the early return, since blocks that lie wholly before the range must still
  // move the file offset on.
  s.seen += length;
  if (count <= 0) return;
  try {
    client.SendData(data + from, static_cast<int>(count), kStreamTimeout);
  } catch (KDException& e) {
    // A failed send gets its own exception code, with the first exception kept as its cause, so
    // that it can be told from a failure to read the disk, which passes through ReadFile
    // unchanged.
    throw KDException(xClientDisconnected, __FILE__, __LINE__, "StreamBlock", "xClientDisconnected", &e);
  }
}

// Filled in two ways by HTMLListing. The part between the two marker comments is the row, repeated
// by AppendRow for each entry with link, query, name, size and mtime; the variables outside it are
// replaced once by fill. A new variable must be added on the side where it is used.
const char* const kPageTemplate =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>%%%product%%% Web Access</title>\n"
    "<style>\n"
    "body { font-family: sans-serif; margin: 2em; }\n"
    "table { border-collapse: collapse; }\n"
    "th, td { padding: 0.2em 1em; text-align: left; }\n"
    "tr:nth-child(even) { background: #f0f0f0; }\n"
    "</style>\n"
    "<script>\n"
    "function confirmDelete(path) {\n"
    "  if (confirm(\"Are you sure you want to delete?\"))\n"
    "    window.location = window.location.pathname + path + \"?delete=1&rv=%%%rv%%%\";\n"
    "}\n"
    "</script></head>\n"
    "<body>\n"
    "<h1>%%%product%%% Web Access</h1>\n"
    "<p><a href=\"..%%%rvquery%%%\">Parent Directory</a></p>\n"
    "<table>\n"
    "<tr><th>Name</th><th>Size</th><th>Modified Time</th><th>Delete</th></tr>\n"
    "<!-- kd:directorylisting -->"
    "<tr><td><a href=\"%%%link%%%%%%query%%%\">%%%name%%%</a></td><td>%%%size%%%</td><td>%%%mtime%%%</td>"
    "<td><a href=\"javascript:confirmDelete('%%%link%%%')\">Delete</a></td></tr>\n"
    "<!-- kd:enddirectorylisting -->\n"
    "</table>\n"
    "<div style=\"visibility: %%%uploadvisible%%%\">\n"
    "<form method=\"post\" enctype=\"multipart/form-data\" action=\"?rv=%%%rv%%%\">\n"
    "<p>Upload a new file:</p>\n"
    "<input type=\"file\" name=\"filename\"> <input type=\"submit\" value=\"Upload\">\n"
    "</form>\n"
    "<form method=\"get\">\n"
    "<p>Create a new directory:</p>\n"
    "<input type=\"text\" name=\"dir\"> <input type=\"hidden\" name=\"createdir\" value=\"1\">"
    " <input type=\"hidden\" name=\"rv\" value=\"%%%rv%%%\"> <input type=\"submit\" value=\"Create Directory\">\n"
    "</form>\n"
    "</div>\n"
    "</body></html>\n";

struct RowValue {
  const char* name;
  CStr value;
};

// Appends row with each "%%%name%%%" replaced by its value (nothing for an unknown name).
void AppendRow(CStr& out, const char* row, const RowValue* values, int count) {
  // Walks the row once, and values go straight to out without being scanned again, so a value that
  // contains "%%%" is left as it is. In "%%%link%%%%%%query%%%" the first variable closes after
  // three signs and the next three open the second one.
  const char* p = row;
  while (const char* open = strstr(p, "%%%")) {
    const char* close = strstr(open + 3, "%%%");
    if (!close) {
      KD_LOG(4, "Unbalanced template variable starting at %d.\n", static_cast<int>(open - row));
      // The remainder, unmatched opening included, is copied as it stands by the last Append.
      break;
    }
    out.Append(p, size_t(open - p));
    const std::string_view name(open + 3, size_t(close - open - 3));
    bool known = false;
    for (int i = 0; i < count; ++i) {
      if (name == values[i].name) {
        out.Append(values[i].value);
        known = true;
        break;
      }
    }
    if (!known) KD_LOG(4, "Template variable %s undefined.\n", CStr(name));
    p = close + 3;
  }
  out.Append(p);
}

}  // namespace

// The query decides before the path does: delete, createdir and publish are looked at in this
// order, and only then is the path served. Delete and createdir call RequireRV first, so a request
// without the server's token throws before a name is claimed or anything on the disk changes.
void KDClient::OnGet() {
  KestrelDiskAPI& disk = RequireDisk();
  const CStr path(DiskPath());
  if (GetQueryInt("delete=", 0) == 1) {
    RequireRV();
    std::unique_ptr<KDVolumeClaims::Hold> hold;
    // Claims the path with its whole tree. The hold lives to the end of this block, so the delete
    // and the dropping of locks and properties below are one step for other requests that claim
    // these names.
    if (!ClaimNames({NameOf(path.c_str(), true)}, hold)) return;
    disk.DeletePath(path.c_str(), 0, nullptr);
    // Locks and dead properties are kept by path, apart from the disk. Left in place, they would
    // apply to a new entry created later under the same name.
    if (KDVolumeLocks* locks = Locks()) locks->DropAt(RoutedDisk(), path.c_str());
    if (KDServer* server = VolumeServer()) server->Properties().Drop(StoreKey(RoutedDisk()), path.c_str());
    CStr header("Location: ");
    if (MappingFound()) header.Append(GetPrefix());
    header.Append(GetParentDiskPath(path.c_str(), true));
    // The '/' makes the redirected request arrive with a trailing slash, so the browser gets the
    // parent folder's page directly.
    header.Append("/\r\n");
    SendResponse(302, nullptr, nullptr, 0, header.c_str());
    return;
  }
  if (GetQueryInt("createdir=", 0) == 1) {
    RequireRV();
    CStr name;
    GetQueryString("dir=", name);
    // The name must be a single path component, because it is appended to the request's folder:
    // "new" in "/docs" makes "/docs/new", and in the root, whose path is empty, "/new".
    // ForbiddenName adds "." and ".." to what is refused.
    if (name.IsEmpty() || strpbrk(name.c_str(), "/\\:?*\"<>") || ForbiddenName(name.c_str())) {
      SendTextResponse(412, "Invalid directory name");
      return;
    }
    const CStr folder = path + "/" + name;
    if (IgnoredName(folder.c_str())) {
      RefuseIgnoredName();
      return;
    }
    std::unique_ptr<KDVolumeClaims::Hold> hold;
    if (!ClaimNames({NameOf(folder.c_str(), false)}, hold)) return;
    disk.CreateDirectory(folder.c_str(), 0);
    SendFolderRedirect();
    return;
  }
  if (GetQueryInt("publish=", 0) == 1) {
    PublishFiles();
    return;
  }
  // The slash alone selects the folder page. "/docs/" is listed here, while "/docs" goes to
  // SendFile, which looks the entry up and redirects if it is a folder.
  if (TrailingSlash()) {
    OnGetDirectory();
    return;
  }
  SendFile(path.c_str());
}

void KDClient::OnGetDirectory() { SendFolder(true); }

void KDClient::SendFile(const char* path) {
  KestrelDiskAPI& disk = RequireDisk();
  const std::unique_ptr<DirectoryEntry> entry = IgnoredName(path) ? nullptr : disk.GetFileInfo(path);
  if (!entry) {
    SendResponse(404, "text/plain", nullptr, 0);
    return;
  }
  if (entry->isDirectory) {
    // A folder named without its slash: send the browser to the folder's page.
    SetTrailingSlash(true);
    SendFolderRedirect();
    return;
  }
  if (AnswerPreconditions(entry.get())) return;
  // The range starts empty, so the file is sent whole unless the header below sets it. Time and
  // tag come from the entry just looked up and are sent with a 200 as well as a 206.
  StreamContext stream{this, path, LastModified(*entry), "ETag: " + EntityTag(*entry) + "\r\n", {}};
  const char* range = GetHeader("Range", nullptr);
  // When If-Range names another state of the file, the Range header is ignored and the whole file
  // goes out, so that a client does not join parts of two versions.
  if (range && RangeApplies(*entry)) {
    stream.range = ParseRange(range);
    CStr fullPath(MappingFound() ? GetPrefix() : CStr());
    fullPath.Append(path);
    // Applies only to a range that was understood: with two or more other requests counted for
    // this address and path, the request is refused. The mapping prefix is put back in front
    // because the path inside a disk does not tell disks apart.
    if (stream.range.start >= 0 && VolumeServer() &&
        VolumeServer()->CountOtherRequests(Peer().sin_addr.s_addr, fullPath) >= 2) {
      SendTextResponse(500, "Too many simultaneous range requests");
      return;
    }
  }
  disk.ReadFile(path, StreamBlock, &stream, false, false, 0);
  // StreamBlock sends the head, so a read that delivered no block, as for an empty file, has
  // answered nothing yet.
  if (!ResponseStarted()) SendResponse(200, "application/octet-stream", nullptr, 0);
}

void KDClient::OnHead() {
  const std::unique_ptr<DirectoryEntry> entry =
      IgnoredName(DiskPath()) ? nullptr : RequireDisk().GetFileInfo(DiskPath());
  if (!entry) {
    SendResponse(404, "text/plain", nullptr, 0);
    return;
  }
  if (AnswerPreconditions(entry.get())) return;
  if (entry->isDirectory) {
    // The head of what GET answers: the redirect to the folder's name with '/', or its
    // page (or listing) with the page's true length.
    if (!TrailingSlash()) {
      SetTrailingSlash(true);
      SendFolderRedirect();
      return;
    }
    SendFolder(false);
    return;
  }
  const CStr etag = "ETag: " + EntityTag(*entry) + "\r\n";
  // A null body with a length announces the size without sending data, the form StreamBlock also
  // uses ahead of its blocks. A Range header plays no part here: the length is that of the whole
  // file.
  SendResponse(200, GetMimeType(DiskPath()), nullptr, entry->fileSize, etag.c_str(), -1, LastModified(*entry));
}

void KDClient::SendFolder(bool withBody) {
  bool found = false;
  const std::unique_ptr<DirectoryList> list = RequireDisk().GetDirectoryListing(DiskPath(), &found);
  if (!found || !list) {
    SendTextResponse(404, "Directory does not exist");
    return;
  }
  CStr format;
  GetQueryString("format=", format);
  // Only the exact, lower-case "xml" selects the listing; a missing or different value gives the
  // HTML page.
  const bool xml = format.View() == "xml";
  const CStr text = xml ? XMLListing(*list) : HTMLListing(*list);
  const char* type = xml ? "application/xml" : "text/html; charset=utf-8";
  // HEAD: the same head, the length of the body it leaves out.
  SendResponse(200, type, withBody ? text.c_str() : nullptr, int64_t(text.Length()));
}

// Entries keep the order of the list, without the sorting HTMLListing does, and the version
// archive entry is not left out. A folder is marked twice, by isdir and by a '/' after its name.
CStr KDClient::XMLListing(const DirectoryList& list) {
  CStr xml("<?xml version=\"1.0\" encoding=\"utf-8\" ?><directory>");
  for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e)) {
    if (IgnoredName(e->path)) continue;
    xml.AppendFormat("<directoryentry isdir=\"%d\" size=\"%lld\" mtime=\"%s\">", e->isDirectory ? 1 : 0,
                     static_cast<long long>(e->fileSize), FormatHTTPDate(ShownTime(*e)));
    xml.Append(WebText(e->LeafName()));
    if (e->isDirectory) xml.Append('/');
    xml.Append("</directoryentry>");
  }
  xml.Append("</directory>");
  return xml;
}

CStr KDClient::HTMLListing(const DirectoryList& list) {
  std::vector<const DirectoryEntry*> entries;
  for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e))
    if (!IsVersionArchive(*e) && !IgnoredName(e->path)) entries.push_back(e);
  // Folders come first, then names in byte order, so capitals precede small letters: "Zoo" stands
  // before "apple".
  std::sort(entries.begin(), entries.end(), [](const DirectoryEntry* a, const DirectoryEntry* b) {
    if (a->isDirectory != b->isDirectory) return a->isDirectory;
    return strcmp(a->LeafName(), b->LeafName()) < 0;
  });

  const std::string_view page(kPageTemplate);
  const std::string_view startMarker("<!-- kd:directorylisting -->");
  const std::string_view endMarker("<!-- kd:enddirectorylisting -->");
  // Splits the template into head, row and tail; the start marker stays with the head and the end
  // marker with the tail. The positions are used as found, so both markers must remain in
  // kPageTemplate, in this order.
  const size_t rowStart = page.find(startMarker) + startMarker.size();
  const size_t rowEnd = page.find(endMarker);
  const CStr row(page.substr(rowStart, rowEnd - rowStart));

  // The token goes only into a page whose request carried it: a page fetched without it
  // (by whoever could not know it) gives nothing away.
  const bool withRV = RequestCarriesRV();
  const CStr rv = withRV ? VolumeServer()->RequestVerification() : CStr();
  const CStr rvQuery = withRV ? "?rv=" + rv : CStr();

  // The page's own variables are filled before the rows go in, so that a name that reads
  // like a variable stays a name.
  const bool writable = RequireDisk().HasAccess(kDiskAccessWrite);
  const auto fill = [&](CStr text) {
    text.Replace("%%%uploadvisible%%%", writable ? "visible" : "hidden");
    text.Replace("%%%product%%%", "Kestrel Disk Server Edition");
    text.Replace("%%%rvquery%%%", rvQuery.c_str());
    text.Replace("%%%rv%%%", rv.c_str());
    return text;
  };
  CStr html = fill(CStr(page.substr(0, rowStart)));
  for (const DirectoryEntry* e : entries) {
    CStr link = URLEncode(e->LeafName(), false, true, kURLSafeNoApostrophe);
    if (e->isDirectory) link.Append('/');
    // The names must match the variables of the row. Only folder links carry the token on: with
    // the token "abc" a folder "pics" links to "pics/?rv=abc", and a file "a.txt" just to "a.txt".
    const RowValue values[] = {
        {"link", link},
        {"query", e->isDirectory ? rvQuery : CStr()},
        {"name", WebText(e->LeafName())},
        {"size", e->isDirectory ? CStr() : CStr::Format("%lld", static_cast<long long>(e->fileSize))},
        {"mtime", FormatHTTPDate(ShownTime(*e))},
    };
    AppendRow(html, row.c_str(), values, int(sizeof(values) / sizeof(values[0])));
  }
  html.Append(fill(CStr(page.substr(rowEnd))));
  return html;
}

CStr KDClient::EntryHref(const DirectoryEntry& e) const {
  CStr href("http://");
  href.Append(WebText(GetHeader("Host", "")));
  if (MappingFound()) href.Append(WebText(URLEncode(GetPrefix().c_str(), false, false, kURLSafe).c_str()));
  if (e.path[0] != '\0') {
    href.Append('/');
    href.Append(WebText(URLEncode(e.path + 1, false, false, kURLSafe).c_str()));
  }
  if (e.isDirectory) href.Append('/');
  return href;
}

namespace {

// The properties the volume computes itself, by the name a PROPFIND asks for them.
bool IsComputed(const KDVolumeProperties::Name& n, const DirectoryEntry& e, bool locksShown) {
  // Must agree with what the loop in OnPropFind writes: true means the property is already in the
  // answer, so a name asked for is not reported as 404. The attributes count only when they are
  // not zero, because the element is left out otherwise.
  if (n.ns.View() == "urn:schemas-microsoft-com:") return n.name.View() == "Win32FileAttributes" && e.GetWAttr(0) != 0;
  if (n.ns.View() != "DAV:") return false;
  const std::string_view name = n.name.View();
  if (name == "displayname" || name == "creationdate" || name == "getcontentlength" || name == "getlastmodified" ||
      name == "resourcetype" || name == "iscollection" || name == "supportedlock")
    return true;
  if (name == "getcontenttype" || name == "getetag") return !e.isDirectory;
  if (name == "lockdiscovery") return locksShown;
  return false;
}

}  // namespace

void KDClient::OnPropFind() {
  KestrelDiskAPI& disk = RequireDisk();
  // A request without a Depth header counts as "infinity" and is refused just below.
  const char* depth = GetHeader("Depth", "infinity");
  // A whole tree is not listed in one answer (RFC 4918 9.1): the client asks folder by
  // folder. A refusal of the request, not a failure of the volume.
  if (strcasecmp(depth, "infinity") == 0) {
    SendResponse(403, "text/xml; charset=\"utf-8\"",
                 "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:error xmlns:a=\"DAV:\"><a:propfind-finite-depth/>"
                 "</a:error>",
                 -1);
    return;
  }
  if (strcmp(depth, "0") != 0 && strcmp(depth, "1") != 0) {
    SendTextResponse(400, "Invalid Depth");
    return;
  }
  // What the body asks for (none: every property); a body that is not well-formed XML,
  // or not a propfind, is refused, as WebDAV clients expect.
  KDVolumeProperties::Request asked;
  if (BufferedBodyLength() > 0) {
    CStr reason;
    const KDVolumeProperties::Parse parsed =
        KDVolumeProperties::ParsePropFind(BufferedBody(), size_t(BufferedBodyLength()), asked, reason);
    if (parsed != KDVolumeProperties::kOK) {
      SendTextResponse(parsed == KDVolumeProperties::kTooLarge ? 413 : 400,
                       ("Invalid PROPFIND request body: " + reason).c_str());
      return;
    }
  }
  const std::unique_ptr<DirectoryEntry> entry = IgnoredName(DiskPath()) ? nullptr : disk.GetFileInfo(DiskPath());
  if (!entry) {
    SendResponse(404, "text/plain", nullptr, 0);
    return;
  }
  std::unique_ptr<DirectoryList> list;
  // Stays null for depth 0 and for a file; the answer then describes only the requested resource.
  if (depth[0] == '1' && entry->isDirectory) list = disk.GetDirectoryListing(DiskPath(), nullptr);
  const char* host = GetHeader("Host", nullptr);
  // Every href is built from the Host, and the size estimate below takes its length, so there is
  // no answer without it.
  if (!host) {
    SendResponse(400, nullptr, nullptr, 0);
    return;
  }
  // Pointers into entry and list, which must both outlive the loop below. The requested resource
  // comes first, its members after it.
  std::vector<const DirectoryEntry*> entries{entry.get()};
  if (list)
    for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e))
      if (!IsVersionArchive(*e) && !IgnoredName(e->path)) entries.push_back(e);

  KDServer* server = VolumeServer();
  const CStr storeKey = server ? StoreKey(RoutedDisk()) : CStr();
  // Asked once for the disk, like anyLocks below, so that a volume without dead properties or
  // locks is spared a lookup for each entry.
  const bool anyDead = server && server->Properties().IsOpen() && server->Properties().Any(storeKey);
  const bool named = asked.kind == KDVolumeProperties::Request::kProp;
  // An estimate of the size: 200 for the frame, and for each entry the host, the prefix, twice the
  // path and 700 for the elements. With "localhost:8080", "/vol" and "/docs" that is 14 + 4 + 10 +
  // 700 = 728, so 2384 for three entries.
  CStr xml(unsigned(200 + entries.size() * (strlen(host) + GetPrefix().Length() + 2 * strlen(DiskPath()) + 700)));
  xml.Append("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\">");
  KDVolumeLocks* locks = Locks();
  const bool anyLocks = locks && locks->Count() > 0;
  // The lock kinds offered, where the body asks for them (allprop leaves them out).
  const auto askedFor = [&](const char* ns, const char* name) {
    for (const KDVolumeProperties::Name& n : asked.names)
      if (n.ns.View() == ns && n.name.View() == name) return true;
    return false;
  };
  const bool askedSupportedLock = askedFor("DAV:", "supportedlock");
  // One response for each entry. The computed properties are written whatever the body asked for;
  // the request's kind governs only the dead ones and the 404 part.
  for (const DirectoryEntry* e : entries) {
    xml.Append("<a:response xmlns:Z=\"urn:schemas-microsoft-com:\"><a:href>");
    xml.Append(EntryHref(*e));
    xml.Append("</a:href><a:propstat><a:prop><a:displayname>");
    xml.Append(WebText(e->LeafName()));
    xml.Append("</a:displayname><a:creationdate>");
    xml.Append(FormatISO8601Date(e->GetCTime(e->modifiedTime)));
    xml.Append("</a:creationdate>");
    // Always eight hex digits: an attribute value of 32 is written as 00000020.
    if (const unsigned wattr = e->GetWAttr(0))
      xml.AppendFormat("<Z:Win32FileAttributes>%08x</Z:Win32FileAttributes>", wattr);
    if (!e->isDirectory) {
      xml.AppendFormat("<a:getcontenttype>%s</a:getcontenttype>", GetMimeType(e->path));
      xml.Append("<a:getetag>");
      xml.Append(WebText(EntityTag(*e).c_str()));
      xml.Append("</a:getetag>");
    }
    xml.AppendFormat("<a:getcontentlength>%lld</a:getcontentlength><a:getlastmodified>",
                     static_cast<long long>(e->isDirectory ? 0 : e->fileSize));
    xml.Append(FormatHTTPDate(ShownTime(*e)));
    xml.Append("</a:getlastmodified><a:resourcetype>");
    if (e->isDirectory) xml.Append("<a:collection/>");
    xml.Append("</a:resourcetype><a:iscollection>");
    xml.Append(e->isDirectory ? "1" : "0");
    xml.Append("</a:iscollection>");
    // Set per entry, and only when a lockdiscovery element was written. A request that names the
    // property for an unlocked entry gets it back in the 404 part.
    bool locksShown = false;
    if (anyLocks) {
      const CStr discovery = LockDiscoveryXML(e->path);
      if (!discovery.IsEmpty()) {
        xml.Append("<a:lockdiscovery>");
        xml.Append(discovery);
        xml.Append("</a:lockdiscovery>");
        locksShown = true;
      }
    }
    if (askedSupportedLock) xml.Append(kSupportedLock);
    // Dead properties: every one for allprop, the named ones for prop.
    std::vector<KDVolumeProperties::Property> dead;
    if (anyDead) dead = server->Properties().Get(storeKey, e->path);
    // Points into asked.names, which does not change during the loop.
    std::vector<const KDVolumeProperties::Name*> missing;
    // Counts on through the found and the missing properties, so that no two of these elements in
    // a response are given the same number.
    int prefix = 0;
    // A named property is looked for among the dead ones first, then among the computed ones, and
    // is missing if neither has it. The allprop kind writes every dead property with its value,
    // the remaining kind only their names as empty elements.
    if (named) {
      for (const KDVolumeProperties::Name& n : asked.names) {
        const auto found =
            std::find_if(dead.begin(), dead.end(), [&](const KDVolumeProperties::Property& p) { return p.name == n; });
        if (found != dead.end())
          xml.Append(KDVolumeProperties::ElementXML(*found, prefix++));
        else if (!IsComputed(n, *e, locksShown))
          missing.push_back(&n);
      }
    } else if (asked.kind == KDVolumeProperties::Request::kAllProp) {
      for (const KDVolumeProperties::Property& p : dead) xml.Append(KDVolumeProperties::ElementXML(p, prefix++));
    } else {
      for (const KDVolumeProperties::Property& p : dead)
        xml.Append(KDVolumeProperties::EmptyElementXML(p.name, prefix++));
    }
    xml.Append("</a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat>");
    if (!missing.empty()) {
      // What was asked for and is not there (RFC 4918 9.1).
      xml.Append("<a:propstat><a:prop>");
      for (const KDVolumeProperties::Name* n : missing) xml.Append(KDVolumeProperties::EmptyElementXML(*n, prefix++));
      xml.Append("</a:prop><a:status>HTTP/1.1 404 Not Found</a:status></a:propstat>");
    }
    xml.Append("</a:response>");
  }
  xml.Append("</a:multistatus>");
  SendResponse(207, "text/xml; charset=\"utf-8\"", xml.c_str(), xml.Length());
}
