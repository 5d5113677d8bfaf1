// What the volume answers is what happened, on a disk of s3rver behind its write-back
// queue: names that merely look like ".DS_Store" are files like any other; a partial PUT
// changes nothing; two writers of one name, or a writer and a request that changes the
// name's folder, are one after the other (the first PUT's body is held open on a raw
// socket while the other request runs); dead properties are kept and go with their
// resource; OPTIONS, HEAD of a folder, "100 Continue", Overwrite, Depth infinity and a
// Destination's query answer as the RFCs say; what a request leaves stored is bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "davserver/volume/KDVolumeLocks.h"
#include "davserver/volume/KDVolumeProperties.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "tests/davserver/EchoServer.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/davserver/volume/VolumeTestSupport.h"

namespace {

class VolumeAnswersTest : public VolumeDiskTest {
 protected:
  // The disk's view: "-" absent, "/" a folder, else the file's bytes.
  std::string State(const std::string& path) {
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    if (!entry) return "-";
    if (entry->isDirectory) return "/";
    return Read(path);
  }
  std::string Tag(const std::string& path) { return Exchange(port_, "HEAD", "/disk" + path).Header("ETag"); }
};

// A PUT whose head has been taken and whose body is still coming: it waits for the
// volume's "100 Continue" (sent once the head's checks passed and the body is read),
// sends half its body, and is finished later.
class HeldPut {
 public:
  HeldPut(int port, const std::string& target, const std::string& headers, const std::string& body) : body_(body) {
    fd_ = ConnectTo(port);
    SendAll(fd_, "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n" + headers + "\r\n");
    interim_ = ReadResponse(fd_, 20000);
    if (Continued()) SendAll(fd_, body_.substr(0, body_.size() / 2));
  }
  ~HeldPut() {
    if (fd_ >= 0) close(fd_);
  }
  bool Continued() const { return interim_.rfind("HTTP/1.1 100 Continue\r\n", 0) == 0; }
  const std::string& Interim() const { return interim_; }
  // Sends the rest of the body; the final answer.
  std::string Finish() {
    SendAll(fd_, body_.substr(body_.size() / 2));
    std::string answer = ReadUntilClosed(fd_, 30000);
    close(fd_);
    fd_ = -1;
    return answer;
  }

