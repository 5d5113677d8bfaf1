// kd-test-labels: threads
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/http/KestrelHosts.h"
#include "net/services/KestrelUpdater.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFeedPath = "/updatecheck.aspx?productid=14&versionid=97&platformid=2&beta=0&archid=ppc";
constexpr const char* kPayload = "the new version's bytes";

// Gives the digest as hex text, 32 digits for the 16 bytes, which is the form the feed's md5
// attribute carries.
std::string MD5Of(const std::string& bytes) {
  MD5Hasher h;
  h.Update(bytes.data(), bytes.size());
  unsigned char digest[16];
  h.Final(digest);
  return std::string(HexEncode(digest, 16).View());
}

std::string JSONString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A file that can't be opened reads as an empty string, so a comparison with expected bytes also
// fails when the file is missing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone; a leftover link
// can't pass for "no file".
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Escapes the ampersand alone, which the stall URL with its two query parameters needs to stay
// valid XML. Values with quotes or angle brackets would break the enclosure element.
std::string Escaped(const std::string& value) {
  std::string out;
  for (char c : value) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

// The feed's parts; each can be left out or changed.
struct Feed {
  std::map<std::string, std::string> enclosure = {{"url", "https://127.0.0.1/downloads/KestrelDisk-9.8.tar.gz"},
                                                  {"length", std::to_string(strlen(kPayload))},
                                                  {"sparkle:version", "98"},
                                                  {"sparkle:shortVersionString", "9.8"},
                                                  {"md5", MD5Of(kPayload)}};
  bool title = true;
  bool releaseNotes = true;
  bool hasEnclosure = true;
  bool item = true;

  std::string Text() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:sparkle=\"urn:test:appcast\">"
        "<channel><title>Kestrel Disk</title>";
    if (item) {
      out += "<item>";
      if (title) out += "<title>Version 9.8</title>";
      if (releaseNotes) out += "<sparkle:releaseNotesLink>https://example.com/notes</sparkle:releaseNotesLink>";
      if (hasEnclosure) {
        out += "<enclosure type=\"application/octet-stream\"";
        // Attributes come out in the map's sorted order, not in the order written above. An erased
        // key simply leaves its attribute out, which is how the malformed feeds are made.
        for (const auto& [name, value] : enclosure) out += " " + name + "=\"" + Escaped(value) + "\"";
        out += "/>";
      }
      out += "</item>";
    }
    return out + "</channel></rss>";
  }
};

// Records what the updater answers (read after the check's thread was joined).
class Answers : public IUpdaterResponse {
 public:
  void OnUpdaterMessage(bool isError, CStr text) override {
    // Both kinds share one list with a prefix, so a test can check order and severity with a
    // single comparison.
    messages.push_back((isError ? "error: " : "info: ") + std::string(text.View()));
  }
  void OnUpdateAvailable(int versionNumber, CStr title, CStr downloadURL, CStr downloadedFile) override {
    available.push_back(std::to_string(versionNumber) + "|" + std::string(title.View()) + "|" +
                        std::string(downloadURL.View()) + "|" + std::string(downloadedFile.View()));
  }
  std::vector<std::string> messages;
  std::vector<std::string> available;
};

class Updater : public TLSStandinNetTest {
 protected:
  void SetUp() override {
    TLSStandinNetTest::SetUp();
    // Copies the current settings and changes one field, so whatever the base SetUp configured for
    // the other hosts stays in force.
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = Host().c_str();
    KestrelHosts::Set(hosts);
    // Ends in a slash so that file names can be appended directly; the link test has to cut it off
    // again.
    folder_ = root_.Path() + "/home/tester/.cache/kestreldisk/updates/";
  }
  static std::string URL(const std::string& path) { return "https://" + Host() + path; }

