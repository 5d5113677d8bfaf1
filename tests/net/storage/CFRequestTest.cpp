#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/files/KFoundFile.h"
#include "foundation/text/KestrelDates.h"
#include "net/http/KestrelHosts.h"
#include "net/storage/CFRequest.h"
#include "tests/net/support/CFTestSupport.h"
#include "tests/net/support/S3TestSupport.h"

namespace {

// Drops the bucket and keeps one entry per call, so a test can tell one total for a whole listing
// from one report per page.
class RecordingReporter : public BandwidthReporter {
 public:
  void ReportBandwidth(int, int category, int64_t bytes) override { reports.push_back({category, bytes}); }
  std::vector<std::pair<int, int64_t>> reports;
};

// The padding makes the order of the names the order of the numbers: n0009 sorts before n0010,
// while n9 would sort after n10. Paging depends on that order, and four digits hold it up to 9999.
std::string Numbered(int i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "n%04d", i);
  return buffer;
}

// One listing page in the provider's form, of the given object elements.
std::string Page(const std::string& objects) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"c\">" + objects + "</container>";
}
// Leaving out the hash makes an entry that the listing skips. The name goes into the XML as it is,
// so it must not contain markup characters.
std::string Object(const std::string& name, bool withHash = true) {
  return "<object><name>" + name + "</name>" + (withHash ? "<hash>d41d8cd98f00b204e9800998ecf8427e</hash>" : "") +
         "<bytes>0</bytes><content_type>x</content_type><last_modified>2009-02-03T05:26:32.612278</last_modified>"
         "</object>";
}
// A canned 200 reply with this body, as JSON for Script.
std::string Reply(const std::string& body) {
  std::string escaped;
  // A quote or backslash gets its backslash here and is then appended by the last branch. Of the
  // control characters only CR, LF and 0x05 are handled; a name with another one needs its own
  // branch, or the script is not valid JSON.
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\x05') {
      escaped += "\\u0005";
    } else {
      escaped += c;
    }
  }
  return "{\"status\": 200, \"body\": \"" + escaped + "\"}";
}

// Object reads are GETs too, so listings are told apart by their query. The match depends on
// format and limit standing next to each other in this order.
std::vector<SeenRequest> Listings(const std::vector<SeenRequest>& seen) {
  std::vector<SeenRequest> out;
  for (const SeenRequest& r : seen) {
    if (r.method == "GET" && r.path.find("format=xml&limit=") != std::string::npos) out.push_back(r);
  }
  return out;
}

class CFRequests : public CFStandinTest {};

TEST_F(CFRequests, TokenExchangeGivesTheStorageURLWithoutScheme) {
  CFRequest request;
  CStr url("unchanged"), token("unchanged");
  request.GetMossoAccountInfo(kCFUser, kCFApiKey, url, token);
  EXPECT_EQ(std::string(url.View()), Standin().Host() + "/v1/AUTH_kestrel");
  EXPECT_FALSE(token.IsEmpty());
  const SeenRequest auth = SeenRequests(Standin()).back();
  EXPECT_EQ(auth.path, "/auth");
  EXPECT_EQ(auth.Header("X-Auth-User"), kCFUser);
  EXPECT_EQ(auth.Header("X-Auth-Key"), kCFApiKey);

  // The preset texts show that a failed exchange writes neither output, so a caller keeps the URL
  // and token it had.
  CStr keptURL("kept"), keptToken("kept");
  KDException refused;
  EXPECT_EQ(ThrownCode([&] { request.GetMossoAccountInfo(kCFUser, "wrong", keptURL, keptToken); }, &refused),
            xHTTPBadResult);
  EXPECT_EQ(refused.resultCode, 401);
  EXPECT_EQ(keptURL, "kept");
  EXPECT_EQ(keptToken, "kept");

  // A reply that grants nothing is no success.
  Standin().Script(R"([{"status": 204, "headers": ["X-Storage-Token: tok"]}])");
  // The reply has a success status and a token but no storage URL. That still fails, and the token
  // that did arrive is not handed out alone.
  EXPECT_EQ(ThrownCode([&] { request.GetMossoAccountInfo(kCFUser, kCFApiKey, keptURL, keptToken); }),
            xParseHeaderFailed);
  EXPECT_EQ(keptToken, "kept");
}

