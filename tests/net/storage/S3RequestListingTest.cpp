// kd-test-labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/KFoundFile.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelHosts.h"
#include "net/storage/S3Request.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/GuardedThread.h"

namespace {

std::string Key(int i) {
  char buffer[16];
  // Four padded digits make the byte order of the keys their numeric order, so entry i of a
  // listing is Key(i) and a page ends at a predictable key. This holds up to k9999; k10000 would
  // sort before k1001.
  std::snprintf(buffer, sizeof buffer, "k%04d", i);
  return buffer;
}

// Two full pages of 1000 and a half page of 500. The tests below write out the page ends k0999 and
// k1999 and the remainder of 500, so they change together with this number.
constexpr int kManyKeys = 2500;

// A bucket of 2500 keys written once for the suite by several threads through one
// request.
class S3Listing : public S3rverTest {
 protected:
  // Runs once, before the first test's own SetUp, so it has to point S3 at the server itself.
  static void SetUpTestSuite() {
    PointS3At(SharedS3rver().Port(), "");
    many_ = NewBucket();
    const auto request = NewS3Request(many_);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<GuardedThread> writers;
    for (int t = 0; t < 8; t++) {
      writers.emplace_back([&] {
        // The shared counter hands each index to exactly one thread. A thread stops at its first
        // number past the end, so the counter finishes at 2508: 2500 keys and one surplus draw for
        // each of the 8 threads.
        for (int i = next++; i < kManyKeys; i = next++) {
          try {
            PutObject(*request, Key(i), "x");
          } catch (const KDException&) {
            // Only counted here; the verdict is given on the main thread once the writers are
            // done.
            failures++;
          }
        }
      });
    }
    // The threads hold references to the request and both counters, so they must end before the
    // failures are read and before these locals go out of scope.
    for (GuardedThread& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0);
  }

  // Static because the fixture object is made anew for each test while the bucket outlives them. A
  // test that added or removed keys here would break the counts in the others.
  static std::string many_;
};

std::string S3Listing::many_;

TEST_F(S3Listing, ListingOf2500KeysTakesThreePages) {
  const auto request = NewS3Request(many_);
  RecordingSigner signer;
  request->SetRequestSigner(&signer);
  ListingCollector all;
  CStr marker("left over");
  marker = "";
  // The marker works both ways: it says after which key to start and receives where to continue. A
  // count limit of 0 means no limit, so this one call fetches page after page to the end.
  request->GetObjectListCB("", ListingCollector::Add, &all, &marker, 0, nullptr);
  // Fatal on a mismatch, because the loop below indexes up to the expected count.
  ASSERT_EQ(all.entries.size(), size_t(kManyKeys));
  for (int i = 0; i < kManyKeys; i++) ASSERT_EQ(all.entries[size_t(i)].name, Key(i));
  EXPECT_EQ(all.entries[0].etag, HexMD5("x"));
  EXPECT_EQ(all.entries[0].size, 1);
  // A wide tolerance of 600, since the keys were written at suite set-up and other tests may have
  // run in between.
  EXPECT_NEAR(double(all.entries[0].time), double(GetCurrentTime()), 600);
  EXPECT_TRUE(marker.IsEmpty());
  const std::string base = "/" + many_ + "?prefix=";
  // A marker is exclusive: the first page ends with k0999, which is sent as the marker, and the
  // next begins with k1000. The third page is not truncated, so no fourth request follows.
  EXPECT_EQ(signer.Paths(), (std::vector<std::string>{base, base + "&marker=k0999", base + "&marker=k1999"}));
  // Only the bucket is signed; the listing parameters are not.
  EXPECT_TRUE(signer.Strings().back().ends_with("\n/" + many_)) << signer.Strings().back();
}

// Threads share one request and its clock offset: an attempt dated with the offset
// before another thread corrected it is still repeated.
TEST_F(S3Listing, SkewedAttemptIsRepeatedAfterAnotherThreadCorrectedTheClock) {
  const auto request = NewS3Request(many_);
  request->SetClockOffset(3600);  // every thread's first attempt is refused as skewed
  std::atomic<int> found{0};
  std::atomic<int> failures{0};
  std::vector<GuardedThread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      // Thread t takes t, t+4, t+8 and so on, ten keys each. The four sets do not overlap, so the
      // total found must be exactly 40.
      for (int i = t; i < 40; i += 4) {
        try {
          found += request->CheckObjectExists(Key(i).c_str()) ? 1 : 0;
        } catch (const KDException&) {
          failures++;
        }
      }
    });
  }
  for (GuardedThread& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(found.load(), 40);
  // The offset of 3600 was replaced by a corrected one near zero, and the corrections by several
  // threads did not add up.
  EXPECT_LE(std::abs(request->ClockOffset()), 5);
}