  // One check to its end, the feed served first and then what follows.
  Answers Check(const Feed& feed, bool download, int skip = 0, const std::string& thenJSON = "") {
    // The script is a JSON array of replies used in order: the feed first, then thenJSON if given,
    // which must already be a JSON object such as Reply returns.
    std::string script = "[{\"status\": 200, \"body\": " + JSONString(feed.Text()) + "}";
    if (!thenJSON.empty()) script += ", " + thenJSON;
    server_->Script(script + "]");
    Answers answers;
    updater_.CheckForUpdate(nullptr, &answers, download, skip);
    // The updater's thread writes into the local answers through a pointer, so it must have ended
    // before answers is read and returned.
    updater_.Join();
    return answers;
  }
  // A feed whose download is served next with the given body.
  Feed DownloadFeed(const std::string& name = "KestrelDisk-9.8.tar.gz") {
    Feed feed;
    feed.enclosure["url"] = URL("/downloads/" + name);
    return feed;
  }
  static std::string Reply(const std::string& body, int status = 200) {
    return "{\"status\": " + std::to_string(status) + ", \"body\": " + JSONString(body) + "}";
  }
  // Counts the "method" keys in the request log, taking one for each request. A check with a
  // download gives 2, the feed and the file.
  static size_t Requests() {
    const std::string json = server_->RequestsJSON();
    size_t n = 0;
    for (size_t at = json.find("\"method\""); at != std::string::npos; at = json.find("\"method\"", at + 1)) n++;
    return n;
  }

  // Members are destroyed in reverse order, so the updater goes before the temporary root it
  // downloads into.
  TestRoot root_;
  std::string folder_;
  KestrelUpdater updater_;
};