// Expiring the tokens on the server leaves the request with its old one. The refusal reaches the
// caller as an exception, not as "object does not exist".
TEST_F(CFRequests, RefusedTokenFailsWith401) {
  const auto request = NewCFRequest("c");
  PutObject(*request, "a", "data");
  Standin().Control("/control/expire");
  KDException refused;
  EXPECT_EQ(ThrownCode([&] { request->CheckObjectExists("a"); }, &refused), xHTTPBadResult);
  EXPECT_EQ(refused.resultCode, 401);
  // A refusal is not repeated.
  EXPECT_EQ(SeenRequests(Standin()).back().method, "HEAD");
  // Counts the HEADs, since the last request alone would look the same after a repeat. One is the
  // whole cost of a 401, against five for a 404 further down.
  size_t heads = 0;
  for (const SeenRequest& r : SeenRequests(Standin())) heads += r.method == "HEAD";
  EXPECT_EQ(heads, 1u);
}

TEST(CFEndpoint, StorageURLSplitsIntoHostAndPath) {
  // The URL is cut at the first slash after the host: a port stays with the host, a missing path
  // becomes "/" and a leading scheme is dropped. The service net flag only puts "snet-" before the
  // host.
  const struct {
    const char* url;
    bool serviceNet;
    const char* host;
    const char* path;
  } cases[] = {
      {"storage101.example.com/v1/AUTH_x", false, "storage101.example.com", "/v1/AUTH_x"},
      {"storage101.example.com/v1/AUTH_x", true, "snet-storage101.example.com", "/v1/AUTH_x"},
      {"storage101.example.com:8443", false, "storage101.example.com:8443", "/"},
      {"https://storage101.example.com/v1/AUTH_x", false, "storage101.example.com", "/v1/AUTH_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CFRequest request;
    request.SetStorageEndpoint(c.url, "tok", c.serviceNet);
    EXPECT_EQ(request.Host(), c.host);
    EXPECT_EQ(request.StoragePath(), c.path);
    EXPECT_TRUE(request.UseSSL());
    // Turning SSL off has no effect on this kind of request, even for an endpoint given without a
    // scheme.
    request.SetUseSSL(false);
    EXPECT_TRUE(request.UseSSL());
  }
}

TEST(CFEndpoint, ObjectURLsAndHeaderBlocks) {
  CFRequest request;
  request.SetStorageEndpoint("h:1/v1/AUTH_x", "tok", false);
  request.SetBucket("my files", true);
  // In an object name the slash stays a separator while space and plus are escaped and the tilde
  // is kept. In a container name the slash is escaped as well, as the "../other" case shows.
  EXPECT_EQ(request.GetObjectURL("a b/c+d~", false), "/v1/AUTH_x/my%20files/a%20b/c%2bd~");
  EXPECT_EQ(request.GetObjectURL("x", true), "https://h:1/v1/AUTH_x/my%20files/x");
  // A container name cannot reach beyond its own path segment.
  request.SetBucket("../other", true);
  EXPECT_EQ(request.GetObjectURL("x", false), "/v1/AUTH_x/..%2fother/x");

  // Without headers from the caller the block gets a default content type. Headers that bring
  // their own Content-Type take its place, so the block does not name two types.
  const std::string plain(request.MakeAuthHeaders(nullptr).View());
  EXPECT_TRUE(plain.starts_with("Date: ")) << plain;
  EXPECT_NE(plain.find("\r\nX-Storage-Token: tok\r\nContent-Type: application/octet-stream\r\n"), std::string::npos)
      << plain;
  const std::string typed(request.MakeAuthHeaders("Content-Type: text/plain\r\nX-Object-Meta-A: 1\r\n").View());
  EXPECT_NE(typed.find("X-Storage-Token: tok\r\nContent-Type: text/plain\r\nX-Object-Meta-A: 1\r\n"),
            std::string::npos);
  EXPECT_EQ(typed.find("octet-stream"), std::string::npos);
}

// Path and query are encoded differently: the same space is %20 in the object's path but a plus in
// the prefix, and the slash stays plain in the path but becomes %2f in the query.
TEST_F(CFRequests, NamesAndPrefixesAreEncodedOnTheWire) {
  const auto request = NewCFRequest("c");
  PutObject(*request, "a b/c", "1");
  ListingCollector found;
  request->GetObjectListCB("a b/", ListingCollector::Add, &found, nullptr, 0, nullptr);
  EXPECT_EQ(found.Names(), std::vector<std::string>{"a b/c"});
  const std::vector<SeenRequest> seen = SeenRequests(Standin());
  bool put = false;
  for (const SeenRequest& r : seen) put |= r.method == "PUT" && r.path == "/v1/AUTH_kestrel/c/a%20b/c";
  EXPECT_TRUE(put);
  EXPECT_EQ(Listings(seen).back().path, "/v1/AUTH_kestrel/c?format=xml&limit=500&marker=&prefix=a+b%2f");
  EXPECT_EQ(seen.back().Header("X-Storage-Token"), std::string(request->Token().View()));
}

// Pages hold 500 objects; only a full page is followed by another, which starts after
// the page's last name.
TEST_F(CFRequests, ListingsPageAtFiveHundred) {
  // The counts lie around the page limit. 0 takes one request; 500 fills a page, so a second
  // request is needed to learn that nothing follows; 501 takes a second request for the one object
  // left.
  for (const int count : {0, 500, 501}) {
    SCOPED_TRACE(count);
    const std::string container = "pages" + std::to_string(count);
    const auto lister = NewCFRequest(container);
    for (int i = 0; i < count; i++) PutObject(*lister, Numbered(i), "x");
    // The server's record goes on through all three containers, so the listings seen so far are
    // counted here and cut off before the check.
    const size_t listingsBefore = Listings(SeenRequests(Standin())).size();
    RecordingReporter reporter;
    lister->SetBandwidthReporter(&reporter);
    ListingCollector found;
    CStr marker;
    lister->GetObjectListCB("", ListingCollector::Add, &found, &marker, 0, nullptr);
    ASSERT_EQ(found.entries.size(), size_t(count));
    // An empty marker tells the caller that the listing is complete and needs no further call.
    EXPECT_TRUE(marker.IsEmpty());
    std::vector<SeenRequest> listings = Listings(SeenRequests(Standin()));
    listings.erase(listings.begin(), listings.begin() + long(listingsBefore));
    ASSERT_EQ(listings.size(), count >= 500 ? 2u : 1u);
    if (count >= 500) {
      // Names start at n0000, so the last of the first 500 is n0499.
      EXPECT_NE(listings[1].path.find("&marker=n0499&"), std::string::npos) << listings[1].path;
    }
    // One report of the listing's bytes.
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0].first, kBandwidthRead);
    EXPECT_GT(reporter.reports[0].second, 0);
  }
}