TEST_F(S3Listing, CountLimitStopsBetweenPages) {
  const auto request = NewS3Request(many_);
  RecordingSigner signer;
  request->SetRequestSigner(&signer);
  ListingCollector first;
  CStr marker;
  // The limit is compared after a whole page has been reported: 1000 is below 1500, so a second
  // page is fetched; 2000 is not, so the listing stops there with 500 entries more than asked for.
  request->GetObjectListCB("", ListingCollector::Add, &first, &marker, 1500, nullptr);
  EXPECT_EQ(first.entries.size(), 2000u);  // pages are reported whole
  EXPECT_STREQ(marker.c_str(), "k1999");
  EXPECT_EQ(signer.Paths().size(), 2u);

  ListingCollector rest;
  // Passing the same marker back continues at k2000. The remaining 500 keys stay under the limit
  // and the last page is reached, which empties the marker: the caller's sign that nothing is
  // left.
  request->GetObjectListCB("", ListingCollector::Add, &rest, &marker, 1500, nullptr);
  ASSERT_EQ(rest.entries.size(), 500u);
  EXPECT_EQ(rest.entries[0].name, "k2000");
  EXPECT_TRUE(marker.IsEmpty());

  // The emptied marker starts from the first key again. Even a limit of 1 yields a full page of
  // 1000 names.
  const auto list = TakeNames(request->GetObjectList("", &marker, 1, nullptr));
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_STREQ(marker.c_str(), "k0999");
}

TEST_F(S3Listing, CallbackStopsTheListing) {
  const auto request = NewS3Request(many_);
  RecordingSigner signer;
  request->SetRequestSigner(&signer);
  ListingCollector stopping;
  stopping.stopAt = 10;
  CStr marker;
  request->GetObjectListCB("", ListingCollector::Add, &stopping, &marker, 0, nullptr);
  EXPECT_EQ(stopping.entries.size(), 10u);
  // A stop within a page leaves the marker at the last entry delivered, not at the page's last key
  // k0999, so a later call would go on with k0010 and skip nothing.
  EXPECT_STREQ(marker.c_str(), "k0009");
  EXPECT_EQ(signer.Paths().size(), 1u);

  // On the last page a stop still leaves nothing to continue from.
  ListingCollector last;
  last.stopAt = 2;
  // The marker key itself is not listed, so the page holds k2401 to k2499. The callback stops
  // after two of these 99, yet the marker comes back empty: a caller that stops a listing cannot
  // take an empty marker as proof that it saw every key.
  marker = "k2400";
  request->GetObjectListCB("", ListingCollector::Add, &last, &marker, 0, nullptr);
  EXPECT_EQ(last.Names(), (std::vector<std::string>{"k2401", "k2402"}));
  EXPECT_TRUE(marker.IsEmpty());
}

