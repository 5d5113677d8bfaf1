// kd-test-labels: threads
// The object operations every storage back end offers, run unchanged against each one
// (StorageBackends.h): what online disks and backup vaults rely on whatever holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/KFoundFile.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelNumbers.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/net/support/StorageBackends.h"
#include "tests/support/GuardedThread.h"

namespace {

// Sums bytes per category, so a transfer reported in several calls still compares equal to the
// object's size. category indexes totals unchecked and must stay below kBandwidthCategoryCount.
class RecordingReporter : public BandwidthReporter {
 public:
  void ReportBandwidth(int, int category, int64_t bytes) override { totals[category] += bytes; }
  int64_t totals[kBandwidthCategoryCount] = {};
};

// Bytes that show a misplaced range: every position differs from its neighbours.
std::string Pattern(size_t size) {
  std::string data(size, 0);
  // i * 7 alone would repeat after 256 bytes; i / 251 shifts later stretches. Position 0 holds 0
  // while position 256 holds (1792 + 1) & 0xFF = 1, so a read that is off by 256 shows too.
  for (size_t i = 0; i < size; i++) data[i] = char((i * 7 + i / 251) & 0xFF);
  return data;
}

// Names that need encoding in paths and queries, or escaping in XML, or that sort
// differently as bytes than as text. (s3rver reports a folder only when it holds an
// object of its own, and lists in file-path order: the names keep both orders alike.)
const std::vector<std::string>& AwkwardNames() {
  // "a b", "a+b" and "a%20b" have to stay three objects: decoding once too often, or taking a plus
  // for a space, would merge them and shorten the listing.
  static const std::vector<std::string> names = {
      "a b",
      "a+b",
      "a%20b",
      "a&b<c>\"'",
      "tab\tname",
      "(p)*~!'",
      "Zebra",
      "\xc3\xbc"
      "mlaut/\xc3\xa9t\xc3\xa9",
      "deep/er/still/leaf",
      "deep/er/x",
      "deep/top",
      "z-last",
  };
  return names;
}

// Gives the order listings are compared with. std::string compares its chars as unsigned, so
// "Zebra" comes before "a b" and the name starting with \xc3 comes after "z-last".
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // byte order
  return names;
}

// Runs each test once per back end. The parameter is a plain pointer that the fixture does not
// own.
class StorageConformance : public NetTest, public ::testing::WithParamInterface<StorageBackend*> {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // NetTest::SetUp puts the default host settings back, so hosts pointed at before it would be
    // lost.
    Backend().PointHosts();
  }
  StorageBackend& Backend() const { return *GetParam(); }
  // Listings with an empty prefix are compared with exactly the names a test wrote, so the bucket
  // must start out empty.
  std::unique_ptr<BaseStorageRequest> NewBucketRequest() { return Backend().NewRequest(Backend().NewBucket()); }
};

// Follows one object through its life. The time and etag the write returns are the reference that
// the later calls must repeat exactly.
TEST_P(StorageConformance, ObjectsAreWrittenReadAndInspected) {
  const auto request = NewBucketRequest();
  RecordingReporter reporter;
  request->SetBandwidthReporter(&reporter);
  const std::string data = Pattern(300000);
  MemoryBody body(data);
  CStr etag;
  const int64_t written =
      request->WriteFile("dir/object", int64_t(data.size()), MemoryBody::Read, &body, true, nullptr, &etag);
  EXPECT_EQ(std::string(etag.View()), HexMD5(data));
  // Only nearness to the local clock is asked here, since the time need not be taken from it.
  EXPECT_NEAR(double(written), double(GetCurrentTime()), 600);

  ReadSink sink;
  EXPECT_EQ(ReadObject(*request, "dir/object", sink), written);
  // Compared as a bool, so that a mismatch does not print 300000 bytes of binary data.
  EXPECT_TRUE(sink.data == data);
  // Body bytes alone count: headers added to either total would push it above 300000.
  EXPECT_EQ(reporter.totals[kBandwidthWrite], int64_t(data.size()));
  EXPECT_EQ(reporter.totals[kBandwidthRead], int64_t(data.size()));

  int64_t size = 0;
  CStr headEtag;
  EXPECT_EQ(request->GetLastModifiedTime("dir/object", &size, &headEtag), written);
  EXPECT_EQ(size, int64_t(data.size()));
  EXPECT_EQ(headEtag, etag);
  int64_t modified = 0;
  EXPECT_EQ(request->GetObjectEtag("dir/object", &modified), etag);
  EXPECT_EQ(modified, written);
  EXPECT_TRUE(request->CheckObjectExists("dir/object"));
  // Looks only for the digits of the etag, which leaves the spelling and order of the header lines
  // to the back end.
  EXPECT_NE(std::string(request->GetFileHeaders("dir/object").View()).find(HexMD5(data)), std::string::npos);

  // A second write replaces the object.
  PutObject(*request, "dir/object", "replaced");
  // ReadSink appends, so the first sink would hold the old and the new bytes joined.
  ReadSink again;
  ReadObject(*request, "dir/object", again);
  EXPECT_EQ(again.data, "replaced");

  request->DeleteFile("dir/object");
  EXPECT_FALSE(request->CheckObjectExists("dir/object"));
}