TEST_F(CFRequests, EntriesWithoutHashAreSkippedButCountTowardThePage) {
  const auto request = NewCFRequest("c");
  std::string objects;
  // Entry 7 has no hash, so the page holds 500 elements but only 499 usable ones. If only those
  // counted, the page would seem not full, the listing would end there and "z" would be lost.
  for (int i = 0; i < 500; i++) objects += Object(Numbered(i), i != 7);
  Standin().Script("[" + Reply(Page(objects)) + ", " + Reply(Page(Object("z"))) + "]");
  ListingCollector found;
  request->GetObjectListCB("", ListingCollector::Add, &found, nullptr, 0, nullptr);
  ASSERT_EQ(found.entries.size(), 500u);  // 499 of the first page and "z"
  // With n0007 left out the later names move up by one, so index 7 holds n0008.
  EXPECT_EQ(found.entries[7].name, Numbered(8));
  EXPECT_EQ(found.entries.back().name, "z");
  EXPECT_EQ(found.entries[0].etag, "d41d8cd98f00b204e9800998ecf8427e");
}

// A full page asks for a next one, which must start after the last name. Here no entry has a name,
// so the marker would stay the same and the same page would be requested again and again; the
// listing throws instead.
TEST_F(CFRequests, FullPageOfUnusableEntriesDoesNotRepeatForever) {
  const auto request = NewCFRequest("c");
  std::string objects;
  for (int i = 0; i < 500; i++) objects += "<object><bytes>0</bytes></object>";
  Standin().Script("[" + Reply(Page(objects)) + "]");
  ListingCollector found;
  EXPECT_EQ(ThrownCode([&] { request->GetObjectListCB("", ListingCollector::Add, &found, nullptr, 0, nullptr); }),
            xBadXML);

  // A marker taken from an earlier page is quoted by its head.
  Standin().Script("[" + Reply(Page(objects)) + "]");
  // The marker holds a line feed and 5000 letters. The message must show the line feed as
  // backslash n and cut the rest, so that a name from the server can neither break a log line nor
  // flood it.
  CStr marker(std::string_view("z\n" + std::string(5000, 'z')));
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->GetObjectListCB("", ListingCollector::Add, &found, &marker, 0, nullptr); }, &e),
            xBadXML);
  EXPECT_TRUE(e.errorDetails.StartsWith("Listing page does not move past the marker z\\nzzz"))
      << e.errorDetails.c_str();
  EXPECT_LT(e.errorDetails.Length(), 1200u);
}

