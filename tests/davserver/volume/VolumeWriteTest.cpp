// The volume's writing requests on a disk of s3rver: one table of requests with the
// answer and what the disk holds afterwards (PUT plain and chunked, the upload form,
// MKCOL, DELETE, COPY and MOVE with their Destination and Overwrite rules), PROPPATCH's
// attributes, and a half-sent upload that stores nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "disk/vocabulary/DirectoryEntry.h"
#include "tests/davserver/EchoServer.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/davserver/volume/VolumeTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ManualClock.h"

namespace {

class VolumeWriteTest : public VolumeDiskTest {};

// Cuts the data into chunks of at most four bytes, so that a short text already spans several:
// "0123456789" becomes chunks of 4, 4 and 2 bytes, then the closing chunk of size 0. Empty data
// gives the closing chunk alone.
std::string Chunked(const std::string& data) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 4) {
    const std::string piece = data.substr(at, 4);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Builds a form body with a single file part. The boundary must be the one named in the request's
// Content-Type header. The file name goes in as it is, so the backslashes of a Windows path reach
// the server unescaped, and an empty name gives filename="".
std::string Upload(const std::string& boundary, const std::string& fileName, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

struct WriteCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // on the disk before
  // The request line and any further headers, joined by CR LF but without one at the end.
  std::string head;
  std::string body;
  int status;
  std::string answerText;                                  // a text the answer holds ("" for none)
  // An empty list leaves the disk unchecked for that case. The paths listed here are also deleted
  // after the case.
  std::vector<std::pair<std::string, std::string>> after;  // path and contents ("-": absent, "/": a folder)
};

TEST_F(VolumeWriteTest, EachRequestAnswersAndLeavesTheDiskAsExpected) {
  const std::string b = "XyZb0undary";
  // Ends in "/disk", five characters that some cases cut off with substr to name another mapping,
  // or a path that belongs to none.
  const std::string dest = "Destination: http://" + Host() + "/disk";
  // The upload cases that must get as far as reading the form carry this token in their target;
  // the one posted to "/disk/up" goes without it and is answered 405.
  const std::string rv = server_->RequestVerification().c_str();
  const std::vector<WriteCase> cases = {
      {"plain PUT", {}, "PUT /disk/a.txt HTTP/1.1", "hello", 201, "", {{"/a.txt", "hello"}}},
      {"PUT over a file", {{"/a.txt", "old"}}, "PUT /disk/a.txt HTTP/1.1", "hello", 204, "", {{"/a.txt", "hello"}}},
      {"chunked PUT with its expected length",
       {},
       "PUT /disk/c.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Expected-Entity-Length: 10",
       Chunked("0123456789"),
       201,
       "",
       {{"/c.bin", "0123456789"}}},
      {"chunked PUT without its expected length",
       {},
       "PUT /disk/c.bin HTTP/1.1\r\nTransfer-Encoding: chunked",
       Chunked("0123456789"),
       411,
       "Invalid transfer encoding",
       {{"/c.bin", "-"}}},
      // Said as it is: the mapping stores no Finder files (VolumeAnswersTest has the names).
      {"PUT of a Finder file",
       {{"/d/keep", "k"}},
       "PUT /disk/d/.DS_Store HTTP/1.1",
       "finder",
       403,
       "does not store .DS_Store",
       {{"/d/.DS_Store", "-"}}},
      {"upload form with a Windows path",
       {{"/up/keep", "k"}},
       "POST /disk/up/?rv=" + rv + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + b,
       Upload(b, "C:\\Users\\me\\report.txt", "uploaded bytes"),
       302,
       "Location: /disk/up/\r\n",
       {{"/up/report.txt", "uploaded bytes"}}},
      {"upload form into a file path",
       {},
       "POST /disk/up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + b,
       Upload(b, "x.txt", "x"),
       405,
       "",
       {{"/up/x.txt", "-"}}},
      {"upload form without a file",
       {{"/up/keep", "k"}},
       "POST /disk/up/?rv=" + rv + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + b,
       Upload(b, "", "x"),
       405,
       "No file provided",
       {}},
      {"MKCOL", {}, "MKCOL /disk/newdir HTTP/1.1", "", 201, "", {{"/newdir", "/"}}},
      {"MKCOL of an existing folder",
       {{"/newdir/f", "f"}},
       "MKCOL /disk/newdir HTTP/1.1",
       "",
       405,
       "",
       {{"/newdir/f", "f"}, {"/newdir", "/"}}},
      {"MKCOL in a missing folder", {}, "MKCOL /disk/no/newdir HTTP/1.1", "", 409, "", {{"/no", "-"}}},
      {"MKCOL with a body", {}, "MKCOL /disk/newdir HTTP/1.1", "<x/>", 415, "", {{"/newdir", "-"}}},
      {"PUT into a missing folder", {}, "PUT /disk/no/a.txt HTTP/1.1", "a", 409, "", {{"/no", "-"}}},
      {"DELETE of a file", {{"/gone.txt", "x"}}, "DELETE /disk/gone.txt HTTP/1.1", "", 204, "", {{"/gone.txt", "-"}}},
      {"DELETE of a missing path", {}, "DELETE /disk/missing.txt HTTP/1.1", "", 404, "", {}},
      {"MOVE inside the disk",
       {{"/m/a.txt", "A"}},
       "MOVE /disk/m/a.txt HTTP/1.1\r\n" + dest + "/m/b.txt",
       "",
       201,
       "",
       {{"/m/a.txt", "-"}, {"/m/b.txt", "A"}}},
      {"MOVE onto a file, overwrite by default",
       {{"/m/a.txt", "A"}, {"/m/b.txt", "B"}},
       "MOVE /disk/m/a.txt HTTP/1.1\r\n" + dest + "/m/b.txt",
       "",
       204,  // an existing destination was replaced
       "",
       {{"/m/a.txt", "-"}, {"/m/b.txt", "A"}}},
      {"MOVE onto a file, Overwrite F",
       {{"/m/a.txt", "A"}, {"/m/b.txt", "B"}},
       "MOVE /disk/m/a.txt HTTP/1.1\r\n" + dest + "/m/b.txt\r\nOverwrite: F",
       "",
       412,
       "",
       {{"/m/a.txt", "A"}, {"/m/b.txt", "B"}}},
      {"COPY with an escaped name",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1\r\n" + dest + "/m/a%20copy.txt",
       "",
       201,
       "",
       {{"/m/a.txt", "A"}, {"/m/a copy.txt", "A"}}},
      {"COPY into a missing folder",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1\r\n" + dest + "/no/a.txt",
       "",
       409,
       "",
       {{"/no", "-"}}},
      {"COPY without Destination",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1",
       "",
       500,
       "xMissingDestination",
       {}},
      {"PUT onto a folder",
       {{"/f/inner", "i"}},
       "PUT /disk/f HTTP/1.1",
       "0123456789",
       405,
       "\r\n\r\nA folder cannot be replaced by a file",
       {{"/f", "/"}, {"/f/inner", "i"}}},
      {"PUT onto a folder named with its slash",
       {{"/f/inner", "i"}},
       "PUT /disk/f/ HTTP/1.1",
       "x",
       405,
       "",
       {{"/f", "/"}}},
      {"PUT onto the disk's root", {}, "PUT /disk/ HTTP/1.1", "x", 405, "", {}},
      {"COPY to another server",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1\r\nDestination: http://other.example/disk/m/b.txt",
       "",
       502,
       "",
       {{"/m/a.txt", "A"}, {"/m/b.txt", "-"}}},
      {"MOVE to this address on another port",
       {{"/m/a.txt", "A"}},
       "MOVE /disk/m/a.txt HTTP/1.1\r\nDestination: http://127.0.0.1:1/disk/m/b.txt",
       "",
       502,
       "",
       {{"/m/a.txt", "A"}, {"/m/b.txt", "-"}}},
      // The other disk is a gate over this disk's storage: what it writes shows here.
      {"COPY to another disk's mapping",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1\r\n" + dest.substr(0, dest.size() - 5) + "/other/m/b.txt",
       "",
       201,
       "",
       {{"/m/a.txt", "A"}, {"/m/b.txt", "A"}, {"/other/m/b.txt", "-"}}},
      {"COPY onto the disk's root",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1\r\n" + dest + "/",
       "",
       403,
       "",
       {{"/m/a.txt", "A"}}},
      {"COPY to a path outside every mapping",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1\r\n" + dest.substr(0, dest.size() - 5) + "/m/b.txt",
       "",
       502,
       "not on this disk",
       {{"/m/a.txt", "A"}, {"/m/b.txt", "-"}}},
      {"MOVE to another mapping of the same disk",
       {{"/m/a.txt", "A"}},
       "MOVE /disk/m/a.txt HTTP/1.1\r\n" + dest.substr(0, dest.size() - 5) + "/same/m/b.txt",
       "",
       201,
       "",
       {{"/m/a.txt", "-"}, {"/m/b.txt", "A"}}},
      {"COPY to a Destination without scheme",
       {{"/m/a.txt", "A"}},
       "COPY /disk/m/a.txt HTTP/1.1\r\nDestination: /disk/m/b.txt",
       "",
       500,
       "xInvalidDesintation",
       {{"/m/b.txt", "-"}}},
  };

  // A second disk's mapping, and a second mapping of this disk.
  GateDisk other(Disk());
  // No path is ever held on this gate, so it forwards each call at once. It is a different disk
  // object over the same storage, which is why a copy to /other/m/b.txt turns up as /m/b.txt on
  // the fixture's disk.
  server_->AddDiskMapping(&other, "/other", false);
  // The same disk object under a second prefix: a move from /disk/m/a.txt to /same/m/b.txt stays
  // within one disk and ends as /m/b.txt.
  server_->AddDiskMapping(disk_, "/same", false);

  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, data] : c.files) Put(path, data);
    const std::string answer = Send(c.head, c.body);
    // A wrong status does not end the test, so the disk checks and the cleanup of this case still
    // run and the later cases start as they should.
    EXPECT_EQ(Status(answer), c.status) << answer;
    // Failures are answered in a line, never with an exception's report.
    EXPECT_EQ(answer.find("Exception Code"), std::string::npos) << answer;
    if (!c.answerText.empty()) {
      EXPECT_NE(answer.find(c.answerText), std::string::npos) << answer;
    }
    for (const auto& [path, expected] : c.after) {
      // Asks the disk itself and not the server, so these are storage paths without a mapping's
      // prefix. That is how the "/other/m/b.txt" row can show that the prefix did not become part
      // of the stored path.
      std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
      if (expected == "-") {
        EXPECT_EQ(entry, nullptr) << path;
      } else if (expected == "/") {
        // Has to stop here on a missing entry, because the next line dereferences it.
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_TRUE(entry->isDirectory) << path;
      } else {
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(Read(path), expected) << path;
      }
    }
    // A clean disk for the next case.
    std::vector<std::string> made;
    // A path may stand in both lists, as /a.txt does in "PUT over a file", and deleting a folder
    // such as /f takes /f/inner with it. Each path is therefore looked up again right before its
    // deletion. Parent folders that no list names, such as /m, are not deleted here.
    for (const auto& f : c.files) made.push_back(f.first);
    for (const auto& f : c.after) made.push_back(f.first);
    for (const std::string& path : made)
      if (Exists(path)) Disk().DeletePath(path.c_str(), 0, nullptr);
  }
  // The gate is a local of this test while the server lives on until the fixture is torn down, so
  // the mapping must go before the gate does. The /same mapping may stay, since it points to the
  // fixture's own disk.
  server_->RemoveDiskMapping(&other);
}

