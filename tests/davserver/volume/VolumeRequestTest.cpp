// kd-test-labels: threads
// The volume's requests over disks of s3rver: routing by prefix, the special pages, the
// offline answer, byte ranges, folder pages and PROPFIND, the request token, escaping of
// names and the Host check.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "davserver/volume/KDServer.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "tests/davserver/volume/VolumeTestSupport.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The root element of a well-formed answer, or a failure.
bool ParsesAsXML(const std::string& text) {
  // The whole answer goes to the parser in one EndParse call. A parse that succeeds but leaves no
  // root element also counts as a failure.
  KXMLDocument doc;
  doc.BeginParse(true);
  return doc.EndParse(text.data(), text.size()) && doc.Root();
}

// Each test gets a running KDServer without any disk mapped and adds the mappings it needs itself.
// Requests travel over a real socket to port_, while Write and Read go to the disk directly, so a
// test can prepare or check the contents without the server.
class VolumeRequestTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    StartDisk();
    // The disk is started first and the server second, and TearDown undoes this in reverse,
    // because the server holds plain pointers to the disks mapped into it.
    server_ = std::make_unique<KDServer>(KDServer::kDefaultLogCapacity);
    server_->SetOnlineCheck([this] { return online_.load(); });
    // Port 0 lets the system choose a free port, so the number is known only after the socket
    // exists and is read back through ListenPort once the server has started.
    server_->AddListenSocket("127.0.0.1", 0);
    server_->Start();
    port_ = server_->ListenPort(0);
  }
  void TearDown() override {
    // The server may be missing if SetUp ended early. It is stopped and destroyed before second_
    // and the fixture's disk, so no request can still be using a disk that is going away.
    if (server_) server_->Stop();
    server_.reset();
    second_.reset();
    DiskTest::TearDown();
  }

  // A second disk, on a bucket of its own.
  KestrelDiskBase& SecondDisk() {
    // The returned disk belongs to second_ and lives until TearDown. Another call would replace
    // second_ and destroy the disk handed out before.
    second_ = std::make_unique<BucketManagerStandIn>(PlainDiskFactory(Backend::kS3, false));
    return second_->Start(settings_->AddDisk(NewS3rverBucket()));
  }

  // The headers are passed as raw lines, each ending in its own CRLF, as in "Depth: 0\r\n". The
  // Host is left to Exchange's default; tests of other hosts call Exchange themselves.
  HttpReply Send(const std::string& method, const std::string& target, const std::string& headers = "",
                 const std::string& body = "") {
    return Exchange(port_, method, target, headers, body);
  }
  HttpReply Get(const std::string& target, const std::string& headers = "") { return Send("GET", target, headers); }

  std::unique_ptr<KDServer> server_;
  std::unique_ptr<BucketManagerStandIn> second_;
  // Atomic because the test changes it while the server is running and reads it through the online
  // check.
  std::atomic<bool> online_{true};
  int port_ = 0;
};