TEST_F(S3Listing, NamesAreRelativeToTheKeyPrefixAndFoldersAreReported) {
  // A bucket of its own, as this test writes and the shared one must keep its 2500 keys.
  const std::string bucket = NewBucket();
  const auto whole = NewS3Request(bucket);
  for (const char* key : {"disk1/a.txt", "disk1/docs/x y", "disk1/docs/z", "disk2/b", "top.txt"}) {
    PutObject(*whole, key, key);
  }
  ListingCollector top;
  whole->GetObjectListCB("", ListingCollector::Add, &top, nullptr, 0, "/");
  // With a delimiter the three keys below disk1/ fold into one entry. Folder names keep their
  // final slash in the callback.
  ASSERT_EQ(top.Names(), (std::vector<std::string>{"disk1/", "disk2/", "top.txt"}));
  EXPECT_EQ(top.entries[0].type, fotFolder);
  EXPECT_EQ(top.entries[0].size, 0);
  EXPECT_EQ(top.entries[0].etag, "");
  // A folder entry carries no size or ETag but still gets a time, close to the present.
  EXPECT_NEAR(double(top.entries[0].time), double(GetCurrentTime()), 60);
  EXPECT_EQ(top.entries[2].type, fotObject);
  EXPECT_EQ(top.entries[2].etag, HexMD5("top.txt"));
  // The folder list drops the final slash that the callback reports, and the object list below
  // leaves folders out altogether.
  EXPECT_EQ(TakeNames(whole->GetFolderList()), (std::vector<std::string>{"disk1", "disk2"}));
  EXPECT_EQ(TakeNames(whole->GetObjectList("", nullptr, 0, "/")), std::vector<std::string>{"top.txt"});

  // The part after the bucket becomes the key prefix disk1/, which is put before what is asked for
  // and taken off the names that come back.
  const auto disk = NewS3Request(bucket + "/disk1");
  RecordingSigner signer;
  disk->SetRequestSigner(&signer);
  EXPECT_EQ(TakeNames(disk->GetObjectList("", nullptr, 0, nullptr)),
            (std::vector<std::string>{"a.txt", "docs/x y", "docs/z"}));
  EXPECT_EQ(TakeNames(disk->GetObjectList("docs/x y", nullptr, 0, nullptr)), std::vector<std::string>{"docs/x y"});
  // The key prefix and the requested prefix are joined first and encoded as one value: a slash
  // becomes %2f and a space a plus sign.
  EXPECT_EQ(signer.Paths().back(), "/" + bucket + "?prefix=disk1%2fdocs%2fx+y");
  EXPECT_EQ(TakeNames(disk->GetFolderList()), std::vector<std::string>{"docs"});
  EXPECT_EQ(signer.Paths().back(), "/" + bucket + "?prefix=disk1%2f&delimiter=%2f");
}

TEST_F(S3Listing, BucketsAreCreatedFoundAndDeleted) {
  // A fixed name, so the bucket must not exist yet when the test begins; the deletion at the end
  // removes it again.
  const std::string bucket = "lifecycle-bucket";
  const auto request = NewS3Request("");
  // Creating also selects: the bucket becomes current and the folder after the slash becomes the
  // key prefix, with a slash added.
  request->CreateAndSetBucket((bucket + "/disk").c_str(), nullptr);
  EXPECT_TRUE(request->PathStyle());
  EXPECT_STREQ(request->KeyPrefix().c_str(), "disk/");
  // The folder part is ignored when looking for a bucket, whereas a name that starts with a slash
  // is not found.
  EXPECT_TRUE(request->BucketExists((bucket + "/disk").c_str()));
  EXPECT_FALSE(request->BucketExists(("/" + bucket).c_str()));
  EXPECT_FALSE(request->BucketExists("no-such-bucket"));
  EXPECT_TRUE(request->IsBucketUS(bucket.c_str()));
  const auto buckets = TakeNames(request->GetBucketList());
  EXPECT_NE(std::find(buckets.begin(), buckets.end(), bucket), buckets.end());

  // s3rver answers a bucket that exists with 409 whoever owns it.
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->CreateAndSetBucket(bucket.c_str(), nullptr); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 409);
  // The later writes and DeleteEmptyBucket name no bucket and depend on this selection having
  // survived the exception.
  EXPECT_STREQ(request->Bucket().c_str(), bucket.c_str());  // selected all the same

  for (const char* key : {"a", "f/b", "f/g/c"}) PutObject(*request, key, key);
  // DeleteEmptyBucket removes no objects first, so the server refuses it and the keys stay.
  // DeleteBucket further down empties the bucket before deleting it.
  EXPECT_EQ(ThrownCode([&] { request->DeleteEmptyBucket(); }, &e), xHTTPBadResult);
  EXPECT_STREQ(e.serverCode.c_str(), "BucketNotEmpty");
  EXPECT_TRUE(request->CheckObjectExists("f/g/c"));

  request->DeleteBucket(bucket.c_str());
  EXPECT_FALSE(request->BucketExists(bucket.c_str()));
  request->DeleteBucket(bucket.c_str());  // gone already: nothing to do
}