 private:
  int fd_ = -1;
  std::string body_;
  std::string interim_;
};

const char* const kLockBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
    "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>racer</D:owner></D:lockinfo>";

TEST_F(VolumeAnswersTest, OnlyTheNameDotDSStoreItselfIsIgnored) {
  Put("/a/keep", "k");
  struct NameCase {
    const char* path;
    bool ignored;
  };
  const NameCase cases[] = {
      {"/.DS_Store", true},      {"/a/.DS_Store", true},     {"/minutes.DS_Store.txt", false},
      {"/.DS_Store.txt", false}, {"/notes.DS_Store", false}, {"/DS_Store", false},
      {"/.DS_Storex", false},    {"/.ds_store", false},      {"/a/.DS_Store-copy", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = std::string("/disk") + c.path;
    const HttpReply put = Exchange(port_, "PUT", url, "", "finder bytes");
    if (c.ignored) {
      // Said as it is: nothing is stored under that name here.
      EXPECT_EQ(put.status, 403) << put.head;
      EXPECT_NE(put.body.find(".DS_Store"), std::string::npos) << put.body;
      EXPECT_EQ(State(c.path), "-");
      EXPECT_EQ(Exchange(port_, "GET", url).status, 404);
    } else {
      EXPECT_EQ(put.status, 201) << put.head;
      EXPECT_EQ(State(c.path), "finder bytes");
      const HttpReply get = Exchange(port_, "GET", url);
      EXPECT_EQ(get.status, 200);
      EXPECT_EQ(get.body, "finder bytes");
    }
    // COPY and MOVE onto the name answer as PUT does.
    Put("/src.txt", "source");
    const std::string dest = "Destination: http://" + Host() + url + "\r\n";
    const HttpReply copy = Exchange(port_, "COPY", "/disk/src.txt", dest);
    const HttpReply move = Exchange(port_, "MOVE", "/disk/src.txt", dest);
    if (c.ignored) {
      EXPECT_EQ(copy.status, 403);
      EXPECT_EQ(move.status, 403);
      EXPECT_EQ(State("/src.txt"), "source");
      EXPECT_EQ(State(c.path), "-");
    } else {
      EXPECT_EQ(copy.status, 204);
      EXPECT_EQ(move.status, 204);
      EXPECT_EQ(State("/src.txt"), "-");
      EXPECT_EQ(Exchange(port_, "GET", url).body, "source");
    }
    if (Exists(c.path)) Disk().DeletePath(c.path, 0, nullptr);
    if (Exists("/src.txt")) Disk().DeletePath("/src.txt", 0, nullptr);
  }
}

TEST_F(VolumeAnswersTest, APutWithContentRangeIsRefusedAndTheFileKept) {
  Put("/whole.bin", "0123456789");
  const HttpReply partial = Exchange(port_, "PUT", "/disk/whole.bin", "Content-Range: bytes 5-9/10\r\n", "56789");
  EXPECT_EQ(partial.status, 400) << partial.head;
  EXPECT_EQ(State("/whole.bin"), "0123456789");
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/new.bin", "Content-Range: bytes 0-1/4\r\n", "01").status, 400);
  EXPECT_EQ(State("/new.bin"), "-");
}

// Each race: the held PUT's head passes its checks, the other request then changes what
// they were about, and the PUT, finished, is decided again: the loser changes nothing.
TEST_F(VolumeAnswersTest, ARacingWriterIsDecidedAgainWhenItsBodyIsComplete) {
  struct Race {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // before
    std::string target;                                      // the held PUT's path
    std::function<std::string()> headers;                    // the held PUT's headers
    std::function<int()> other;                              // the other request: its status
    int otherStatus;
    int putStatus;
    std::vector<std::pair<std::string, std::string>> after;
  };
  const std::string dest = "Destination: http://" + Host() + "/disk";
  const std::vector<Race> races = {
      {"two writers with the same If-Match",
       {{"/r.txt", "original"}},
       "/r.txt",
       [&] { return "If-Match: " + Tag("/r.txt") + "\r\n"; },
       [&] {
         return Exchange(port_, "PUT", "/disk/r.txt", "If-Match: " + Tag("/r.txt") + "\r\n", "the other writer").status;
       },
       204,
       412,
       {{"/r.txt", "the other writer"}}},
      {"two writers with If-None-Match *",
       {},
       "/n.txt",
       [] { return std::string("If-None-Match: *\r\n"); },
       [&] { return Exchange(port_, "PUT", "/disk/n.txt", "If-None-Match: *\r\n", "the other writer").status; },
       201,
       412,
       {{"/n.txt", "the other writer"}}},
      {"a LOCK taken while the body comes",
       {{"/l.txt", "original"}},
       "/l.txt",
       [] { return std::string(); },
       [&] { return Exchange(port_, "LOCK", "/disk/l.txt", "Timeout: Second-600\r\n", kLockBody).status; },
       200,
       423,
       {{"/l.txt", "original"}}},
      {"MKCOL of the same name",
       {},
       "/m",
       [] { return std::string(); },
       [&] { return Exchange(port_, "MKCOL", "/disk/m").status; },
       201,
       405,
       {{"/m", "/"}}},
      {"DELETE of the folder",
       {{"/d/keep", "k"}},
       "/d/x.txt",
       [] { return std::string(); },
       [&] { return Exchange(port_, "DELETE", "/disk/d").status; },
       204,
       409,
       {{"/d", "-"}, {"/d/x.txt", "-"}}},
      {"MOVE of the folder away",
       {{"/f/keep", "k"}},
       "/f/x.txt",
       [] { return std::string(); },
       [&] { return Exchange(port_, "MOVE", "/disk/f", dest + "/g\r\n").status; },
       201,
       409,
       {{"/f", "-"}, {"/g/keep", "k"}, {"/g/x.txt", "-"}, {"/f/x.txt", "-"}}},
      {"MOVE of a folder onto the name",
       {{"/h/keep", "k"}},
       "/o",
       [] { return std::string(); },
       [&] { return Exchange(port_, "MOVE", "/disk/h", dest + "/o\r\n").status; },
       201,
       405,
       {{"/o", "/"}, {"/o/keep", "k"}}},
      {"DELETE of the name itself: the PUT makes it anew",
       {{"/e.txt", "original"}},
       "/e.txt",
       [] { return std::string(); },
       [&] { return Exchange(port_, "DELETE", "/disk/e.txt").status; },
       204,
       201,
       {{"/e.txt", "held writer's bytes"}}},
  };
  for (const Race& r : races) {
    SCOPED_TRACE(r.name);
    for (const auto& [path, data] : r.files) Put(path, data);
    HeldPut held(port_, "/disk" + r.target, r.headers(), "held writer's bytes");
    ASSERT_TRUE(held.Continued()) << held.Interim();
    EXPECT_EQ(r.other(), r.otherStatus);
    const std::string answer = held.Finish();
    EXPECT_EQ(Status(answer), r.putStatus) << answer;
    for (const auto& [path, expected] : r.after) EXPECT_EQ(State(path), expected) << path;
    ASSERT_TRUE(Drained());
    // What the storage holds in the end is what was answered.
    for (const auto& [path, expected] : r.after) EXPECT_EQ(Stored(path), expected) << path;
    for (const char* path : {"/r.txt", "/n.txt", "/l.txt", "/m", "/d", "/f", "/g", "/h", "/o", "/e.txt"})
      if (Exists(path)) Disk().DeletePath(path, 0, nullptr);
    for (const KDVolumeLocks::Lock& lock : server_->Locks().Covering(disk_, "/l.txt"))
      server_->Locks().Release(disk_, "/l.txt", lock.token.c_str());
  }
}

// A head the volume refuses is answered without "100 Continue" first: the client never
// sends the body it would refuse.
TEST_F(VolumeAnswersTest, NoContinueBeforeAnAnswerDecidedFromTheHead) {
  Put("/folder/inside", "i");
  Put("/file.txt", "f");
  struct HeadCase {
    const char* name;
    std::string target;
    std::string headers;
    int status;
  };
  const HeadCase cases[] = {
      {"PUT onto a folder", "/disk/folder", "", 405},
      {"PUT into a missing folder", "/disk/none/x", "", 409},
      {"PUT with Content-Range", "/disk/file.txt", "Content-Range: bytes 0-3/8\r\n", 400},
      {"PUT with a failing If-Match", "/disk/file.txt", "If-Match: \"nope\"\r\n", 412},
      {"PUT of an ignored name", "/disk/.DS_Store", "", 403},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPut put(port_, c.target, c.headers, "body");
    EXPECT_FALSE(put.Continued());
    EXPECT_EQ(Status(put.Interim()), c.status) << put.Interim();
  }
  HeldPut accepted(port_, "/disk/new.txt", "", "body");
  EXPECT_TRUE(accepted.Continued()) << accepted.Interim();
  EXPECT_EQ(Status(accepted.Finish()), 201);
  EXPECT_EQ(State("/new.txt"), "body");
}

TEST_F(VolumeAnswersTest, EachAnswerOfTheProtocolTableIsTheRFCs) {
  Put("/dir/one.txt", "1");
  Put("/a.txt", "A");
  const std::string dest = "Destination: http://" + Host() + "/disk";
  // OPTIONS names exactly what is served.
  const HttpReply options = Exchange(port_, "OPTIONS", "/disk/");
  EXPECT_EQ(options.status, 200);
  const std::string allow = options.Header("Allow");
  for (const char* method : {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "MKCOL", "COPY", "MOVE", "PROPFIND",
                             "PROPPATCH", "LOCK", "UNLOCK"})
    EXPECT_NE(allow.find(method), std::string::npos) << method << " in " << allow;
  for (const char* method : {"TRACE", "SEARCH"}) {
    EXPECT_EQ(allow.find(method), std::string::npos) << allow;
    EXPECT_EQ(Exchange(port_, method, "/disk/").status, 405) << method;
  }
  EXPECT_EQ(options.Header("DASL"), "");
  EXPECT_EQ(options.Header("DAV"), "1, 2");

  // HEAD of a folder: GET's head, its length true.
  for (const std::string& target : {std::string("/disk/dir/"), std::string("/disk/dir/?format=xml")}) {
    SCOPED_TRACE(target);
    const HttpReply get = Exchange(port_, "GET", target);
    const HttpReply head = Exchange(port_, "HEAD", target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  }
  const HttpReply headNoSlash = Exchange(port_, "HEAD", "/disk/dir");
  EXPECT_EQ(headNoSlash.status, Exchange(port_, "GET", "/disk/dir").status);
  EXPECT_EQ(headNoSlash.Header("Location"), "/disk/dir/");

  // Overwrite, without regard to case; another value is refused.
  struct OverwriteCase {
    const char* value;
    int status;
    const char* b;  // b.txt afterwards
  };
  const OverwriteCase overwrites[] = {
      {"T", 204, "A"}, {"t", 204, "A"}, {"F", 412, "B"}, {"f", 412, "B"}, {"yes", 400, "B"}};
  for (const OverwriteCase& o : overwrites) {
    SCOPED_TRACE(o.value);
    Put("/b.txt", "B");
    EXPECT_EQ(Exchange(port_, "COPY", "/disk/a.txt", dest + "/b.txt\r\nOverwrite: " + o.value + "\r\n").status,
              o.status);
    EXPECT_EQ(State("/b.txt"), o.b);
  }

  // Depth infinity: refused with the precondition, not a failure of the volume.
  for (const std::string& depth :
       {std::string("Depth: infinity\r\n"), std::string("Depth: Infinity\r\n"), std::string()}) {
    SCOPED_TRACE(depth);
    const HttpReply all = Exchange(port_, "PROPFIND", "/disk/", depth);
    EXPECT_EQ(all.status, 403);
    EXPECT_NE(all.body.find("propfind-finite-depth"), std::string::npos) << all.body;
  }
  EXPECT_EQ(Exchange(port_, "PROPFIND", "/disk/", "Depth: 2\r\n").status, 400);

  // A Destination's query and fragment are not part of the name.
  for (const char* suffix : {"?x=1", "#part", "?x=1#part"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(Exchange(port_, "COPY", "/disk/a.txt", dest + "/h.txt" + suffix + "\r\n").status, 201);
    EXPECT_EQ(State("/h.txt"), "A");
    EXPECT_EQ(State(std::string("/h.txt") + suffix), "-");
    Disk().DeletePath("/h.txt", 0, nullptr);
  }
}

const char* const kNS = "http://example.com/kd-test/";

std::string SetBody(const std::string& props) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:t=\"") + kNS +
         "\"><D:set><D:prop>" + props + "</D:prop></D:set></D:propertyupdate>";
}

std::string GetBody(const std::string& props) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\" xmlns:t=\"") + kNS +
         "\"><D:prop>" + props + "</D:prop></D:propfind>";
}