// The prefix "/a" is also the beginning of "/ab" and "/abc" as plain text, so these mappings tell
// a match of whole path segments from a match of characters.
TEST_P(VolumeRequestTest, ARequestGoesToTheDiskOfTheLongestMatchingPrefixAndNowhereElse) {
  Write("/x", "disk a");
  KestrelDiskBase& other = SecondDisk();
  StringSource source(std::string("disk ab"));
  // The size, 7, is the length of "disk ab" and must follow that text if it changes.
  other.WriteFile("/x", 7, StringSource::Read, &source, false, false, nullptr, nullptr, nullptr, 0, nullptr);
  server_->AddDiskMapping(&Disk(), "/a", true);
  server_->AddDiskMapping(&other, "/ab", true);

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // "/ab/x" begins with both prefixes and goes to the longer one. "/abc/x" begins with both as
  // text too, but the next character after either is no slash, so it belongs to no disk.
  const Case cases[] = {
      {"/ab/x", 200, "disk ab"}, {"/a/x", 200, "disk a"}, {"/abc", 404, ""}, {"/abc/x", 404, ""}, {"/", 404, ""},
      {"/b/x", 404, ""},         {"/x", 404, ""},  // outside every prefix, though the disks hold a "/x"
  };
  for (const Case& c : cases) {
    const HttpReply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  CStr prefix;
  KestrelDiskAPI* disk = nullptr;
  bool finder = false;
  EXPECT_TRUE(server_->FindDiskMapping("/ab/x", prefix, disk, finder));
  EXPECT_EQ(std::string(prefix.c_str()), "/ab");
  EXPECT_EQ(disk, &other);
  // The outputs still hold the values of the successful lookup before, so the next two checks show
  // that a failed lookup clears them.
  EXPECT_FALSE(server_->FindDiskMapping("/abc", prefix, disk, finder));
  EXPECT_EQ(disk, nullptr);
  EXPECT_TRUE(prefix.IsEmpty());

  server_->RemoveDiskMapping(&other);
  // With "/ab" gone the request does not fall back to the shorter "/a".
  EXPECT_EQ(Get("/ab/x").status, 404);
  EXPECT_EQ(Get("/a/x").body, "disk a");
  // TearDown stops the server once more, so Stop has to accept a second call.
  server_->Stop();
}

TEST_P(VolumeRequestTest, SpecialPagesAndTheRequestLog) {
  // Without any disk: the greeting answers, the operations page needs a disk.
  EXPECT_EQ(Get("/~hello").body, "Hello world!");
  const HttpReply operations = Get("/~operations");
  EXPECT_EQ(operations.status, 500);
  EXPECT_TRUE(Contains(operations.body, "xNotConfigured")) << operations.body;

  server_->AddDiskMapping(&Disk(), "/a", true);
  Write("/x", "data");
  EXPECT_EQ(Get("/a/x").status, 200);
  // With remove=1 the log is returned and emptied in one request, so the entry seen here is
  // missing from the next reading.
  const HttpReply log = Get("/a/~logentries?remove=1");
  EXPECT_EQ(log.status, 200);
  EXPECT_TRUE(Contains(log.body, "|GET /a/x\n")) << log.body;
  const HttpReply after = Get("/a/~logentries");
  EXPECT_FALSE(Contains(after.body, "GET /a/x\n")) << after.body;

  // A log of capacity 2 holding three entries drops the oldest at the next addition.
  KDServer small(2);
  // Going over the capacity does not trim at once: after "three" the log still holds all three
  // entries. Adding "four" drops "one" and leaves "two", "three" and "four". This server is never
  // started, as its log works without a socket.
  for (const char* text : {"one", "two", "three"}) small.AddLogEntry(0, text);
  EXPECT_TRUE(Contains(small.GetLogText(false).c_str(), "|one\n"));
  small.AddLogEntry(0, "four");
  // The argument true empties the log after reading, which is why the last reading gives an empty
  // text.
  const std::string kept = small.GetLogText(true).c_str();
  EXPECT_FALSE(Contains(kept, "|one\n")) << kept;
  EXPECT_TRUE(Contains(kept, "|two\n|") || Contains(kept, "|two\n")) << kept;
  EXPECT_TRUE(Contains(kept, "|four\n")) << kept;
  EXPECT_EQ(std::string(small.GetLogText(false).c_str()), "");
}

TEST_P(VolumeRequestTest, OfflineEveryRequestButTheSpecialPagesIsRefused) {
  server_->AddDiskMapping(&Disk(), "/a", true);
  Write("/x", "data");
  // The server asks the check again for later requests, so changing the flag takes effect without
  // a restart, here and when it is set back below.
  online_ = false;
  for (const char* method : {"GET", "PROPFIND", "PUT", "DELETE"}) {
    const HttpReply reply = Send(method, "/a/x", "Depth: 0\r\n");
    EXPECT_EQ(reply.status, 500) << method;
    EXPECT_EQ(reply.body, "No Internet Connection Detected (offline mode)") << method;
  }
  EXPECT_EQ(Get("/a/~hello").body, "Hello world!");
  EXPECT_EQ(Get("/a/~logentries").status, 200);
  // Read from the disk itself, which shows that the refused PUT and DELETE did not reach the file.
  EXPECT_EQ(Read("/x"), "data");
  online_ = true;
  EXPECT_EQ(Get("/a/x").body, "data");
}

TEST_P(VolumeRequestTest, ByteRangesOfAThousandByteFile) {
  const std::string data = TestBytes(1000);
  Write("/r.bin", data);
  server_->AddDiskMapping(&Disk(), "/a", true);
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    // The slice of the file expected as the body. For the 416 answers both are 0, which makes the
    // expected body empty.
    size_t from, count;
  };
  // Both ends of a range are inclusive, so 100-199 is 100 bytes and 0-0 is one. An end past the
  // file is cut to 999. A suffix range and a list of ranges are answered with the whole file and
  // 200. A start at or past the size of 1000, or after its own end, gives 416.
  const Case cases[] = {
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-500", 200, "", 0, 1000},
      {"bytes=0-1,5-6", 200, "", 0, 1000},
      {"bytes=2000-", 416, "bytes */1000", 0, 0},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-100", 416, "bytes */1000", 0, 0},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Get("/a/r.bin", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.Header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(reply.body, data.substr(c.from, c.count)) << c.range;
  }
}