// S3 writes its replies in its API's namespace, s3rver in another, some stores in none:
// with no namespace named (the default) each is read in its own; with one named, only
// that one or none.
using S3ReplyNamespace = NetTest;

TEST_F(S3ReplyNamespace, ListingsAreReadInTheNamespaceOfTheirRoot) {
  const auto page = [](const std::string& xmlns) {
    // Both the object key and the folder begin with d/, the prefix handed to the parser below; a
    // key outside the prefix would be refused for a reason other than the namespace.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult" + xmlns +
           "><Name>b</Name><IsTruncated>false</IsTruncated><Contents><Key>d/a</Key>"
           "<LastModified>2009-10-12T17:50:30.000Z</LastModified><ETag>&quot;x&quot;</ETag><Size>7</Size></Contents>"
           "<CommonPrefixes><Prefix>d/f/</Prefix></CommonPrefixes></ListBucketResult>";
  };
  // A whole attribute with its leading space, pasted directly after the root element's name.
  const std::string amazon = std::string(" xmlns=\"") + kS3Namespace + "\"";
  const std::string s3rver = std::string(" xmlns=\"") + S3rverPeer::kXmlNamespace + "\"";
  const struct {
    const char* name;
    const char* setting;
    std::string xmlns;
    bool read;
  } cases[] = {
      {"S3's namespace", "", amazon, true},
      {"s3rver's namespace", "", s3rver, true},
      {"no namespace", "", "", true},
      {"the named namespace", kS3Namespace, amazon, true},
      {"none while one is named", kS3Namespace, "", true},
      {"another than the named one", kS3Namespace, s3rver, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the current settings so that only the namespace changes. Each case sets it
    // again, so the value named by an earlier case does not carry over.
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.s3XmlNamespace = c.setting;
    KestrelHosts::Set(hosts);
    const std::string body = page(c.xmlns);
    S3ListingPage listed;
    // A namespace that does not match is an error, not an empty page, which a caller would take
    // for an empty bucket.
    EXPECT_EQ(ThrownCode([&] { listed = S3Request::ParseListingPage(body.data(), body.size(), "d/", 5); }),
              c.read ? 0 : int(xBadXML));
    if (!c.read) continue;
    // Objects and common prefixes end up in one list of entries.
    ASSERT_EQ(listed.entries.size(), 2u);
    EXPECT_EQ(std::string(listed.entries[0].key.c_str()), "d/a");
    EXPECT_EQ(listed.entries[0].size, 7);
    EXPECT_EQ(std::string(listed.entries[1].key.c_str()), "d/f/");
  }
}

class S3ListingReplies : public S3StandinTest {
 protected:
  // A listing document in production's namespace.
  static std::string Page(const std::string& inner, bool truncated = false) {
    // In these raw strings the backslashes stay in the text. The page is pasted into a JSON string
    // by Reply, and only decoding that JSON turns them into quotes and a line end.
    return std::string(R"(<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\")") + kS3Namespace +
           R"(\"><Name>bucket</Name><IsTruncated>)" + (truncated ? "true" : "false") + "</IsTruncated>" + inner +
           "</ListBucketResult>";
  }
  // The default size does not fit in 32 bits, so a size cut short on the way would show. The
  // quotes of the ETag are written as entities, which also need no JSON escaping.
  static std::string Contents(const std::string& key, const std::string& etag = "&quot;x&quot;",
                              const std::string& size = "5000000000") {
    return "<Contents><Key>" + key + "</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified><ETag>" + etag +
           "</ETag><Size>" + size + "</Size></Contents>";
  }
  static std::string Prefix(const std::string& prefix) {
    return "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  }
  // The body goes into the JSON as it is, so a quote, backslash or line end in it must already be
  // escaped by the caller.
  static std::string Reply(const std::string& body, int status = 200) {
    return R"({"status": )" + std::to_string(status) + R"(, "body": ")" + body + R"("})";
  }
};

TEST_F(S3ListingReplies, EntriesAreReadFromThePage) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string multipart = "&quot;0123456789abcdef0123456789abcdef-12&quot;";
  // Besides two ordinary objects the page holds one without a size and an element the listing does
  // not know.
  Standin().Script("[" +
                   Reply(Page(Contents("disk/quoted", "&quot;" + md5 + "&quot;") + Contents("disk/multi", multipart) +
                              "<Contents><Key>disk/no-size</Key><LastModified>2009-10-12T17:50:30Z</LastModified>"
                              "<ETag>x</ETag></Contents>" +
                              "<Other/>" + Prefix("disk/p/"))) +
                   "]");
  const auto request = NewS3Request("bucket/disk");
  ListingCollector c;
  request->GetObjectListCB("", ListingCollector::Add, &c, nullptr, 0, "/");
  // The entry without a size is left out and the unknown element is passed over, neither failing
  // the page. The rest arrive in key order, not in the order of the document.
  ASSERT_EQ(c.Names(), (std::vector<std::string>{"multi", "p/", "quoted"}));
  // An ETag with a part count is not a plain MD5 and keeps its quotes; the plain one below loses
  // them.
  EXPECT_EQ(c.entries[0].etag, "\"0123456789abcdef0123456789abcdef-12\"");
  EXPECT_EQ(c.entries[0].size, 5000000000LL);
  // The page gives the time with a fraction of .000, which must read the same as a time without
  // one.
  EXPECT_EQ(c.entries[0].time, ParseISO8601Date("2009-10-12T17:50:30Z"));
  EXPECT_EQ(c.entries[2].etag, md5);
  EXPECT_EQ(SeenRequests(Standin())[0].path, "/bucket?prefix=disk%2f&delimiter=%2f");
}

TEST_F(S3ListingReplies, KeyOf1024BytesIsListedAndKeysOutsideThePrefixAreRefused) {
  // 5 bytes of prefix and 1019 more make exactly 1024, the longest key accepted. The limit applies
  // to the whole key, not to the shortened name.
  const std::string longest = "disk/" + std::string(1019, 'k');
  Standin().Script("[" + Reply(Page(Contents(longest))) + ", " + Reply(Page(Contents("disk/a") + Contents("other/b"))) +
                   "]");
  const auto request = NewS3Request("bucket/disk");
  ListingCollector c;
  request->GetObjectListCB("", ListingCollector::Add, &c, nullptr, 0, nullptr);
  EXPECT_EQ(c.Names(), std::vector<std::string>{longest.substr(5)});
  // One key outside the prefix fails the call, even next to a good one: taking five characters off
  // other/b would report a name that does not exist.
  EXPECT_EQ(ThrownCode([&] { request->GetObjectListCB("", ListingCollector::Add, &c, nullptr, 0, nullptr); }), xBadXML);
}

TEST_F(S3ListingReplies, MarkerAndKeysThatNeedEncodingCrossPages) {
  Standin().Script("[" + Reply(Page(Contents("x y/a b&amp;c+d%/\xc3\xa9?"), true)) + ", " +
                   Reply(Page(Contents("x y/z&lt;"))) + "]");
  const auto request = NewS3Request("bucket");
  ListingCollector c;
  request->GetObjectListCB("x y/", ListingCollector::Add, &c, nullptr, 0, nullptr);
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"x y/a b&c+d%/\xc3\xa9?", "x y/z<"}));
  const auto seen = SeenRequests(Standin());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/bucket?prefix=x+y%2f");
  // The marker is built from the decoded key: &amp; was read as & and is sent as %26. A literal
  // plus becomes %2b, since a bare plus stands for a space, and the two UTF-8 bytes of the
  // accented letter are encoded one by one.
  EXPECT_EQ(seen[1].path, "/bucket?prefix=x+y%2f&marker=x+y%2fa+b%26c%2bd%25%2f%c3%a9%3f");
}