TEST_P(StorageConformance, ReadsStartAtTheOffsetAsked) {
  const auto request = NewBucketRequest();
  const std::string data = Pattern(5000);
  PutObject(*request, "ranged", data);
  // The last offset is 4999 of 5000 and leaves a single byte. The casts give the braced list one
  // element type, which the loop needs.
  for (const size_t offset : {size_t(1), size_t(2048), data.size() - 1}) {
    SCOPED_TRACE(offset);
    ReadSink sink;
    ReadObject(*request, "ranged", sink, int64_t(offset));
    EXPECT_TRUE(sink.data == data.substr(offset)) << sink.data.size();
  }
}

TEST_P(StorageConformance, EmptyObjects) {
  const auto request = NewBucketRequest();
  const int64_t time = request->WriteEmptyFile("empty", true);
  EXPECT_GT(time, 0);
  // Starts at a wrong value, so that the 0 checked below must come from the call.
  int64_t size = 7;
  CStr etag;
  EXPECT_EQ(request->GetLastModifiedTime("empty", &size, &etag), time);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(etag, "d41d8cd98f00b204e9800998ecf8427e");
}

// A missing object is reported in two ways: reading it or fetching its headers throws with status
// 404, while the queries answer -1, an empty etag or false. Callers depend on which is which.
TEST_P(StorageConformance, MissingObjects) {
  const auto request = NewBucketRequest();
  ReadSink sink;
  KDException e;
  EXPECT_EQ(ThrownCode([&] { ReadObject(*request, "missing", sink); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 404);
  // The body of the error answer must not reach the data callback as if it were content.
  EXPECT_TRUE(sink.data.empty());
  EXPECT_EQ(ThrownCode([&] { request->GetFileHeaders("missing"); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 404);
  int64_t size = 9;
  EXPECT_EQ(request->GetLastModifiedTime("missing", &size, nullptr), -1);
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(request->GetObjectEtag("missing", nullptr).IsEmpty());
  EXPECT_FALSE(request->CheckObjectExists("missing"));
  request->DeleteFile("missing");  // deleting what is not there succeeds
}

TEST_P(StorageConformance, RefusedCredentials) {
  const std::string bucket = Backend().NewBucket();
  const auto refused = Backend().RefusedRequest(bucket);
  KDException e;
  EXPECT_EQ(ThrownCode([&] { PutObject(*refused, "x", "data"); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, Backend().RefusedStatus());
  // A refusal has to throw here too. Answering false would make an object nobody was allowed to
  // look at seem absent.
  EXPECT_EQ(ThrownCode([&] { refused->CheckObjectExists("x"); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, Backend().RefusedStatus());
  // Asks again with accepted credentials, to prove that the refused write left nothing behind.
  EXPECT_FALSE(Backend().NewRequest(bucket)->CheckObjectExists("x"));
}

TEST_P(StorageConformance, ListingsOfAwkwardNames) {
  const auto request = NewBucketRequest();
  // Each object holds its own name as content, so the size and etag of a listed entry can be
  // worked out below from the name alone.
  for (const std::string& name : AwkwardNames()) PutObject(*request, name, name);

  ListingCollector all;
  CStr marker;
  request->GetObjectListCB("", ListingCollector::Add, &all, &marker, 0, nullptr);
  EXPECT_EQ(all.Names(), Sorted(AwkwardNames()));
  EXPECT_TRUE(marker.IsEmpty());
  for (const ListedEntry& e : all.entries) {
    EXPECT_EQ(e.type, fotObject);
    EXPECT_EQ(e.size, int64_t(e.name.size()));
    EXPECT_EQ(e.etag, HexMD5(e.name)) << e.name;
    EXPECT_NEAR(double(e.time), double(GetCurrentTime()), 600);
  }

  ListingCollector prefixed;
  request->GetObjectListCB("deep/", ListingCollector::Add, &prefixed, nullptr, 0, nullptr);
  EXPECT_EQ(prefixed.Names(), (std::vector<std::string>{"deep/er/still/leaf", "deep/er/x", "deep/top"}));

  // With a delimiter each folder is reported once, in order among the objects.
  ListingCollector folders;
  request->GetObjectListCB("deep/", ListingCollector::Add, &folders, nullptr, 0, "/");
  // An assertion that ends the test, because the next lines index both entries. The two objects
  // under "deep/er/" fold into one folder.
  ASSERT_EQ(folders.Names(), (std::vector<std::string>{"deep/er/", "deep/top"}));
  EXPECT_EQ(folders.entries[0].type, fotFolder);
  EXPECT_EQ(folders.entries[1].type, fotObject);
  // Whole listings hold objects only.
  EXPECT_EQ(TakeNames(request->GetObjectList("deep/", nullptr, 0, "/")), std::vector<std::string>{"deep/top"});

  // A callback stops the listing at once.
  ListingCollector first;
  // The collector stores an entry before it answers false, so the fourth is kept and the count is
  // 4, not 3.
  first.stopAt = 4;
  request->GetObjectListCB("", ListingCollector::Add, &first, nullptr, 0, nullptr);
  EXPECT_EQ(first.entries.size(), 4u);
}

// More objects than one page of any back end holds: every name once, in order.
TEST_P(StorageConformance, ListingsAcrossPages) {
  const auto request = NewBucketRequest();
  std::vector<std::string> names;
  for (int i = 0; i < 1100; i++) {
    char name[32];
    // Four padded digits make number order and byte order agree. Every hundredth name, eleven in
    // all, gets a suffix that needs encoding, and "page/0100 a+b" still sorts between "page/0099"
    // and "page/0101".
    std::snprintf(name, sizeof name, i % 100 == 0 ? "page/%04d a+b" : "page/%04d", i);
    names.push_back(name);
  }
  // Written by several threads through the one request.
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<GuardedThread> writers;
  for (int t = 0; t < 8; t++) {
    writers.emplace_back([&] {
      // The atomic increment gives each index to exactly one thread. A thread stops at its first
      // index past the end, so next finishes at 1100 + 8.
      for (size_t i = next++; i < names.size(); i = next++) {
        try {
          PutObject(*request, names[i], "p");
        } catch (const KDException&) {
          // Counted here and asserted after the joins, so that a failed write shows up as such and
          // not as a gap in the listing.
          failures++;
        }
      }
    });
  }
  // The writers use locals by reference, so they must have ended before a failed assertion can
  // return from the test.
  for (GuardedThread& w : writers) w.join();
  ASSERT_EQ(failures.load(), 0);

  ListingCollector all;
  CStr marker;
  request->GetObjectListCB("page", ListingCollector::Add, &all, &marker, 0, nullptr);
  EXPECT_EQ(all.Names(), Sorted(names));
  EXPECT_TRUE(marker.IsEmpty());

  // A listing stopped on its first page goes on from the marker it leaves.
  ListingCollector first;
  first.stopAt = 150;
  CStr resume;
  request->GetObjectListCB("page", ListingCollector::Add, &first, &resume, 0, nullptr);
  ASSERT_EQ(first.entries.size(), 150u);
  // The marker is the last name delivered, and the listing that resumes starts behind it: 150
  // names, then the other 950, with none repeated. The same variable carries the marker in and is
  // empty once the end is reached.
  EXPECT_EQ(std::string(resume.View()), first.entries.back().name);
  ListingCollector rest;
  request->GetObjectListCB("page", ListingCollector::Add, &rest, &resume, 0, nullptr);
  std::vector<std::string> joined = first.Names();
  for (const ListedEntry& e : rest.entries) joined.push_back(e.name);
  EXPECT_EQ(joined, Sorted(names));
  EXPECT_TRUE(resume.IsEmpty());
}

TEST_P(StorageConformance, BucketsAreCreatedFoundAndDeleted) {
  const std::string bucket = Backend().NewBucket();
  const auto request = Backend().NewRequest(bucket);
  PutObject(*request, "one", "1");
  PutObject(*request, "two/deeper", "2");
  EXPECT_TRUE(request->BucketExists(bucket.c_str()));
  const std::vector<std::string> buckets = TakeNames(request->GetBucketList());
  // Looks for the one bucket instead of comparing the whole list, as other tests may have left
  // theirs.
  EXPECT_NE(std::find(buckets.begin(), buckets.end(), bucket), buckets.end());
  EXPECT_FALSE(request->BucketExists((bucket + "-not").c_str()));

  // A bucket that holds objects is not deleted as empty.
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->DeleteEmptyBucket(); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 409);
  // Unlike DeleteEmptyBucket, this removes the bucket although "one" and "two/deeper" are still in
  // it.
  request->DeleteBucket(bucket.c_str());
  EXPECT_FALSE(request->BucketExists(bucket.c_str()));
  request->DeleteBucket(bucket.c_str());  // nothing left to do
}

TEST_P(StorageConformance, ServerSideCopy) {
  const auto request = NewBucketRequest();
  PutObject(*request, "source", "copied bytes");
  // A back end without such a copy answers false, and the test then counts as skipped, not failed.
  if (!Backend().CopyServerSide(*request, "source", "target"))
    GTEST_SKIP() << Backend().Name() << " copies through the storage gateway";
  ReadSink sink;
  ReadObject(*request, "target", sink);
  EXPECT_EQ(sink.data, "copied bytes");
}

// GoogleTest builds the test names from Name(), which must therefore be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StorageConformance, ::testing::ValuesIn(StorageBackends()),
                         [](const ::testing::TestParamInfo<StorageBackend*>& info) { return info.param->Name(); });

}  // namespace