TEST_F(Updater, VersionsAgainstOwnAndSkippedVersion) {
  const struct {
    const char* version;
    // The skipped version works as an upper bound, not as an exact match: with skip 130, version
    // 120 is still held back, while 121 against skip 120 is offered. The updater's own version is
    // 97, as in kFeedPath, so 97 and 12 count as up to date and 98 does not.
    int skip;
    const char* message;  // or empty when an update is offered
  } cases[] = {
      {"97", 0, "info: Kestrel Disk Server Edition is up to date!"},
      {"12", 0, "info: Kestrel Disk Server Edition is up to date!"},
      {"120", 120, "info: Kestrel Disk Server Edition is set to skip the current update"},
      {"120", 130, "info: Kestrel Disk Server Edition is set to skip the current update"},
      {"98", 0, ""},
      {"121", 120, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    server_->Clear();
    Feed feed;
    feed.enclosure["sparkle:version"] = c.version;
    const Answers a = Check(feed, false, c.skip);
    if (*c.message) {
      EXPECT_EQ(a.messages, std::vector<std::string>{c.message});
      EXPECT_TRUE(a.available.empty());
    } else {
      EXPECT_TRUE(a.messages.empty());
      // The text ends in a bar because nothing was downloaded, which leaves the file path after it
      // empty.
      EXPECT_EQ(a.available,
                std::vector<std::string>{std::string(c.version) +
                                         "|Version 9.8|https://127.0.0.1/downloads/KestrelDisk-9.8.tar.gz|"});
    }
    // The parsed item is kept even when no update is offered, so these hold for every case.
    EXPECT_EQ(updater_.FeedItem().shortVersionString, "9.8");
    EXPECT_EQ(updater_.FeedItem().releaseNotesLink, "https://example.com/notes");
  }
  // The log was cleared at the start of each round, so it shows the last case's request.
  const std::string seen = server_->RequestsJSON();
  EXPECT_NE(seen.find(std::string("\"path\": \"") + kFeedPath + "\""), std::string::npos) << seen;
}

TEST_F(Updater, MalformedFeedsAreReportedWithTheirReason) {
  // Each case lacks exactly one part, so the reason reported must name that part and can't come
  // from another gap.
  const auto without = [](const char* attribute) {
    Feed f;
    f.enclosure.erase(attribute);
    return f;
  };
  Feed noItem, noTitle, noNotes, noEnclosure;
  noItem.item = false;
  noTitle.title = false;
  noNotes.releaseNotes = false;
  noEnclosure.hasEnclosure = false;
  const struct {
    Feed feed;
    const char* summary;
  } cases[] = {
      {noItem, "xXMLParseFailed - Unable to locate item in update feed."},
      {noTitle, "xXMLParseFailed - Unable to locate item title."},
      {noNotes, "xXMLParseFailed - Unable to locate release notes."},
      {noEnclosure, "xXMLParseFailed - Unable to locate enclosure."},
      {without("url"), "xXMLParseFailed - Unable to locate enclosure url."},
      {without("length"), "xXMLParseFailed - Unable to locate enclosure length."},
      {without("sparkle:version"), "xXMLParseFailed - Unable to locate enclosure version."},
      {without("sparkle:shortVersionString"), "xXMLParseFailed - Unable to locate enclosure short version string."},
      {without("md5"), "xXMLParseFailed - Unable to locate enclosure MD5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // Download is requested, yet a single message is expected: the feed is rejected before any "is
    // downloading" notice.
    const Answers a = Check(c.feed, true);
    EXPECT_EQ(a.messages,
              std::vector<std::string>{std::string("error: There was an error processing the update feed:\n") +
                                       c.summary + "\n"});
    EXPECT_TRUE(a.available.empty());
  }

  const struct {
    std::string reply;
    const char* start;
  } replies[] = {
      {Reply("not a feed <"),
       "error: There was an error processing the update feed:\n"
       "xXMLParseFailed - Error parsing update feed: "},
      {Reply(""),
       "error: There was an error processing the update feed:\n"
       "xXMLParseFailed - Error parsing update feed: "},
      {Reply("gone", 404), "error: There was an error processing the update feed:\nxHTTPBadResult"},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.reply);
    server_->Script("[" + r.reply + "]");
    Answers a;
    updater_.CheckForUpdate(nullptr, &a, false, 0);
    updater_.Join();
    ASSERT_EQ(a.messages.size(), 1u);
    // rfind with position 0 is a prefix test. The parser's own detail follows the fixed text and
    // is left open.
    EXPECT_EQ(a.messages[0].rfind(r.start, 0), 0u) << a.messages[0];
  }
}

// The most verbose level logs the feed by its head: a large feed is no large line.
TEST_F(Updater, FeedIsLoggedByItsHead) {
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  SetDebugLevel(5);
  Feed feed;
  // Pads a value the updater accepts, so the feed grows past 200,000 bytes and still yields an
  // offer.
  feed.enclosure["sparkle:shortVersionString"] = "9.8" + std::string(200000, ' ');
  const Answers a = Check(feed, false);
  // The sink points at a local object, so it must be taken out before the test returns. Check has
  // already joined the updater's thread by then.
  SetApplicationEventsSink(nullptr);
  EXPECT_EQ(a.available.size(), 1u);
  bool logged = false;
  for (const std::string& line : events.Lines()) {
    EXPECT_LT(line.size(), 2500u) << line.substr(0, 100);
    logged = logged || line.find("UPDATE CHECK RESULT") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(Updater, ServerErrorsAreRepeatedAtOnceAndNetworkErrorsAfterGrowingPauses) {
  std::vector<int> pauses;
  // Replaces the real waiting, so the test records the pauses without spending the seconds. The
  // list is filled during the check and read after Join.
  updater_.SetRetrySleeper([&](int ms) { pauses.push_back(ms); });
  // Two 503s, then the feed.
  server_->Script("[" + Reply("busy", 503) + ", " + Reply("busy", 503) + ", " + Reply(Feed().Text()) + "]");
  Answers a;
  updater_.CheckForUpdate(nullptr, &a, false, 0);
  updater_.Join();
  EXPECT_EQ(a.available.size(), 1u);
  EXPECT_EQ(Requests(), 3u);
  EXPECT_TRUE(pauses.empty());

  // Five 503s: the last is reported.
  server_->Clear();
  server_->Script("[" + Reply("busy", 503) + "," + Reply("busy", 503) + "," + Reply("busy", 503) + "," +
                  Reply("busy", 503) + "," + Reply("busy", 503) + "]");
  // Starts from empty answers, or the offer from the previous check would still be in the list.
  a = Answers();
  updater_.CheckForUpdate(nullptr, &a, false, 0);
  updater_.Join();
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_NE(a.messages[0].find("xHTTPBadResult"), std::string::npos) << a.messages[0];
  // Five requests are the first attempt and four repeats; after that the updater gives up and
  // reports.
  EXPECT_EQ(Requests(), 5u);

  // A host that refuses: five attempts, pauses of 0, 1, 2 and 3 s between them.
  KestrelHostSettings hosts = KestrelHosts::Get();
  // A loopback port that nothing listens on makes the connection itself fail, unlike a 503, which
  // is a reply.
  hosts.webServicesHost = ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str();
  KestrelHosts::Set(hosts);
  a = Answers();
  updater_.CheckForUpdate(nullptr, &a, false, 0);
  updater_.Join();
  // The list was never cleared, so this exact match also shows that the five 503s before it caused
  // no pause.
  EXPECT_EQ(pauses, (std::vector<int>{0, 1000, 2000, 3000}));
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_NE(a.messages[0].find("xConnectFailed"), std::string::npos) << a.messages[0];
}

TEST_F(Updater, DownloadGoesToAPrivateFolderAndIsReusedWhenComplete) {
  const Feed feed = DownloadFeed();
  Answers a = Check(feed, true, 0, Reply(kPayload));
  const std::string file = folder_ + "KestrelDisk-9.8.tar.gz";
  EXPECT_EQ(a.messages, std::vector<std::string>{"info: Kestrel Disk Server Edition is downloading version 9.8.  "
                                                 "You will be prompted when it is ready to install."});
  EXPECT_EQ(a.available, std::vector<std::string>{"98|Version 9.8|" + feed.enclosure.at("url") + "|" + file});
  EXPECT_EQ(ReadFile(file), kPayload);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Requests(), 2u);

  // Complete from the earlier run: no second download.
  server_->Clear();
  // No reply is scripted for a download here; the updater has to recognise the file on disk and
  // offer it after fetching the feed alone.
  a = Check(feed, true);
  EXPECT_EQ(a.available.size(), 1u);
  EXPECT_EQ(Requests(), 1u);

  // A file of that name with other bytes is replaced.
  std::ofstream(file) << "stale";
  server_->Clear();
  a = Check(feed, true, 0, Reply(kPayload));
  EXPECT_EQ(a.available.size(), 1u);
  EXPECT_EQ(ReadFile(file), kPayload);
  EXPECT_EQ(Requests(), 2u);
}

// The download once went to a world-writable folder after a delete-then-open, so a link
// planted there redirected the write. Now the folder is private and the file is made
// anew without following links.
TEST_F(Updater, DownloadNeverWritesThroughALinkOrIntoAForeignFolder) {
  // Called for its side effect: the folder must exist before a link can be placed in it.
  KestrelUpdater::GetDownloadFolder();
  const std::string victim = root_.Path() + "/victim";
  std::ofstream(victim) << "precious";
  const std::string file = folder_ + "KestrelDisk-9.8.tar.gz";
  ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
  // Opens the folder to everyone, so the check at the end shows that the updater sets the mode
  // back to 0700 on a folder it finds.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);

  Answers a = Check(DownloadFeed(), true, 0, Reply(kPayload));
  EXPECT_EQ(a.available.size(), 1u);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(file), kPayload);
  struct stat st;
  // lstat looks at the entry itself. With stat, a link that was still there would look like the
  // regular file it points to.
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A download folder that is a link is refused.
  ASSERT_EQ(system(("rm -rf " + folder_).c_str()), 0);
  ASSERT_EQ(mkdir((root_.Path() + "/elsewhere").c_str(), 0700), 0);
  // The trailing slash is cut off because the link has to be created under the folder's own name.
  ASSERT_EQ(symlink((root_.Path() + "/elsewhere").c_str(), folder_.substr(0, folder_.size() - 1).c_str()), 0);
  a = Check(DownloadFeed(), true, 0, Reply(kPayload));
  // The first message is the "is downloading" notice; the refusal follows as the second.
  ASSERT_EQ(a.messages.size(), 2u);
  EXPECT_NE(a.messages[1].find("is not a private folder"), std::string::npos) << a.messages[1];
  EXPECT_FALSE(Exists(root_.Path() + "/elsewhere/KestrelDisk-9.8.tar.gz"));
}

TEST_F(Updater, FailedDownloadsLeaveNoFile) {
  const struct {
    const char* name;
    std::string url;
    std::string md5;
    // The payload has 23 bytes. The case that announces 5 keeps the correct MD5, so the length
    // alone must cause the failure.
    int length;
    std::string reply;
    const char* summary;
  } cases[] = {
      {"MD5 mismatch", "/downloads/a.tgz", MD5Of("other"), 23, Reply(kPayload),
       "xUpdateFailed - MD5 mismatch on downloaded update"},
      {"longer than announced", "/downloads/a.tgz", MD5Of(kPayload), 5, Reply(kPayload), "xUpdateFailed - Downloaded"},
      {"not found", "/downloads/a.tgz", MD5Of(kPayload), 23, Reply("missing", 404), "xHTTPBadResult"},
      {"no file name", "/", MD5Of(kPayload), 23, "", "xXMLParseFailed - Error parsing update download URL."},
      {"dot dot", "/downloads/..?x=1", MD5Of(kPayload), 23, "", "xXMLParseFailed - Error parsing update download URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    feed.enclosure["url"] = URL(c.url);
    feed.enclosure["md5"] = c.md5;
    feed.enclosure["length"] = std::to_string(c.length);
    // Cases with an empty reply script no download, because the URL must be refused before a
    // request for it is made. The "dot dot" URL has ".." as its last path part once the query is
    // cut off, which would name the parent folder rather than a file.
    const Answers a = Check(feed, true, 0, c.reply);
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(
        a.messages[1].rfind(std::string("error: An error ocurred while downloading the update:\n") + c.summary, 0), 0u)
        << a.messages[1];
    EXPECT_TRUE(a.available.empty());
    EXPECT_FALSE(Exists(folder_ + "a.tgz"));
  }
  // The path ends in a usable file name, so it is the scheme that gets this URL refused.
  Feed ftp;
  ftp.enclosure["url"] = "ftp://127.0.0.1/a.tgz";
  const Answers a = Check(ftp, true);
  ASSERT_EQ(a.messages.size(), 2u);
  EXPECT_NE(a.messages[1].find("Error parsing update download URL."), std::string::npos);
}

TEST_F(Updater, StopDuringADownloadDeletesThePartAndSaysNothing) {
  Feed feed;
  // The body stalls for an hour: a Stop that waited for the download would hang the test.
  feed.enclosure["url"] = URL("/stallbody?ms=3600000&len=200000");
  // Matches the len in the URL, so the download is not refused for its size and stays stalled
  // until Stop.
  feed.enclosure["length"] = "200000";
  server_->Script("[" + Reply(feed.Text()) + "]");
  Answers a;
  // Not followed by Join, which would wait for the stalled body.
  updater_.CheckForUpdate(nullptr, &a, true, 0);
  // The file is named after the last part of the URL's path, without the query.
  const std::string file = folder_ + "stallbody";
  struct stat st {};
  // Polls for up to 10 seconds, 1000 times 10 ms, until the part file holds some bytes. Stopping
  // earlier could pass without any file to delete. The zeroed st keeps the size at 0 if the file
  // never appears.
  for (int i = 0; i < 1000 && !(stat(file.c_str(), &st) == 0 && st.st_size > 0); i++) std::this_thread::sleep_for(10ms);
  ASSERT_GT(st.st_size, 0) << (a.messages.empty() ? "" : a.messages.back());
  updater_.Stop();
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(a.messages.size(), 1u);  // only "is downloading"
  EXPECT_TRUE(a.available.empty());
}

}  // namespace