TEST_F(S3ListingReplies, CarriageReturnsInKeysSurviveAndLineEndsDoNot) {
  // CR LF line ends around and between the elements, and a key holding CR and CR LF.
  std::string page = Page("\\r\\n" + Contents("a\\rb\\r\\nc") + "\\r\\n");
  // Searches for a backslash and an n, the two characters Page writes after the XML declaration,
  // and puts the escaped CR LF in their place.
  page.replace(page.find("\\n<ListBucketResult"), 2, "\\r\\n");
  Standin().Script("[" + Reply(page + "\\r\\n") + "]");
  const auto request = NewS3Request("bucket");
  ListingCollector c;
  request->GetObjectListCB("", ListingCollector::Add, &c, nullptr, 0, nullptr);
  // An XML parser turns a CR or CR LF in text into a single LF, which would make this key a, LF,
  // b, LF, c. Requests for that name would miss the object.
  EXPECT_EQ(c.Names(), std::vector<std::string>{"a\rb\r\nc"});
}

TEST_F(S3ListingReplies, ObjectsAndFoldersAreReportedInKeyOrder) {
  // S3 sends the objects before the folders; the next page starts after the last of
  // both in key order.
  Standin().Script("[" + Reply(Page(Contents("b") + Contents("d") + Prefix("a/") + Prefix("c/"), true)) + ", " +
                   Reply(Page(Contents("e"))) + "]");
  const auto request = NewS3Request("bucket");
  ListingCollector c;
  request->GetObjectListCB("", ListingCollector::Add, &c, nullptr, 0, "/");
  // Objects b, d and folders a/, c/ are merged into a/, b, c/, d before they are reported.
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"a/", "b", "c/", "d", "e"}));
  const auto seen = SeenRequests(Standin());
  ASSERT_EQ(seen.size(), 2u);
  // The marker is d, the greatest of the four, although c/ stood last in the document. Continuing
  // from c/ would list d twice.
  EXPECT_EQ(seen[1].path, "/bucket?prefix=&marker=d&delimiter=%2f");
}