TEST_P(VolumeRequestTest, AThirdSimultaneousRangedGetOfOnePathIsRefused) {
  Write("/r.bin", TestBytes(1000));
  // The gate stands in front of the real disk and holds reads of one path until Release, so the
  // test decides how long a request stays in progress.
  GateDisk gate(Disk());
  server_->AddDiskMapping(&gate, "/g", true);
  gate.Hold("/r.bin");
  // Sized before the threads start, so each writes to its own element and the vector never moves.
  std::vector<HttpReply> replies(2);
  std::vector<GuardedThread> readers;
  for (int i = 0; i < 2; i++) readers.emplace_back([&, i] { replies[i] = Get("/g/r.bin", "Range: bytes=0-9\r\n"); });
  // The third request may be sent only when both readers are inside the disk; earlier, it could be
  // counted before one of them and be served. The result is checked without ending the test,
  // because the readers still have to be released and joined.
  const bool waiting = Eventually([&] { return gate.Waiting() == 2; });
  EXPECT_TRUE(waiting);
  const HttpReply third = Get("/g/r.bin", "Range: bytes=10-19\r\n");
  // The release comes before the joins, which would otherwise wait for readers still held at the
  // gate.
  gate.Release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(third.status, 500);
  EXPECT_EQ(third.body, "Too many simultaneous range requests");
  for (const HttpReply& r : replies) EXPECT_EQ(r.status, 206);
  // Once they ended, ranges are served again.
  EXPECT_EQ(Get("/g/r.bin", "Range: bytes=10-19\r\n").status, 206);
  // The gate is a local object and ends before TearDown stops the server, so its mapping must go
  // first.
  server_->RemoveDiskMapping(&gate);
}

// A download from a disk whose mapping is being removed ends at its next block (503
// when nothing was sent yet), so the removal need not wait out a long transfer.
TEST_P(VolumeRequestTest, ADownloadEndsWhenItsDiskIsBeingRemoved) {
  Write("/r.bin", TestBytes(1000));
  GateDisk gate(Disk());
  server_->AddDiskMapping(&gate, "/g", true);
  gate.Hold("/r.bin");
  HttpReply reply;
  GuardedThread reader([&] { reply = Get("/g/r.bin"); });
  // The download has to be held inside the disk before the removal begins, or the request might
  // find no mapping at all.
  const bool waiting = Eventually([&] { return gate.Waiting() == 1; });
  // The removal waits for the running request, which in turn waits at the gate, so it needs a
  // thread of its own.
  GuardedThread remover([&] { server_->RemoveDiskMapping(&gate); });
  // Only when the server counts the removal is the gate opened. Opened sooner, the download could
  // finish normally with 200.
  const bool removing = Eventually([&] { return server_->RemovalsInProgress() == 1; });
  gate.Release();
  reader.join();
  remover.join();
  // Checked after the joins, so a failed wait does not end the test with threads still running.
  ASSERT_TRUE(waiting && removing);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "The online disk is being removed");
  EXPECT_EQ(server_->RemovalsInProgress(), 0);
}

