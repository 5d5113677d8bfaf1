// Conditional requests: one table of GET and HEAD requests with If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since and If-Range, run against the volume and the
// same table against nginx with its DAV module (started here on 127.0.0.1 with a root of
// its own, "if_modified_since before" so that it compares dates as the standard does);
// the writes (PUT, DELETE, COPY, MOVE) with their preconditions run against the volume
// alone, nginx's DAV module evaluates none on writes. Each side's entity tag and
// Last-Modified are read from its own first answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/writeback/KestrelDiskAsync.h"
#include "foundation/text/KestrelDates.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/davserver/volume/VolumeTestSupport.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace {

// nginx with its DAV module over a folder of its own, on a free port.
class Nginx {
 public:
  static bool Installed() { return access("/usr/sbin/nginx", X_OK) == 0; }
  // Lays out the folders, writes the configuration, launches the server and returns only once the
  // port accepts connections, so a caller may send requests straight away. Port() is 0 until this
  // has run.
  void Start() {
    port_ = FreeLoopbackPort();
    const std::string base = dir_.Path();
    std::filesystem::create_directories(base + "/root");
    std::filesystem::create_directories(base + "/temp");
    // With the daemon and master process off, the launched process is itself the one that serves,
    // so process_ holds the right one. The temp paths are all set below this folder because nginx
    // creates them at start and its built-in locations may not be writable for an ordinary user.
    std::ofstream(base + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << base << "/nginx.pid;\n"
                                        << "error_log " << base << "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
                                        << "  client_body_temp_path " << base << "/temp/body;\n"
                                        << "  proxy_temp_path " << base << "/temp/proxy;\n"
                                        << "  fastcgi_temp_path " << base << "/temp/fastcgi;\n"
                                        << "  uwsgi_temp_path " << base << "/temp/uwsgi;\n"
                                        << "  scgi_temp_path " << base << "/temp/scgi;\n"
                                        << "  if_modified_since before;\n"
                                        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << base
                                        << "/root;\n    dav_methods PUT DELETE MKCOL COPY MOVE;\n  }\n}\n";
    // The -e option gives the error log to use before the configuration has been read, so early
    // messages also stay in this folder.
    process_.Launch({"/usr/sbin/nginx", "-c", base + "/nginx.conf", "-e", base + "/error.log"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 10 ms for up to 20 s. The steady clock keeps the limit right if the system time
    // is changed, and the exception ends the test instead of letting it run against a server that
    // is not there.
    while (!PortAnswers(port_)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("nginx did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Port() const { return port_; }
  std::string Root() const { return dir_.Path() + "/root"; }

 private:
  // Declared before process_, so it is destroyed after it: the folder outlives the object for the
  // process whose files lie in it.
  TempDir dir_{"nginx"};
  PeerProcess process_;
  int port_ = 0;
};

// One request and the status expected for it, the same for both servers. The headers are whole
// lines, each with its own line end, or empty for a request without conditions.
struct ConditionalCase {
  const char* name;
  const char* method;
  // Header lines with {etag}, {lm} (the Last-Modified), {earlier} and {later} (100 s
  // before and after it) filled in.
  std::string headers;
  int status;
};

// Works on its own copy of the template, so the shared table stays unchanged for the next server.
// With the tag "abc" in its quotes, W/{etag} becomes W/"abc"; text without placeholders comes back
// as it was.
std::string Fill(std::string text, const std::string& etag, int64_t modified) {
  const auto replace = [&](const std::string& name, const std::string& value) {
    // The search goes on behind the inserted value, so a value is never scanned again and the loop
    // ends even if it contained the placeholder.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  };
  replace("{etag}", etag);
  replace("{lm}", FormatHTTPDate(modified).c_str());
  replace("{earlier}", FormatHTTPDate(modified - 100).c_str());
  replace("{later}", FormatHTTPDate(modified + 100).c_str());
  return text;
}

// The expected values follow the standard's rules of comparison. If-Match compares strongly, so
// the weak form of the right tag gives 412, while If-None-Match compares weakly and gives 304 for
// it. Where If-None-Match is present, If-Modified-Since is ignored, hence 200 for another tag with
// an unchanged date. A Range whose If-Range does not hold is dropped, and the whole file comes
// back with 200.
const std::vector<ConditionalCase>& ReadingCases() {
  static const std::vector<ConditionalCase> cases = {
      {"no condition", "GET", "", 200},
      {"If-Match the tag", "GET", "If-Match: {etag}\r\n", 200},
      {"If-Match another tag", "GET", "If-Match: \"other\"\r\n", 412},
      {"If-Match any", "GET", "If-Match: *\r\n", 200},
      {"If-Match a list holding the tag", "GET", "If-Match: \"other\", {etag}\r\n", 200},
      {"If-Match the weak tag", "GET", "If-Match: W/{etag}\r\n", 412},
      {"If-None-Match the tag", "GET", "If-None-Match: {etag}\r\n", 304},
      {"If-None-Match the weak tag", "GET", "If-None-Match: W/{etag}\r\n", 304},
      {"If-None-Match another tag", "GET", "If-None-Match: \"other\"\r\n", 200},
      {"If-None-Match any", "GET", "If-None-Match: *\r\n", 304},
      {"If-Modified-Since the time", "GET", "If-Modified-Since: {lm}\r\n", 304},
      {"If-Modified-Since earlier", "GET", "If-Modified-Since: {earlier}\r\n", 200},
      {"If-Modified-Since later", "GET", "If-Modified-Since: {later}\r\n", 304},
      {"If-Modified-Since under If-None-Match", "GET", "If-None-Match: \"other\"\r\nIf-Modified-Since: {lm}\r\n", 200},
      {"If-Unmodified-Since the time", "GET", "If-Unmodified-Since: {lm}\r\n", 200},
      {"If-Unmodified-Since earlier", "GET", "If-Unmodified-Since: {earlier}\r\n", 412},
      {"Range", "GET", "Range: bytes=0-1\r\n", 206},
      {"Range of the unit in capitals", "GET", "Range: BYTES=0-1\r\n", 206},
      {"Range of an unknown unit", "GET", "Range: items=0-1\r\n", 200},
      {"If-Range the tag", "GET", "Range: bytes=0-1\r\nIf-Range: {etag}\r\n", 206},
      {"If-Range another tag", "GET", "Range: bytes=0-1\r\nIf-Range: \"other\"\r\n", 200},
      {"If-Range the time", "GET", "Range: bytes=0-1\r\nIf-Range: {lm}\r\n", 206},
      {"If-Range an earlier time", "GET", "Range: bytes=0-1\r\nIf-Range: {earlier}\r\n", 200},
      {"HEAD If-None-Match the tag", "HEAD", "If-None-Match: {etag}\r\n", 304},
      {"HEAD If-Match another tag", "HEAD", "If-Match: \"other\"\r\n", 412},
  };
  return cases;
}

// Runs the reading table against a server holding target with the contents "0123456789".
void RunReadingTable(int port, const std::string& target, const std::string& side) {
  // This plain request supplies the tag and date that fill the table. A failing ASSERT here leaves
  // only this function, not the calling test, so callers keep this call as their last step.
  const HttpReply first = Exchange(port, "GET", target);
  ASSERT_EQ(first.status, 200) << side << "\n" << first.head;
  const std::string etag = first.Header("ETag");
  const int64_t modified = ParseHTTPDate(first.Header("Last-Modified").c_str());
  ASSERT_FALSE(etag.empty()) << side << "\n" << first.head;
  // Zero is treated as no usable date; the cases built from {lm}, {earlier} and {later} would then
  // mean nothing.
  ASSERT_NE(modified, 0) << side << "\n" << first.head;
  // A weak tag would start with W/ and could not satisfy the If-Match and If-Range cases that
  // expect the tag to hold.
  EXPECT_EQ(etag.front(), '"') << side << ": a strong tag";
  for (const ConditionalCase& c : ReadingCases()) {
    SCOPED_TRACE(side + ": " + c.name);
    const HttpReply reply = Exchange(port, c.method, target, Fill(c.headers, etag, modified));
    EXPECT_EQ(reply.status, c.status) << reply.head;
    if (reply.status == 304) {
      EXPECT_EQ(reply.Header("ETag"), etag);
      EXPECT_TRUE(reply.body.empty());
      EXPECT_EQ(reply.head.find("Content-Length"), std::string::npos) << reply.head;
    }
    // Both ends of a byte range are inclusive, so 0-1 is two bytes.
    if (reply.status == 206) {
      EXPECT_EQ(reply.body, "01");
    }
    // A HEAD answer carries no body, so only GET is compared. This also covers the ranges that
    // were ignored: they must yield the whole file.
    if (reply.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(reply.body, "0123456789");
    }
  }
  // A missing file is 404 whatever its conditions say.
  EXPECT_EQ(Exchange(port, "GET", target + ".missing", "If-Match: *\r\n").status, 404) << side;
}

class VolumeConditionalTest : public VolumeDiskTest {};

TEST_F(VolumeConditionalTest, ReadingTableOnTheVolume) {
  // The status 201 also shows that the file did not exist before.
  ASSERT_EQ(Status(Send("PUT /disk/c.txt HTTP/1.1", "0123456789")), 201);
  RunReadingTable(port_, "/disk/c.txt", "volume");
}

TEST_F(VolumeConditionalTest, ReadingTableOnNginx) {
  // Without nginx the test is reported as skipped, not failed; the volume's own run of the table
  // does not depend on it.
  if (!Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx;
  nginx.Start();
  // Any 2xx will do here, since this step only has to place the file.
  ASSERT_EQ(Exchange(nginx.Port(), "PUT", "/c.txt", "", "0123456789").status / 100, 2);
  RunReadingTable(nginx.Port(), "/c.txt", "nginx");
}

TEST_F(VolumeConditionalTest, WritesHonourTheirPreconditions) {
  struct WriteCase {
    const char* name;
    const char* method;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    std::string after;  // the contents of /w/f.txt afterwards ("-": absent)
    std::string other;  // the contents of /w/o.txt afterwards ("-": absent)
  };
  const std::string dest = "Destination: http://" + Host() + "/disk/w/o.txt\r\n";
  // Every case starts with f.txt holding "old" and no o.txt, so 201 means a name was created and
  // 204 that an existing one was replaced or removed. COPY and MOVE are judged by the tag of their
  // source, f.txt. A matching If-None-Match gives 412 here, not 304, which is an answer for GET
  // and HEAD only.
  const std::vector<WriteCase> cases = {
      {"PUT If-Match another tag", "PUT", "/disk/w/f.txt", "If-Match: \"other\"\r\n", "new", 412, "old", "-"},
      {"PUT If-Match the tag", "PUT", "/disk/w/f.txt", "If-Match: {etag}\r\n", "new", 204, "new", "-"},
      {"PUT If-None-Match any over a file", "PUT", "/disk/w/f.txt", "If-None-Match: *\r\n", "new", 412, "old", "-"},
      {"PUT If-None-Match any of a new file", "PUT", "/disk/w/o.txt", "If-None-Match: *\r\n", "o", 201, "old", "o"},
      {"PUT If-Match any of a new file", "PUT", "/disk/w/o.txt", "If-Match: *\r\n", "o", 412, "old", "-"},
      {"PUT If-Unmodified-Since earlier", "PUT", "/disk/w/f.txt", "If-Unmodified-Since: {earlier}\r\n", "new", 412,
       "old", "-"},
      {"DELETE If-Match another tag", "DELETE", "/disk/w/f.txt", "If-Match: \"other\"\r\n", "", 412, "old", "-"},
      {"DELETE If-Match the tag", "DELETE", "/disk/w/f.txt", "If-Match: {etag}\r\n", "", 204, "-", "-"},
      {"MOVE If-Match another tag", "MOVE", "/disk/w/f.txt", dest + "If-Match: \"other\"\r\n", "", 412, "old", "-"},
      {"COPY If-None-Match the tag", "COPY", "/disk/w/f.txt", dest + "If-None-Match: {etag}\r\n", "", 412, "old", "-"},
      {"COPY If-Match the tag", "COPY", "/disk/w/f.txt", dest + "If-Match: {etag}\r\n", "", 201, "old", "old"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written anew and its tag read again for each case, because the case before may
    // have replaced or deleted it.
    Put("/w/f.txt", "old");
    const HttpReply first = Exchange(port_, "HEAD", "/disk/w/f.txt");
    const std::string etag = first.Header("ETag");
    ASSERT_FALSE(etag.empty()) << first.head;
    const int64_t modified = ParseHTTPDate(first.Header("Last-Modified").c_str());
    const HttpReply reply = Exchange(port_, c.method, c.target, Fill(c.headers, etag, modified), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_EQ(Exists("/w/f.txt") ? Read("/w/f.txt") : "-", c.after);
    EXPECT_EQ(Exists("/w/o.txt") ? Read("/w/o.txt") : "-", c.other);
    // A leftover o.txt would spoil later cases: the If-None-Match case creates it, and the
    // following If-Match: * case expects 412 precisely because it is absent.
    for (const char* path : {"/w/f.txt", "/w/o.txt"})
      if (Exists(path)) Disk().DeletePath(path, 0, nullptr);
  }
}

// Two writes of one size and the same times, both still queued, are two versions.
TEST_F(VolumeConditionalTest, TheTagFollowsTheContents) {
  Put("/t.txt", "one");
  const std::string before = Exchange(port_, "HEAD", "/disk/t.txt").Header("ETag");
  // Without a write in between the tag must stay the same; otherwise the difference found below
  // would prove nothing.
  EXPECT_EQ(Exchange(port_, "HEAD", "/disk/t.txt").Header("ETag"), before);
  Put("/t.txt", "two");
  const std::string after = Exchange(port_, "GET", "/disk/t.txt").Header("ETag");
  EXPECT_NE(after, before);
  // A download resumed with the old tag gets the whole new file, never a splice.
  const HttpReply resumed = Exchange(port_, "GET", "/disk/t.txt", "Range: bytes=1-\r\nIf-Range: " + before + "\r\n");
  // A 206 would carry "wo", and a client that already held the "o" of "one" would end up with
  // "owo", a file that never existed.
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, "two");
}

// A write the queue holds keeps its tag once the queue has stored the same bytes, so a
// client's If-Match made from the first answer still holds.
TEST_F(VolumeConditionalTest, AQueuedWriteKeepsItsTagOnceStored) {
  // Without a write-back queue there would be no change from queued to stored to observe, and the
  // loop below would dereference null.
  ASSERT_NE(manager_->WriteBack(), nullptr);
  ASSERT_EQ(Status(Send("PUT /disk/q.txt HTTP/1.1", "queued bytes")), 201);
  const std::string queued = Exchange(port_, "HEAD", "/disk/q.txt").Header("ETag");
  ASSERT_FALSE(queued.empty());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The second tag is read only once nothing is queued, so it describes the stored file. The wait
  // is limited to 60 s, after which the test fails instead of hanging.
  while (manager_->WriteBack()->QueuedCount() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the queue did not store the write";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Exchange(port_, "HEAD", "/disk/q.txt").Header("ETag"), queued);
  // The tag from before the storing is used as a real precondition: 204 shows that it still
  // matches, where a changed tag would give 412.
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/q.txt", "If-Match: " + queued + "\r\n", "replaced").status, 204);
  // New contents must bring a new tag, which rules out that the checks above passed merely because
  // the tag never changes.
  EXPECT_NE(Exchange(port_, "HEAD", "/disk/q.txt").Header("ETag"), queued);
}

}  // namespace