TEST_F(S3ListingReplies, BadPagesAreRefused) {
  // The two truncated cases promise more but give no way forward: one has no key to continue from,
  // the other ends at the marker m that was sent, so following it would request the same page
  // forever. The key of 1025 bytes is one over the limit.
  const struct {
    const char* name;
    std::string reply;
    int code;
  } cases[] = {
      {"not XML", Reply("<ListBucketResult>"), xXMLParseFailed},
      {"another root", Reply("<Error><Code>x</Code></Error>"), xBadXML},
      {"another namespace", Reply(R"(<ListBucketResult xmlns=\"urn:x\"/>)"), xBadXML},
      {"truncated without entries", Reply(Page("", true)), xBadXML},
      {"truncated at the marker", Reply(Page(Contents("m"), true)), xBadXML},
      {"refused", Reply("<Error><Code>AccessDenied</Code></Error>", 403), xHTTPBadResult},
      {"empty key", Reply(Page(Contents(""))), xBadXML},
      {"key over 1024 bytes", Reply(Page(Contents(std::string(1025, 'k')))), xBadXML},
      {"negative size", Reply(Page(Contents("n", "x", "-1"))), xBadXML},
      {"size that is no number", Reply(Page(Contents("n", "x", "12abc"))), xBadXML},
      {"empty folder", Reply(Page(Prefix(""))), xBadXML},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin().Clear();
    Standin().Script("[" + c.reply + "]");
    const auto request = NewS3Request("bucket");
    ListingCollector collector;
    CStr marker("m");
    KDException e;
    EXPECT_EQ(
        ThrownCode([&] { request->GetObjectListCB("", ListingCollector::Add, &collector, &marker, 0, nullptr); }, &e),
        c.code);
    if (c.code == xXMLParseFailed) {
      EXPECT_TRUE(e.errorDetails.StartsWith("XML Parse Error: ")) << e.errorDetails.c_str();
    }
    // A failed call leaves the marker where it was, so the caller can try again from the same
    // place.
    EXPECT_STREQ(marker.c_str(), "m");
    // A bad page is neither fetched again nor followed by another.
    EXPECT_EQ(SeenRequests(Standin()).size(), 1u);
  }
}