TEST_F(VolumeAnswersTest, DeadPropertiesAreKeptAndGoWithTheirResource) {
  Put("/p/file.txt", "x");
  const HttpReply set =
      Exchange(port_, "PROPPATCH", "/disk/p/file.txt", "", SetBody("<t:colour>blue</t:colour><t:x><b>bold</b></t:x>"));
  EXPECT_EQ(set.status, 207);
  // The href is the request's own URL, with the mapping's prefix.
  EXPECT_NE(set.body.find("<a:href>http://" + Host() + "/disk/p/file.txt</a:href>"), std::string::npos) << set.body;
  EXPECT_NE(set.body.find("HTTP/1.1 200 OK"), std::string::npos) << set.body;

  const auto value = [&](const std::string& target) {
    return Exchange(port_, "PROPFIND", target, "Depth: 0\r\n", GetBody("<t:colour/>")).body;
  };
  EXPECT_NE(value("/disk/p/file.txt").find(">blue</"), std::string::npos);
  // Allprop shows them too.
  EXPECT_NE(Exchange(port_, "PROPFIND", "/disk/p/file.txt", "Depth: 0\r\n").body.find(">blue</"), std::string::npos);
  // A COPY takes them along, a MOVE moves them, a DELETE drops them.
  const std::string dest = "Destination: http://" + Host() + "/disk";
  EXPECT_EQ(Exchange(port_, "COPY", "/disk/p", dest + "/q\r\n").status, 201);
  EXPECT_NE(value("/disk/q/file.txt").find(">blue</"), std::string::npos);
  EXPECT_EQ(Exchange(port_, "MOVE", "/disk/q/file.txt", dest + "/moved.txt\r\n").status, 201);
  EXPECT_NE(value("/disk/moved.txt").find(">blue</"), std::string::npos);
  EXPECT_EQ(Exchange(port_, "DELETE", "/disk/moved.txt").status, 204);
  Put("/moved.txt", "a new file of that name");
  const std::string after = value("/disk/moved.txt");
  EXPECT_EQ(after.find(">blue</"), std::string::npos) << after;
  EXPECT_NE(after.find("404 Not Found"), std::string::npos) << after;
  // A PUT over the file keeps them (RFC 4918 9.7.1).
  EXPECT_EQ(Exchange(port_, "PUT", "/disk/p/file.txt", "", "new contents").status, 204);
  EXPECT_NE(value("/disk/p/file.txt").find(">blue</"), std::string::npos);
}