TEST_P(VolumeRequestTest, FolderPagesListingsAndHead) {
  server_->AddDiskMapping(&Disk(), "/a", true);
  MakeDirectory("/d");
  MakeDirectory("/d/a b");
  MakeDirectory("/d/z");
  Write("/d/b.txt", "bb");
  Write("/d/empty", "");

  const HttpReply page = Get("/a/d/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // Folders come first, each group by name: "a b/", then "z/", then "b.txt", although "b.txt"
  // would sort before "z". The space in the link is written as %20.
  const size_t folderA = page.body.find("href=\"a%20b/\"");
  const size_t folderZ = page.body.find("href=\"z/\"");
  const size_t file = page.body.find("href=\"b.txt\"");
  ASSERT_NE(folderA, std::string::npos) << page.body;
  ASSERT_NE(folderZ, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  EXPECT_LT(folderA, folderZ);
  EXPECT_LT(folderZ, file);
  EXPECT_TRUE(Contains(page.body, "Kestrel Disk Server Edition Web Access"));

  const HttpReply xml = Get("/a/d/?format=xml");
  EXPECT_EQ(xml.Header("Content-Type"), "application/xml");
  EXPECT_TRUE(ParsesAsXML(xml.body)) << xml.body;
  // The size is that of "bb". In this format too a folder's name ends in a slash, which the next
  // check looks for.
  EXPECT_TRUE(Contains(xml.body, "<directoryentry isdir=\"0\" size=\"2\"")) << xml.body;
  EXPECT_TRUE(Contains(xml.body, ">a b/</directoryentry>")) << xml.body;

  EXPECT_EQ(Get("/a/nowhere/").body, "Directory does not exist");
  const HttpReply empty = Get("/a/d/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  // Without the final slash a folder is redirected, because the relative links of its page resolve
  // only against an address that ends in a slash.
  const HttpReply folder = Get("/a/d");
  EXPECT_EQ(folder.status, 302);
  EXPECT_EQ(folder.Header("Location"), "/a/d/");

  const HttpReply head = Send("HEAD", "/a/d/b.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "2");
  EXPECT_EQ(head.Header("Content-Type"), "text/plain");
  EXPECT_EQ(Send("HEAD", "/a/d/none").status, 404);
}

TEST_P(VolumeRequestTest, PropfindDepthsAndHost) {
  server_->AddDiskMapping(&Disk(), "/a", true);
  MakeDirectory("/d");
  Write("/d/f.txt", "12345");
  const auto responses = [](const std::string& body) {
    size_t n = 0;
    // The space after the name keeps longer element names that begin the same way out of the
    // count.
    for (size_t at = body.find("<a:response "); at != std::string::npos; at = body.find("<a:response ", at + 1)) n++;
    return n;
  };
  const HttpReply zero = Send("PROPFIND", "/a/d/", "Depth: 0\r\n");
  EXPECT_EQ(zero.status, 207);
  EXPECT_EQ(responses(zero.body), 1u);
  EXPECT_TRUE(ParsesAsXML(zero.body)) << zero.body;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  EXPECT_TRUE(Contains(zero.body, "<a:href>http://" + host + "/a/d/</a:href>")) << zero.body;

  // The folder itself is one response and its file the other, which makes two; depth 0 gave the
  // folder alone.
  const HttpReply one = Send("PROPFIND", "/a/d/", "Depth: 1\r\n");
  EXPECT_EQ(responses(one.body), 2u);
  EXPECT_TRUE(Contains(one.body, "<a:href>http://" + host + "/a/d/f.txt</a:href>")) << one.body;
  EXPECT_TRUE(Contains(one.body, "<a:getcontentlength>5</a:getcontentlength>"));

  // A whole tree is not listed in one answer: refused with the precondition RFC 4918
  // names, not failed.
  const HttpReply infinite = Send("PROPFIND", "/a/d/");
  EXPECT_EQ(infinite.status, 403);
  EXPECT_TRUE(Contains(infinite.body, "<a:propfind-finite-depth/>")) << infinite.body;
  EXPECT_EQ(Exchange(port_, "PROPFIND", "/a/d/", "Depth: 0\r\n", "", "-").status, 400);
  EXPECT_EQ(Send("PROPFIND", "/a/none", "Depth: 0\r\n").status, 404);
}

TEST_P(VolumeRequestTest, OnlyTheVolumesOwnHostIsServed) {
  server_->AddDiskMapping(&Disk(), "/a", true);
  Write("/x", "data");
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  // The host must match in full, port included. A name that merely begins with an accepted
  // address, a missing port, another port and a port with a character after it are all refused.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"evil.example:" + port, 403},
      {"127.0.0.1.evil.example:" + port, 403},
      {"localhost", 403},
      {"localhost:" + std::to_string(port_ == 65535 ? 1 : port_ + 1), 403},
      {"localhost:" + port + "x", 403},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(port_, "GET", "/a/x", "", "", c.host).status, c.status) << c.host;
  // A refused request changes nothing.
  EXPECT_EQ(Exchange(port_, "GET", "/a/x?delete=1&rv=" + std::string(server_->RequestVerification().c_str()), "", "",
                     "evil.example:" + port)
                .status,
            403);
  EXPECT_EQ(Read("/x"), "data");
}

TEST_P(VolumeRequestTest, ThePageActionsNeedTheTokenAndOnlyAPageThatCarriedItShowsIt) {
  server_->AddDiskMapping(&Disk(), "/a", true);
  MakeDirectory("/d");
  MakeDirectory("/d/sub");
  Write("/d/x", "data");
  const std::string rv = server_->RequestVerification().c_str();
  ASSERT_EQ(rv.size(), 16u);

  const HttpReply plain = Get("/a/d/");
  // A page asked for without the token must not reveal it. Only a request that already knows it
  // gets links that carry it on, to the delete action and into the subfolder.
  EXPECT_FALSE(Contains(plain.body, rv));
  const HttpReply carried = Get("/a/d/?rv=" + rv);
  EXPECT_TRUE(Contains(carried.body, "?delete=1&rv=" + rv)) << carried.body;
  EXPECT_TRUE(Contains(carried.body, "href=\"sub/?rv=" + rv + "\"")) << carried.body;

  // The token missing, wrong and empty. The wrong one has 16 characters like the real one, so its
  // value and not its length decides.
  for (const char* query : {"?delete=1", "?delete=1&rv=0123456789abcdef", "?delete=1&rv="}) {
    const HttpReply refused = Get(std::string("/a/d/x") + query);
    EXPECT_EQ(refused.status, 500) << query;
    EXPECT_TRUE(Contains(refused.body, "Possible CSRF request")) << query;
    EXPECT_EQ(Read("/d/x"), "data") << query;
  }
  const HttpReply deleted = Get("/a/d/x?delete=1&rv=" + rv);
  EXPECT_EQ(deleted.status, 302);
  EXPECT_EQ(deleted.Header("Location"), "/a/d/");
  EXPECT_EQ(Get("/a/d/x").status, 404);

  EXPECT_EQ(Get("/a/d/?createdir=1&dir=new").status, 500);
  // %2F decodes to a slash, so the name would be "a/b" and reach into another folder. The token is
  // valid here, so the 412 comes from the name alone.
  const HttpReply badName = Get("/a/d/?createdir=1&dir=a%2Fb&rv=" + rv);
  EXPECT_EQ(badName.status, 412);
  EXPECT_EQ(badName.body, "Invalid directory name");
  const HttpReply created = Get("/a/d/?createdir=1&dir=new&rv=" + rv);
  EXPECT_EQ(created.status, 302);
  EXPECT_EQ(created.Header("Location"), "/a/d/");
  ASSERT_NE(Disk().GetFileInfo("/d/new"), nullptr);
}

TEST_P(VolumeRequestTest, ANameWithMarkupIsEscapedInThePagePropfindAndLock) {
  server_->AddDiskMapping(&Disk(), "/a", true);
  MakeDirectory("/d");
  const std::string name = "<b>&'\".txt";
  Write("/d/" + name, "x");
  // Each character with a meaning in markup or script is percent-encoded with lower-case digits: <
  // is %3c, > is %3e, & is %26, the apostrophe %27 and the quote %22. Letters and the dot stay.
  const std::string encoded = "%3cb%3e%26%27%22.txt";

  const HttpReply page = Get("/a/d/");
  EXPECT_FALSE(Contains(page.body, "<b>")) << page.body;
  EXPECT_TRUE(Contains(page.body, "href=\"" + encoded + "\"")) << page.body;
  // The name stands inside a script string in single quotes, so a bare apostrophe in it would end
  // the string early.
  EXPECT_TRUE(Contains(page.body, "confirmDelete('" + encoded + "')")) << page.body;
  EXPECT_TRUE(Contains(page.body, "&lt;b")) << page.body;

  // A name that reads like one of the page's variables stays a name.
  Write("/d/%%%rv%%%", "y");
  const std::string rv = server_->RequestVerification().c_str();
  // The request carries the token, so the page has a value for its rv variable that could be put
  // in place of the file's name if names were searched for variables too.
  const HttpReply withToken = Get("/a/d/?rv=" + rv);
  EXPECT_TRUE(Contains(withToken.body, ">%%%rv%%%</a>")) << withToken.body;

  const HttpReply listing = Send("PROPFIND", "/a/d/", "Depth: 1\r\n");
  EXPECT_EQ(listing.status, 207);
  EXPECT_TRUE(ParsesAsXML(listing.body)) << listing.body;
  EXPECT_FALSE(Contains(listing.body, "<b>"));

  const HttpReply file = Get("/a/d/" + encoded);
  EXPECT_EQ(file.body, "x");

  // The owner is sent escaped and means <b>&'" once parsed. An answer that repeats it has to
  // escape it again, or it would no longer be well-formed.
  const std::string lock =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>&lt;b&gt;&amp;'\"</D:owner></D:lockinfo>";
  const HttpReply locked = Send("LOCK", "/a/d/" + encoded, "Content-Type: text/xml\r\n", lock);
  EXPECT_EQ(locked.status, 200);
  EXPECT_TRUE(ParsesAsXML(locked.body)) << locked.body;
  EXPECT_FALSE(Contains(locked.body, "<b>")) << locked.body;
}

// Parameterized tests run only through an instantiation. This one gives the suite a single
// backend, S3, and BackendName forms the suffix of the test names.
INSTANTIATE_TEST_SUITE_P(S3, VolumeRequestTest, ::testing::Values(Backend::kS3), BackendName);

}  // namespace