TEST_F(S3ListingReplies, CallbackExceptionEndsTheListing) {
  // Marked as truncated, so a second request would follow if the exception did not end the
  // listing.
  Standin().Script("[" + Reply(Page(Contents("a") + Contents("b"), true)) + "]");
  const auto request = NewS3Request("bucket");
  KDException e;
  EXPECT_EQ(ThrownCode(
                [&] {
                  request->GetObjectListCB(
                      "",
                      [](FoundObjectType, const char*, int64_t, int64_t, const char*, void*) -> bool {
                        // The lambda never returns, so its result type has to be spelled out; it
                        // would otherwise be void and not fit the callback.
                        KD_THROW(xOperationAborted, "stop");
                      },
                      nullptr, nullptr, 0, nullptr);
                },
                &e),
            xOperationAborted);
  EXPECT_EQ(e.LocationCount(), 2);
  EXPECT_EQ(SeenRequests(Standin()).size(), 1u);
}

TEST_F(S3ListingReplies, BucketCreation) {
  const std::string ownedError = R"(<Error><Code>BucketAlreadyOwnedByYou</Code></Error>)";
  // One reply for each of the four creations below, in their order. A 409 counts as success when
  // the bucket is already the caller's own, and as an error when it is someone else's.
  Standin().Script("[" + Reply(ownedError, 409) + ", " + Reply("", 200) + ", " +
                   Reply("<Error><Code>BucketAlreadyExists</Code></Error>", 409) + ", " + Reply("", 200) + "]");
  const auto request = NewS3Request("");
  // With a region the bucket moves into the host name and the path is just a slash. Without one,
  // as in the next call, the request goes back to naming the bucket in the path and sends no body.
  request->CreateAndSetBucket("eu-bucket/disk", "EU");
  EXPECT_FALSE(request->PathStyle());
  EXPECT_STREQ(request->Host().c_str(), ("eu-bucket." + Endpoint()).c_str());
  request->CreateAndSetBucket("us-bucket", nullptr);
  EXPECT_TRUE(request->PathStyle());
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->CreateAndSetBucket("taken", nullptr); }, &e), xHTTPBadResult);
  EXPECT_STREQ(e.serverCode.c_str(), "BucketAlreadyExists");

  // The region is text inside the document, whatever it holds.
  request->CreateAndSetBucket("odd-bucket", "a</LocationConstraint><x>");

  const auto seen = SeenRequests(Standin());
  // Four calls, four requests: a 409 is not tried again.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_EQ(seen[0].Header("Host"), "eu-bucket." + Endpoint());
  EXPECT_EQ(seen[0].body,
            "<CreateBucketConfiguration><LocationConstraint>EU</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_EQ(seen[1].path, "/us-bucket");
  EXPECT_EQ(seen[1].body, "");
  // Escaping the opening bracket is enough to keep the region from ending its element; a closing
  // bracket may stand in XML text as it is.
  EXPECT_EQ(seen[3].body,
            "<CreateBucketConfiguration><LocationConstraint>a&lt;/LocationConstraint>&lt;x>"
            "</LocationConstraint></CreateBucketConfiguration>");
}