TEST_F(VolumeAnswersTest, APropPatchThatCannotBeDoneWholeChangesNothing) {
  Put("/file.txt", "x");
  // A property the volume computes cannot be set: 403 for it, 424 for the others.
  const HttpReply mixed = Exchange(port_, "PROPPATCH", "/disk/file.txt", "",
                                   SetBody("<t:colour>red</t:colour><D:getetag>\"forged\"</D:getetag>"));
  EXPECT_EQ(mixed.status, 207);
  EXPECT_NE(mixed.body.find("403"), std::string::npos) << mixed.body;
  EXPECT_NE(mixed.body.find("424"), std::string::npos) << mixed.body;
  EXPECT_EQ(Exchange(port_, "PROPFIND", "/disk/file.txt", "Depth: 0\r\n", GetBody("<t:colour/>")).body.find(">red</"),
            std::string::npos);
  // A value longer than the volume keeps: refused whole.
  const std::string large(KDVolumeProperties::kMaxValueBytes + 1, 'v');
  EXPECT_EQ(Exchange(port_, "PROPPATCH", "/disk/file.txt", "", SetBody("<t:big>" + large + "</t:big>")).status, 413);
  // A missing resource.
  EXPECT_EQ(Exchange(port_, "PROPPATCH", "/disk/none.txt", "", SetBody("<t:colour>red</t:colour>")).status, 404);

  // A server without a store of dead properties refuses them, and says so per property.
  KDServer bare(10);
  bare.SetOnlineCheck([] { return true; });
  bare.AddListenSocket("127.0.0.1", 0);
  bare.AddDiskMapping(disk_, "/disk", false);
  bare.Start();
  const int barePort = bare.ListenPort(0);
  const HttpReply refused = Exchange(barePort, "PROPPATCH", "/disk/file.txt", "", SetBody("<t:colour>red</t:colour>"));
  EXPECT_EQ(refused.status, 207);
  EXPECT_NE(refused.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("200 OK"), std::string::npos) << refused.body;
  bare.Stop();
}

