// What the volume refuses before a handler changes anything: names it does not store
// ("." and ".." components, backslashes) in every path a request writes, uploads without
// the request token, and changes asked for by a page of another site (Origin or
// Referer). One table of requests with the answer and what the disk holds afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/davserver/volume/VolumeFixture.h"

namespace {

class VolumeGuardTest : public VolumeDiskTest {};

std::string Upload(const std::string& boundary, const std::string& fileName, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

struct GuardCase {
  const char* name;
  std::string head;
  std::string body;
  int status;
  std::vector<std::pair<std::string, std::string>> after;  // path and contents ("-": absent, "/": a folder)
};

TEST_F(VolumeGuardTest, RefusedRequestsChangeNothing) {
  const std::string rv = server_->RequestVerification().c_str();
  const std::string b = "XyZb0undary";
  const std::string form = " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + b;
  const std::string here = "http://" + Host();
  const std::string evil = "http://evil.example";
  const std::vector<GuardCase> cases = {
      // Names.
      {"PUT of .", "PUT /disk/g/. HTTP/1.1", "x", 400, {{"/g/keep", "k"}}},
      {"PUT of ..", "PUT /disk/g/.. HTTP/1.1", "x", 400, {{"/g/keep", "k"}}},
      {"PUT through ..", "PUT /disk/g/../x HTTP/1.1", "x", 400, {{"/x", "-"}, {"/g/x", "-"}}},
      {"PUT of a name with a backslash", "PUT /disk/g/a%5Cb HTTP/1.1", "x", 400, {{"/g/a\\b", "-"}}},
      {"MKCOL of ..", "MKCOL /disk/g/.. HTTP/1.1", "", 400, {{"/g/keep", "k"}}},
      {"COPY to .", "COPY /disk/g/keep HTTP/1.1\r\nDestination: " + here + "/disk/g/.", "", 400, {{"/g/keep", "k"}}},
      {"MOVE to a name with a backslash",
       "MOVE /disk/g/keep HTTP/1.1\r\nDestination: " + here + "/disk/g/a%5Cb",
       "",
       400,
       {{"/g/keep", "k"}, {"/g/a\\b", "-"}}},
      {"upload named ..", "POST /disk/g/?rv=" + rv + form, Upload(b, "..", "x"), 400, {{"/g/keep", "k"}}},
      {"folder named ..", "GET /disk/g/?createdir=1&dir=..&rv=" + rv + " HTTP/1.1", "", 412, {{"/g/keep", "k"}}},
      // The request token.
      {"upload without the token", "POST /disk/g/" + form, Upload(b, "u.txt", "x"), 500, {{"/g/u.txt", "-"}}},
      {"upload with another token",
       "POST /disk/g/?rv=0123456789abcdef" + form,
       Upload(b, "u.txt", "x"),
       500,
       {{"/g/u.txt", "-"}}},
      // Other sites.
      {"upload from another site",
       "POST /disk/g/?rv=" + rv + form + "\r\nOrigin: " + evil,
       Upload(b, "u.txt", "x"),
       403,
       {{"/g/u.txt", "-"}}},
      {"PUT from another site", "PUT /disk/g/keep HTTP/1.1\r\nOrigin: " + evil, "evil", 403, {{"/g/keep", "k"}}},
      {"PUT from a page without origin", "PUT /disk/g/keep HTTP/1.1\r\nOrigin: null", "evil", 403, {{"/g/keep", "k"}}},
      {"DELETE referred by another site",
       "DELETE /disk/g/keep HTTP/1.1\r\nReferer: " + evil + "/page.html",
       "",
       403,
       {{"/g/keep", "k"}}},
      {"MKCOL from another site", "MKCOL /disk/g/new HTTP/1.1\r\nOrigin: " + evil, "", 403, {{"/g/new", "-"}}},
      {"delete action referred by another site",
       "GET /disk/g/keep?delete=1&rv=" + rv + " HTTP/1.1\r\nReferer: " + evil + "/",
       "",
       403,
       {{"/g/keep", "k"}}},
      {"a name like this host's under another site",
       "PUT /disk/g/keep HTTP/1.1\r\nOrigin: " + here + ".evil.example",
       "evil",
       403,
       {{"/g/keep", "k"}}},
      // This site's own pages, and reading from anywhere.
      {"upload from the folder page",
       "POST /disk/g/?rv=" + rv + form + "\r\nOrigin: " + here + "\r\nReferer: " + here + "/disk/g/?rv=" + rv,
       Upload(b, "u.txt", "mine"),
       302,
       {{"/g/u.txt", "mine"}}},
      {"PUT from this site", "PUT /disk/g/p.txt HTTP/1.1\r\nOrigin: " + here, "p", 201, {{"/g/p.txt", "p"}}},
      {"GET from another site", "GET /disk/g/keep HTTP/1.1\r\nOrigin: " + evil, "", 200, {{"/g/keep", "k"}}},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put("/g/keep", "k");
    const std::string answer = Send(c.head, c.body);
    EXPECT_EQ(Status(answer), c.status) << answer;
    for (const auto& [path, expected] : c.after) {
      if (expected == "-") {
        EXPECT_FALSE(Exists(path)) << path;
      } else {
        EXPECT_EQ(Read(path), expected) << path;
      }
    }
    for (const char* made : {"/g/u.txt", "/g/p.txt", "/g/new"})
      if (Exists(made)) Disk().DeletePath(made, 0, nullptr);
  }
}

TEST_F(VolumeGuardTest, TheFolderPageFormCarriesTheToken) {
  Put("/g/keep", "k");
  const std::string rv = server_->RequestVerification().c_str();
  const std::string page = Body(Send("GET /disk/g/?rv=" + rv + " HTTP/1.1"));
  EXPECT_NE(page.find("<form method=\"post\" enctype=\"multipart/form-data\" action=\"?rv=" + rv + "\">"),
            std::string::npos)
      << page;
  // A page fetched without the token gives it to nobody.
  EXPECT_EQ(Body(Send("GET /disk/g/ HTTP/1.1")).find(rv), std::string::npos);
}

}  // namespace