TEST_F(S3ListingReplies, LocationAnswers) {
  const std::string ns = kS3Namespace;
  const struct {
    std::string body;
    int code;
    bool us;
  } cases[] = {
      {R"(<LocationConstraint xmlns=\")" + ns + R"(\"/>)", 0, true},
      {R"(<LocationConstraint xmlns=\")" + ns + R"(\">US</LocationConstraint>)", 0, true},
      {R"(<LocationConstraint xmlns=\")" + ns + R"(\">EU</LocationConstraint>)", 0, false},
      {"<LocationConstraint>EU</LocationConstraint>", 0, false},
      {R"(<LocationConstraint xmlns=\"urn:x\">EU</LocationConstraint>)", xBadXML, false},
      {"EU", xXMLParseFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Standin().Clear();
    Standin().Script("[" + Reply(c.body) + "]");
    const auto request = NewS3Request("other");
    // Stays false when the call throws, which is what the two failing cases expect.
    bool us = false;
    // The bucket asked about is the one in the argument, without its folder, and not the one the
    // request was made for.
    EXPECT_EQ(ThrownCode([&] { us = request->IsBucketUS("photos/disk1"); }), c.code);
    EXPECT_EQ(us, c.us);
    const auto seen = SeenRequests(Standin());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/photos?location");
    // The question goes to the plain endpoint with the bucket in the path, not to a host named
    // after the bucket.
    EXPECT_EQ(seen[0].Header("Host"), Endpoint());
  }
}

TEST_F(S3ListingReplies, AccountWithoutBucketsThroughTheGatewaySigner) {
  const auto request = NewS3Request("");
  RecordingSigner signer;
  request->SetRequestSigner(&signer);
  KDException noBuckets = KD_EXCEPTION(xRequestSignDenied, "no buckets");
  noBuckets.serverCode = "NoBuckets";
  signer.FailWith(noBuckets);
  // This one refusal by the signer means an empty account and gives an empty list; a different
  // server code with the same exception code is passed on.
  EXPECT_TRUE(TakeNames(request->GetBucketList()).empty());
  KDException other = KD_EXCEPTION(xRequestSignDenied, "denied");
  other.serverCode = "AccessDenied";
  signer.FailWith(other);
  // The caller owns the returned list, so it is freed here should the call not throw.
  EXPECT_EQ(ThrownCode([&] { delete request->GetBucketList(); }), xRequestSignDenied);
  // Signing comes before sending, so a refused signature means that nothing reaches the server.
  EXPECT_TRUE(SeenRequests(Standin()).empty());
}

TEST_F(S3ListingReplies, DeleteBucketRetriesEachDeleteWithGrowingPauses) {
  const std::string buckets = std::string(R"(<ListAllMyBucketsResult xmlns=\")") + kS3Namespace +
                              R"(\"><Buckets><Bucket><Name>doomed</Name></Bucket></Buckets></ListAllMyBucketsResult>)";
  const std::string location = std::string(R"(<LocationConstraint xmlns=\")") + kS3Namespace + R"(\"/>)";
  const std::string denied = Reply("<Error><Code>AccessDenied</Code></Error>", 403);
  // The bound from both sides: a delete is tried once and then repeated up to ten times, so ten
  // failures still end well and the eleventh is final.
  for (const int failures : {10, 11}) {
    SCOPED_TRACE(failures);
    Standin().Clear();
    // The replies follow the steps of DeleteBucket: find the bucket in the list, ask for its
    // location, list its keys, delete each key, then delete the bucket. With eleven denials the
    // two closing 204 replies are never used.
    std::string script =
        "[" + Reply(buckets) + ", " + Reply(location) + ", " + Reply(Page(Contents("k1") + Prefix("p/")));
    for (int i = 0; i < failures; i++) script += ", " + denied;
    script += ", " + Reply("", 204) + ", " + Reply("", 204) + "]";
    Standin().Script(script);
    const auto request = NewS3Request("");
    std::vector<int> pauses;
    // Records the pauses instead of waiting; together they would come to 55 seconds.
    request->SetPauseSleeper([&](int ms) { pauses.push_back(ms); });
    const int code = ThrownCode([&] { request->DeleteBucket("doomed"); });
    const auto seen = SeenRequests(Standin());
    if (failures == 10) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(pauses, (std::vector<int>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}));
      // Three lookups, eleven attempts at k1 and one delete of the bucket. The exact count also
      // shows that the folder p/ gets no delete of its own.
      ASSERT_EQ(seen.size(), 3u + 11u + 1u);
      EXPECT_EQ(seen[3].method, "DELETE");
      EXPECT_EQ(seen[3].path, "/doomed/k1");
      EXPECT_EQ(seen.back().method, "DELETE");
      EXPECT_EQ(seen.back().path, "/doomed");
    } else {
      EXPECT_EQ(code, xHTTPBadResult);
      EXPECT_EQ(pauses.size(), 10u);
      EXPECT_EQ(seen.size(), 3u + 11u);  // the bucket is not deleted
    }
  }

  // A bucket that does not exist: nothing but the bucket list.
  Standin().Clear();
  // Only one reply is needed, because a name missing from the list ends the call before the
  // location or the keys are asked for, and without an exception.
  Standin().Script("[" + Reply(buckets) + "]");
  NewS3Request("")->DeleteBucket("missing");
  EXPECT_EQ(SeenRequests(Standin()).size(), 1u);
}

}  // namespace