TEST_F(VolumeAnswersTest, WhatALockKeepsOfItsRequestIsBounded) {
  Put("/locked.txt", "x");
  const auto lockBody = [](const std::string& owner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/>"
           "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" +
           owner + "</D:owner></D:lockinfo>";
  };
  const HttpReply small = Exchange(port_, "LOCK", "/disk/locked.txt", "", lockBody(std::string(1000, 'o')));
  EXPECT_EQ(small.status, 200);
  const HttpReply large =
      Exchange(port_, "LOCK", "/disk/locked.txt", "", lockBody(std::string(KDVolumeLocks::kMaxOwnerBytes + 1, 'o')));
  EXPECT_EQ(large.status, 413);
  EXPECT_NE(large.body.find("owner"), std::string::npos) << large.body;
  EXPECT_EQ(server_->Locks().Count(), 1u);
  std::string longPath;  // inside the disk
  while (longPath.size() <= KDVolumeLocks::kMaxPathBytes) longPath += "/segment";
  EXPECT_EQ(Exchange(port_, "LOCK", "/disk" + longPath, "", lockBody("me")).status, 414);
  EXPECT_EQ(server_->Locks().Count(), 1u);
  // However many shared locks are asked for, one resource shows a bounded number.
  for (size_t i = 1; i < KDVolumeLocks::kMaxLocksPerResource; ++i)
    ASSERT_EQ(Exchange(port_, "LOCK", "/disk/locked.txt", "", lockBody("more")).status, 200) << i;
  const HttpReply beyond = Exchange(port_, "LOCK", "/disk/locked.txt", "", lockBody("one too many"));
  EXPECT_EQ(beyond.status, 503);
  EXPECT_EQ(server_->Locks().Covering(disk_, "/locked.txt").size(), KDVolumeLocks::kMaxLocksPerResource);
}

}  // namespace