// The name ends in a separate "c" literal because \x05c in one literal would be read as a single
// hex escape.
TEST_F(CFRequests, ControlCharactersInNamesSurviveTheListing) {
  const auto request = NewCFRequest("c");
  // CR and other control bytes come back; a noncharacter of a name stays itself (it is
  // not read as a control byte).
  const std::string controlled = std::string("a\rb\x05") + "c";
  const std::string noncharacter = "n\xEF\xB7\x95";
  Standin().Script("[" + Reply(Page(Object(controlled) + Object(noncharacter))) + "]");
  ListingCollector found;
  request->GetObjectListCB("", ListingCollector::Add, &found, nullptr, 0, nullptr);
  EXPECT_EQ(found.Names(), (std::vector<std::string>{controlled, noncharacter}));

  // The document breaks off inside a name. It must fail as a parse error, not pass as a short
  // listing.
  Standin().Script("[" + Reply("<container><object><name>broken") + "]");
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->GetObjectListCB("", ListingCollector::Add, &found, nullptr, 0, nullptr); }, &e),
            xXMLParseFailed);
  EXPECT_TRUE(std::string(e.errorDetails.View()).starts_with("XML Parse Error: ")) << e.errorDetails.c_str();
}

// Objects show up late at the provider: a 404 is asked again four times before it
// counts, so a missing object costs five requests.
TEST_F(CFRequests, MissingObjectsAreAskedForFiveTimes) {
  const auto request = NewCFRequest("c");
  // Each call has its own way to say "not there": the delete simply returns, the check is false,
  // the time is -1 and the ETag is empty. None of them throws.
  const struct {
    const char* name;
    const char* method;
    std::function<void()> call;
  } cases[] = {
      {"delete", "DELETE", [&] { request->DeleteFile("gone"); }},
      {"exists", "HEAD", [&] { EXPECT_FALSE(request->CheckObjectExists("gone")); }},
      {"time", "HEAD",
       [&] {
         // Starts at 5 so that the 0 afterwards proves that the size is written even when the
         // object is missing.
         int64_t size = 5;
         EXPECT_EQ(request->GetLastModifiedTime("gone", &size, nullptr), -1);
         EXPECT_EQ(size, 0);
       }},
      {"etag", "HEAD", [&] { EXPECT_TRUE(request->GetObjectEtag("gone", nullptr).IsEmpty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The difference counts only the requests of this call: the first one and four repeats make 5.
    const size_t before = SeenRequests(Standin()).size();
    c.call();
    const std::vector<SeenRequest> seen = SeenRequests(Standin());
    ASSERT_EQ(seen.size() - before, 5u);
    EXPECT_EQ(seen.back().method, c.method);
  }
  // An object that shows up on the second attempt is found.
  PutObject(*request, "late", "x");
  Standin().Script(R"([{"status": 404}])");
  EXPECT_TRUE(request->CheckObjectExists("late"));
}

TEST_F(CFRequests, ContainersAreListedCreatedAndDeleted) {
  const auto request = NewCFRequest("first");
  PutObject(*request, "a", "12345");
  request->CreateAndSetBucket("second", nullptr);
  request->CreateAndSetBucket("second", nullptr);  // existing: fine
  const std::vector<std::string> names = TakeNames(request->GetBucketList());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  const FoundFileListPtr list(request->GetBucketList());
  // For a container the size is the sum of its objects' bytes, here the five of "12345". The list
  // belongs to the caller, and the smart pointer frees it.
  EXPECT_EQ(list->First()->fileSize, 5);

  // A container that holds objects is refused; DeleteBucket empties it first.
  request->SetBucket("first", true);
  KDException refused;
  // The 409 comes from the server because "a" is still stored. It must reach the caller, unlike
  // the missing container below, which counts as success.
  EXPECT_EQ(ThrownCode([&] { request->DeleteEmptyBucket(); }, &refused), xHTTPBadResult);
  EXPECT_EQ(refused.resultCode, 409);
  request->DeleteBucket("first");
  EXPECT_FALSE(request->BucketExists("first"));

  // Nothing is deleted for a container that is not there.
  Standin().Clear();
  // Uses a fresh request and a cleared record, so that the loop does not see the DELETEs sent for
  // "first".
  const auto other = NewCFRequest();
  other->DeleteBucket("never");
  for (const SeenRequest& r : SeenRequests(Standin())) EXPECT_NE(r.method, "DELETE");
  other->SetBucket("never", true);
  other->DeleteEmptyBucket();  // a missing container counts as deleted

  // Entries without name, bytes or count are left out.
  Standin().Script("[" +
                   Reply("<account><container><name>x</name><count>1</count><bytes>2</bytes></container>"
                         "<container><name>y</name><bytes>2</bytes></container></account>") +
                   "]");
  // "y" has no count and is left out, although its name and bytes are there.
  EXPECT_EQ(TakeNames(other->GetBucketList()), std::vector<std::string>{"x"});
}

TEST_F(CFRequests, ContentIsVerifiedAgainstTheETag) {
  const auto request = NewCFRequest("c");
  PutObject(*request, "a", "data");
  Standin().Script(R"([{"status": 200, "headers": ["ETag: 00000000000000000000000000000000"], "body": "data"}])");
  ReadSink sink;
  // The digest is known only once the whole body has been read, so the sink may already hold the
  // data when this throws; a caller must not use it before the call returns.
  EXPECT_EQ(ThrownCode([&] { request->ReadFile("a", ReadSink::OnData, ReadSink::OnHeader, &sink, 0); }),
            xContentVerificationFailed);
  // A resumed read must start where asked.
  Standin().Script(R"([{"status": 200, "body": "data"}])");
  ReadSink tail;
  // The read asks for the data from byte 2, but the reply is a 200 with the whole body. A caller
  // already holding "da" would end up with "dadata", so the reply is refused.
  EXPECT_EQ(ThrownCode([&] { request->ReadFile("a", ReadSink::OnData, ReadSink::OnHeader, &tail, 2); }),
            xInvalidHTTPRange);
}

}  // namespace