// Every chunk line RFC 9112 7.1 does not allow is answered 400 through the volume too
// (never 500, never taken), and the forms it allows store the bytes.
TEST_F(VolumeWriteTest, ChunkLinesOutsideTheGrammarAreRefused) {
  struct ChunkCase {
    std::string line;  // the first chunk's size line, without its CR LF
    int status;
  };
  // The accepted rows all mean five, the length of "hello": leading zeros are allowed, and so are
  // extensions with blanks around ";" and "=" or a quoted value that itself holds a semicolon and
  // an escaped quote. Several refused rows, such as " 5", "+5" and "0x5", are forms that strtol
  // would take. 80000000 is hexadecimal for 2147483648, one more than a signed 32-bit integer
  // holds.
  const std::vector<ChunkCase> cases = {
      {"5", 201},
      {"005", 201},
      {"5;name", 201},
      {"5;name=value", 201},
      {"5 ; a = \"q;\\\" \" ;b", 201},
      {" 5", 400},
      {"\t5", 400},
      {"5 ", 400},
      {"0x5", 400},
      {"+5", 400},
      {"-5", 400},
      {"5;", 400},
      {"5;=v", 400},
      {"5;a=", 400},
      {"5;a=\"open", 400},
      {"5;a b", 400},
      {"5\r", 400},
      {"80000000", 400},
      {"", 400},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE("\"" + c.line + "\"");
    // The expected length is the true one in every row, so the outcome depends on the chunk line
    // alone; without that header the answer would be 411 whatever the line says.
    const std::string answer =
        Send("PUT /disk/ch.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Expected-Entity-Length: 5",
             c.line + "\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(Status(answer), c.status) << answer;
    // Compares presence and contents in one step, with "-" standing for an absent file: a refused
    // line must leave no file at all, not even an empty or partial one.
    EXPECT_EQ(Exists("/ch.bin") ? Read("/ch.bin") : "-", c.status == 201 ? "hello" : "-");
    if (c.status == 400) {
      EXPECT_EQ(Body(answer).rfind("Invalid Request: ", 0), 0u) << answer;
    }
    // A file left from an accepted row would make the next refused row look as if it had stored
    // something.
    if (Exists("/ch.bin")) Disk().DeletePath("/ch.bin", 0, nullptr);
  }
  // A bare LF ending the line, or the chunk's data; more bytes than announced.
  for (const std::string body :
       {"5\nhello\r\n0\r\n\r\n", "5\r\nhello\n0\r\n\r\n", "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(body);
    const std::string answer =
        Send("PUT /disk/ch.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Expected-Entity-Length: 5", body);
    EXPECT_EQ(Status(answer), 400) << answer;
    EXPECT_FALSE(Exists("/ch.bin"));
  }
}

TEST_F(VolumeWriteTest, UploadsCarryTheirTimeAsCreationAndModificationTime) {
  // Read before the request, and compared again with the time after it, so the stored time is
  // bracketed without knowing the exact second in which the upload was handled.
  const int64_t before = time(nullptr);
  EXPECT_EQ(Status(Send("PUT /disk/t.txt HTTP/1.1", "t")), 201);
  std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo("/t.txt");
  ASSERT_NE(entry, nullptr);
  EXPECT_GE(entry->GetMTime(0), before);
  EXPECT_LE(entry->GetMTime(0), time(nullptr));
  // Both times must come from one reading of the clock; two separate readings could differ by a
  // second.
  EXPECT_EQ(entry->GetAttributeInt64("ctime", 0), entry->GetMTime(0));
}

// Wraps the given elements in a single set instruction. They have to use the prefix Z, which is
// bound here to the namespace of the Windows properties.
std::string PropPatch(const std::string& props) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate xmlns:D=\"DAV:\" "
         "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>" +
         props + "</D:prop></D:set></D:propertyupdate>";
}

TEST_F(VolumeWriteTest, PropPatchStoresWindowsAttributesAndTimes) {
  Put("/p.txt", "p");
  std::unique_ptr<DirectoryEntry> before = Disk().GetFileInfo("/p.txt");
  ASSERT_NE(before, nullptr);

  // Only the attribute bits: wattr 32, the times stay.
  std::string answer =
      Send("PROPPATCH /disk/p.txt HTTP/1.1", PropPatch("<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"));
  // 207 only says that the body holds results for each property. The last request of this test is
  // answered 207 as well although nothing is stored, so the body has to be looked at too.
  EXPECT_EQ(Status(answer), 207);
  // One propstat for the property set, under the request's own URL (the mapping's
  // prefix included).
  EXPECT_EQ(Body(answer),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:multistatus xmlns:a=\"DAV:\"><a:response><a:href>http://" +
                Host() +
                "/disk/p.txt</a:href><a:propstat><a:prop><p0:Win32FileAttributes "
                "xmlns:p0=\"urn:schemas-microsoft-com:\"/></a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat>"
                "</a:response></a:multistatus>");
  std::unique_ptr<DirectoryEntry> after = Disk().GetFileInfo("/p.txt");
  ASSERT_NE(after, nullptr);
  // The property's text is hexadecimal: 00000020 is 2 * 16 = 32.
  EXPECT_EQ(after->GetWAttr(0), 32u);
  EXPECT_EQ(after->GetMTime(-1), before->GetMTime(-1));
  EXPECT_EQ(after->GetAttributeInt64("ctime", -1), before->GetAttributeInt64("ctime", -1));

  // Both times.
  answer = Send("PROPPATCH /disk/p.txt HTTP/1.1",
                PropPatch("<Z:Win32LastModifiedTime>Tue, 14 Nov 2023 22:13:20 GMT</Z:Win32LastModifiedTime>"
                          "<Z:Win32CreationTime>Sun, 01 Jan 2023 00:00:00 GMT</Z:Win32CreationTime>"));
  EXPECT_EQ(Status(answer), 207);
  after = Disk().GetFileInfo("/p.txt");
  ASSERT_NE(after, nullptr);
  // 14 Nov 2023 22:13:20 GMT is 1700000000 seconds after the epoch, and the creation date below, 1
  // Jan 2023 at midnight, is 1672531200.
  EXPECT_EQ(after->GetMTime(0), 1700000000);
  EXPECT_EQ(after->GetAttributeInt64("ctime", 0), 1672531200);
  // This request did not name the attribute bits, so those of the first one must still be there.
  EXPECT_EQ(after->GetWAttr(0), 32u);

  // A missing path, a body that is no XML, a value that is no date: nothing changes.
  EXPECT_EQ(Status(Send("PROPPATCH /disk/none.txt HTTP/1.1",
                        PropPatch("<Z:Win32FileAttributes>00000001</Z:Win32FileAttributes>"))),
            404);
  EXPECT_EQ(Status(Send("PROPPATCH /disk/p.txt HTTP/1.1", "<unclosed")), 400);
  // The attribute value is valid and comes first, but the date after it is not. A property update
  // is all or nothing: the date gets 409, the attributes get 424 because they depend on it, and
  // the bits stay 32 instead of becoming 1.
  answer = Send("PROPPATCH /disk/p.txt HTTP/1.1",
                PropPatch("<Z:Win32FileAttributes>00000001</Z:Win32FileAttributes>"
                          "<Z:Win32LastModifiedTime>not a date</Z:Win32LastModifiedTime>"));
  EXPECT_EQ(Status(answer), 207);
  EXPECT_NE(Body(answer).find("HTTP/1.1 409 Conflict"), std::string::npos) << answer;
  EXPECT_NE(Body(answer).find("HTTP/1.1 424 Failed Dependency"), std::string::npos) << answer;
  EXPECT_EQ(Disk().GetFileInfo("/p.txt")->GetWAttr(0), 32u);
}

TEST_F(VolumeWriteTest, PropPatchWithoutHostIsRefused) {
  Put("/p.txt", "p");
  // Written by hand on a raw connection, because the request must go out without a Host line. The
  // href in a PROPPATCH answer is made with the host's name, as the test above shows.
  const int fd = ConnectTo(port_);
  const std::string body = PropPatch("<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>");
  SendAll(fd, "PROPPATCH /disk/p.txt HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = ReadResponse(fd);
  close(fd);
  EXPECT_EQ(Status(answer), 400) << answer;
  // The file was put without attributes, so 0 shows that the refused request stored none; 32 would
  // mean it was carried out.
  EXPECT_EQ(Disk().GetFileInfo("/p.txt")->GetWAttr(0), 0u);
}

TEST_F(VolumeWriteTest, AFinderFileIsStoredWhereTheMappingAllowsThem) {
  // The last argument is true here and false for the mappings added in the table test. The same
  // file name is answered 403 under /disk.
  server_->AddDiskMapping(disk_, "/finder", true);
  EXPECT_EQ(Status(Send("PUT /finder/.DS_Store HTTP/1.1", "finder")), 201);
  // The prefix /finder is not part of the stored path, so the file lies in the disk's root.
  EXPECT_EQ(Read("/.DS_Store"), "finder");
}

TEST_F(VolumeWriteTest, AnUploadWhoseSenderStopsStoresNothing) {
  const int fd = ConnectTo(port_);
  // The text is exactly 40 bytes long, so 60 of the announced 100 never come.
  SendAll(fd, "PUT /disk/half.bin HTTP/1.1\r\nHost: " + Host() +
                  "\r\nContent-Length: 100\r\n\r\nonly forty bytes of the hundred promised");
  // Closes only the sending half: the server sees the end of the input in the middle of the body,
  // while this side can still read.
  shutdown(fd, SHUT_WR);
  // Waits until the server has ended the connection. Looking at the disk earlier could pass just
  // because the request was not yet handled.
  ReadUntilClosed(fd);
  close(fd);
  EXPECT_FALSE(Exists("/half.bin"));
}

// An upload that trickles in holds its worker: once its grace is over and it falls below
// the minimum pace, it is answered 408 and nothing of it is stored.
// The disk and the server run on a clock the test moves; it outlives their threads.
class VolumeTrickleTest : public VolumeDiskTest {
 protected:
  // The test framework constructs the fixture object before SetUp and destroys it after TearDown,
  // so this member is there before the disk and the server start and until they have stopped.
  ManualClock clock_;
};

TEST_F(VolumeTrickleTest, AnUploadThatTricklesIsRefusedAndStoresNothing) {
  const int fd = ConnectTo(port_);
  // Sends 10 of the 100 announced bytes and leaves the connection open, so the server sees a slow
  // sender and not the end of the input as in the half-sent upload above.
  SendAll(fd, "PUT /disk/slow.bin HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 100\r\n\r\nten bytes.");
  std::string answer;
  // The clock moves a second at a time until the worker gives up.
  ASSERT_TRUE(Eventually([&] {
    // Each round moves the clock and then waits a short real time for an answer, because the
    // worker's thread needs that to notice the new time. Nothing here depends on the exact length
    // of the grace.
    clock_.Advance(1000);
    return ReadableWithin(fd, 100);
  }));
  answer = ReadResponse(fd);
  close(fd);
  // Position 0 and the blank after 408 pin the start of the status line, so a 408 elsewhere in the
  // answer does not count.
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("The request body came too slowly"), std::string::npos) << answer;
  EXPECT_FALSE(Exists("/slow.bin"));
}

}  // namespace
