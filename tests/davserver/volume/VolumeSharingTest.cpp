// The volume's sharing page ("/~publish") with a running disk manager on s3rver and the
// account service stand-in: the guards (setting, rv, publishActive, paths), the progress
// page that reloads itself and ends with its connection, publishing with one copy of an
// unchanged file, escaped names, error rows for links and for files the caller may not
// read, the size limit, and downloaded templates that are used only when signed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "davserver/volume/KDServer.h"
#include "davserver/volume/KDVolumeSharing.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelECDSA.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/services/KDWebServices.h"
#include "tests/davserver/EchoServer.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kQuerySafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*()";
constexpr const char* kTemplateKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

std::string Digest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string Sign(const std::string& text) {
  const std::string digest = Digest(text);
  return ECDSASign(digest.data(), digest.size(), kTemplateKey).c_str();
}

std::string JSONText(const std::string& text) {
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

std::string PathDigest(const std::string& path) {
  CStr hex;
  MD5Hex(path.data(), path.size(), hex);
  return hex.c_str();
}

class VolumeSharingTest : public DiskManagerFixture {
 protected:
  void SetUp() override {
    DiskManagerFixture::SetUp();
    // The disk is on a personal S3 account: sharing needs its key stored at the service.
    KDWebServices::PutAmazonAccount(kLoginTicket, "mine", S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, nullptr);
    chmod(local_.Path().c_str(), 0755);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    if (manager_) manager_->Shutdown();
    manager_.reset();
    DiskManagerFixture::TearDown();
  }

  void StartVolume(bool publishActive = true) {
    auto config = std::make_unique<GlobalConfig>(settings_->Root(), false);
    config->publishConfig.publishActive.Set(publishActive);
    config->publishConfig.bucketID.Set(config_->bucketID.value);
    manager_ = NewDiskManager();
    manager_->SetConfig(std::move(config));
    manager_->Startup();
    server_ = std::make_unique<KDServer>(50, manager_.get());
    server_->SetAccess({nullptr, kPassword});
    server_->SetOnlineCheck([] { return true; });
    server_->AddListenSocket("127.0.0.1", 0);
    server_->Start();
    port_ = server_->ListenPort(0);
  }

  KestrelDiskAPI& SharingDisk() { return *manager_->FindBucketManager(config_->bucketID.value)->ActiveDisk(); }
  // Waits until the sharing disk's write-back queue has stored everything.
  bool Stored() {
    KestrelDiskAsync* queue = manager_->FindBucketManager(config_->bucketID.value)->WriteBack();
    return !queue || Eventually([&] { return queue->QueuedCount() == 0; });
  }

  std::string LocalFile(const std::string& name, const std::string& data, mode_t mode = 0644) {
    const std::string path = local_.File(name);
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
    return path;
  }
  // The copy a local file gets on the sharing disk.
  static std::string CopyPath(const std::string& local) {
    return "/~PublicFileSharing/" + PathDigest(local) + "-" + local.substr(local.rfind('/') + 1);
  }

  std::string Query(const std::vector<std::string>& paths, bool redirect, const std::string& rv) {
    std::string list;
    for (const std::string& p : paths) list += (list.empty() ? "" : "\n") + p;
    const CStr b64 = Base64Encode(list.data(), list.size());
    std::string q = "/~publish?rv=" + rv + (redirect ? "" : "&redirect=false") +
                    "&paths=" + URLEncode(b64.c_str(), false, true, kQuerySafe).c_str();
    return q;
  }
  std::string Rv() { return server_->RequestVerification().c_str(); }

  // A GET from this process (uid of the test) on a new connection, read to its close;
  // keepAlive leaves out "Connection: close".
  // Publishing with downloaded templates makes six HTTPS requests before the answer, which
  // on a loaded machine under the sanitizers takes well past ten seconds.
  std::string Get(const std::string& target, bool keepAlive = false, bool* closed = nullptr) {
    const int fd = ConnectTo(port_);
    SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    (keepAlive ? "" : "\r\nConnection: close") + "\r\n\r\n");
    std::string answer = ReadUntilClosed(fd, keepAlive ? 5000 : 60000, closed);
    close(fd);
    return answer;
  }
  // The same GET by curl running as the user nobody, with the volume's credentials.
  static constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";
  std::string GetAsNobody(const std::string& target) {
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -i --max-time 60 -u " +
                                std::string(KDServer::kVolumeUser) + ":" + kPassword +
                                " 'http://127.0.0.1:" + std::to_string(port_) + target + "' 2>&1";
    return RunCommand(command).first;
  }
  // PUTs that store something in the sharing folder: their object names hold the folder's
  // name (path-named formats) or the marker of the folder or of the copy (format 2.0).
  // Other stores of a running disk may come at any time and are not counted.
  std::vector<std::string> SharingPutsSince(size_t before, const std::string& copyPath) {
    std::vector<std::string> needles = {"PublicFileSharing"};
    for (const std::string& path : {std::string("/~PublicFileSharing"), copyPath})
      if (std::unique_ptr<DirectoryEntry> entry = SharingDisk().GetFileInfo(path.c_str()))
        if (entry->marker && *entry->marker)
          needles.push_back(URLEncode(entry->marker, false, true, kQuerySafe).c_str());
    const std::vector<std::string> requests = Proxy().Requests();
    std::vector<std::string> puts;
    for (size_t i = before; i < requests.size(); i++) {
      if (requests[i].rfind("PUT ", 0) != 0) continue;
      const std::string line = requests[i].substr(0, requests[i].find('\n'));
      for (const std::string& needle : needles)
        if (!needle.empty() && line.find(needle) != std::string::npos) {
          puts.push_back(line);
          break;
        }
    }
    return puts;
  }
  int PutsSince(size_t before) {
    const std::vector<std::string> requests = Proxy().Requests();
    int n = 0;
    for (size_t i = before; i < requests.size(); i++) n += requests[i].rfind("PUT ", 0) == 0;
    return n;
  }

  TempDir local_{"sharing"};
  std::unique_ptr<KestrelDiskManager> manager_;
  std::unique_ptr<KDServer> server_;
  int port_ = 0;
  ScopedKestrelSetting sharingOn_{volumeSharingSetting, "1"};
  ScopedKestrelSetting publishingKey_{publishingKeySetting, "key"};
};

TEST_F(VolumeSharingTest, SharingOffAnswers404AndCopiesNothing) {
  ScopedKestrelSetting off(volumeSharingSetting, "0");
  StartVolume();
  const std::string file = LocalFile("a.txt", "a");
  const size_t before = Proxy().Requests().size();
  const std::string answer = Get(Query({file}, false, Rv()));
  EXPECT_EQ(AnswerStatus(answer), 404) << answer;
  EXPECT_EQ(PutsSince(before), 0);
  EXPECT_FALSE(PathExists(SharingDisk(), "/~PublicFileSharing"));
}

TEST_F(VolumeSharingTest, RequestsWithoutTheTokenOrPathsAreRefusedAndCopyNothing) {
  StartVolume();
  const std::string file = LocalFile("a.txt", "a");
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string text;
  } cases[] = {
      {"wrong rv", Query({file}, false, "0123456789abcdef"), 500, "Possible CSRF request"},
      {"no rv", "/~publish?redirect=false&paths=" + std::string(Base64Encode(file.data(), file.size()).c_str()), 500,
       "Possible CSRF request"},
      {"no paths", "/~publish?rv=" + Rv() + "&redirect=false", 412, "No Files to Publish"},
      {"paths of empty lines", Query({"", ""}, false, Rv()), 412, "No Files to Publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Proxy().Requests().size();
    const std::string answer = Get(c.target);
    EXPECT_EQ(AnswerStatus(answer), c.status) << answer;
    EXPECT_NE(answer.find(c.text), std::string::npos) << answer;
    EXPECT_EQ(PutsSince(before), 0);
  }
  EXPECT_EQ(events_.Count("OnShowConfiguration"), 0);
}

TEST_F(VolumeSharingTest, SharingNotSwitchedOnAsksTheMonitorToShowTheConfiguration) {
  StartVolume(false);
  const std::string answer = Get(Query({LocalFile("a.txt", "a")}, false, Rv()));
  EXPECT_EQ(AnswerStatus(answer), 412) << answer;
  EXPECT_NE(answer.find("File sharing with Kestrel Disk Server Edition is not enabled by default."), std::string::npos)
      << answer;
  EXPECT_EQ(events_.Count("OnShowConfiguration"), 1);
}

TEST_F(VolumeSharingTest, TheProgressPageReloadsWithTheSamePathsAndEndsWithItsConnection) {
  StartVolume();
  const std::string file = LocalFile("<b>&'\".txt", "x");
  const size_t before = Proxy().Requests().size();
  const std::string query = Query({file}, true, Rv());
  // Asked to keep the connection, the server still ends it: the page has no length.
  bool closed = false;
  const std::string answer = Get(query, true, &closed);
  EXPECT_TRUE(closed) << "the connection stayed open";
  EXPECT_EQ(AnswerStatus(answer), 200) << answer;
  // The reload names this server, carries the token, and has the paths value quoted.
  const std::string paths = query.substr(query.find("&paths=") + 7);
  EXPECT_EQ(AnswerHeader(answer, "Refresh"), "0; url=http://localhost:" + std::to_string(port_) +
                                                 "/~publish?redirect=false&rv=" + Rv() + "&paths=" + paths);
  EXPECT_EQ(AnswerHeader(answer, "Content-Length"), "");
  EXPECT_EQ(AnswerHeader(answer, "Content-Type"), "");
  // The whole page came before the close.
  EXPECT_NE(answer.find("</html>"), std::string::npos) << answer;
  EXPECT_NE(answer.find("&lt;b>&amp;&apos;&quot;.txt"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("<b>&'"), std::string::npos) << answer;
  EXPECT_EQ(PutsSince(before), 0);
}

TEST_F(VolumeSharingTest, PublishesCopiesAnUnchangedFileOnceAndEscapesNames) {
  StartVolume();
  const std::string odd = LocalFile("<b>&'\".txt", "shared bytes");
  const std::string link = local_.File("link.txt");
  ASSERT_EQ(symlink(odd.c_str(), link.c_str()), 0);

  size_t before = Proxy().Requests().size();
  std::string answer = Get(Query({odd, link}, false, Rv()));
  EXPECT_EQ(AnswerStatus(answer), 200) << answer;
  EXPECT_EQ(AnswerHeader(answer, "Content-Type"), "text/html; charset=\"utf-8\"");
  // The public link of the stand-in ends with the name, escaped in the row.
  EXPECT_NE(answer.find("<span class=\"fileName\">" + local_.Path() + "/&lt;b>&amp;&apos;&quot;.txt</span>"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("href=\"https://share.example/&lt;b>&amp;&apos;&quot;.txt\""), std::string::npos) << answer;
  EXPECT_NE(answer.find(local_.Path() + "/link.txt</span>\n<br /><span class=\"error\">" +
                        std::string(kShareSpecialFileText)),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("<b>&'"), std::string::npos) << answer;
  EXPECT_GT(PutsSince(before), 0);
  std::unique_ptr<DirectoryEntry> copy = SharingDisk().GetFileInfo(CopyPath(odd).c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->fileSize, 12);

  // Unchanged: published again without a copy.
  ASSERT_TRUE(Stored());
  before = Proxy().Requests().size();
  answer = Get(Query({odd}, false, Rv()));
  EXPECT_EQ(AnswerStatus(answer), 200) << answer;
  EXPECT_NE(answer.find("https://share.example/"), std::string::npos) << answer;
  ASSERT_TRUE(Stored());
  const std::vector<std::string> again = SharingPutsSince(before, CopyPath(odd));
  EXPECT_TRUE(again.empty()) << again.front();

  // Changed (same size): copied again.
  LocalFile("<b>&'\".txt", "SHARED BYTES");
  before = Proxy().Requests().size();
  answer = Get(Query({odd}, false, Rv()));
  EXPECT_EQ(AnswerStatus(answer), 200) << answer;
  ASSERT_TRUE(Stored());
  EXPECT_FALSE(SharingPutsSince(before, CopyPath(odd)).empty());
}

TEST_F(VolumeSharingTest, AFileOfAMountedDiskIsPublishedWhereItIsWithoutACopy) {
  // The local folder stands for the disk's mount.
  config_->networkDrive.mountPath.Set(local_.Path().c_str());
  StartVolume();
  std::filesystem::create_directory(local_.File("docs"));
  const std::string mounted = LocalFile("docs/m.txt", "on the disk");
  const size_t before = Proxy().Requests().size();
  const std::string answer = Get(Query({mounted}, false, Rv()));
  EXPECT_EQ(AnswerStatus(answer), 200) << answer;
  EXPECT_NE(answer.find("href=\"https://share.example/m.txt\""), std::string::npos) << answer;
  EXPECT_EQ(PutsSince(before), 0);
  EXPECT_FALSE(PathExists(SharingDisk(), "/~PublicFileSharing"));
}

TEST_F(VolumeSharingTest, FilesAreOpenedAsTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  StartVolume();
  const std::string open = LocalFile("open.txt", "anyone may read");
  const std::string secret = LocalFile("secret.txt", "root only", 0600);
  const std::string answer = GetAsNobody(Query({secret, open}, false, Rv()));
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("secret.txt</span>\n<br /><span class=\"error\">" + std::string(kShareOpenFailedText)),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("https://share.example/open.txt"), std::string::npos) << answer;
  EXPECT_EQ(SharingDisk().GetFileInfo(CopyPath(secret).c_str()), nullptr);
  EXPECT_NE(SharingDisk().GetFileInfo(CopyPath(open).c_str()), nullptr);
}

TEST_F(VolumeSharingTest, FilesUpToFiveGibibytesMayBeShared) {
  StartVolume();
  const auto sparse = [&](const std::string& name, off_t size) {
    const std::string path = local_.File(name);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
  };
  const std::string over = sparse("over.bin", kMaxSharedFileSize + 1);
  std::string answer = Get(Query({over}, false, Rv()));
  EXPECT_EQ(AnswerStatus(answer), 200) << answer;
  EXPECT_NE(answer.find(kShareTooLargeText), std::string::npos) << answer;

  // At the limit the file goes on to be copied; the storage refuses everything here, so
  // the request ends in the copy's failure rather than the size row.
  const std::string limit = sparse("limit.bin", kMaxSharedFileSize);
  Proxy().LimitRequests(int(Proxy().Requests().size()) + 1);
  answer = Get(Query({limit}, false, Rv()));
  Proxy().Clear();
  EXPECT_EQ(answer.find(kShareTooLargeText), std::string::npos) << answer;
  EXPECT_EQ(AnswerStatus(answer), 500) << answer;
}

TEST_F(VolumeSharingTest, DownloadedTemplatesAreUsedOnlyWhenTheirSignatureVerifies) {
  StartVolume(false);
  HttpStandinOptions tls;
  tls.tls = &SharedTestCA();
  HttpStandin templates(tls);
  const std::string host = "127.0.0.1:" + std::to_string(templates.Port());
  ScopedKestrelSetting hostSetting(sharingTemplateHostSetting, host.c_str());
  const std::string publicKey = ECDSAPublicKeyFromPrivate(kTemplateKey).c_str();
  const std::string page = "<html>DOWNLOADED %%%ERROR_RESPONSE%%%</html>";
  const auto script = [&](const std::string& signature) {
    // error, progress and complete templates, each followed by its signature
    std::string json = "[";
    for (int i = 0; i < 3; i++) {
      json += std::string(i ? "," : "") + "{\"status\":200,\"body\":" + JSONText(page) +
              "},{\"status\":200,\"body\":" + JSONText(signature) + "}";
    }
    templates.Clear();
    templates.Script(json + "]");
  };
  const std::string target = Query({LocalFile("a.txt", "a")}, false, Rv());
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    bool downloaded;
  } cases[] = {
      {"no key: nothing is downloaded", "", Sign(page), false},
      {"signed", publicKey, Sign(page), true},
      {"signature of another text", publicKey, Sign(page + " "), false},
      {"no signature", publicKey, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedKestrelSetting key(sharingTemplateKeySetting, c.key.c_str());
    script(c.signature);
    const std::string answer = Get(target);
    EXPECT_EQ(AnswerStatus(answer), 412) << answer;
    EXPECT_EQ(answer.find("DOWNLOADED") != std::string::npos, c.downloaded) << answer;
    EXPECT_EQ(answer.find("<title>Kestrel Disk - File Upload</title>") != std::string::npos, !c.downloaded) << answer;
  }
  // No template server at all: the built-in page.
  ScopedKestrelSetting key(sharingTemplateKeySetting, publicKey.c_str());
  ScopedKestrelSetting nowhere(sharingTemplateHostSetting, "127.0.0.1:1");
  const std::string answer = Get(target);
  EXPECT_EQ(AnswerStatus(answer), 412) << answer;
  EXPECT_NE(answer.find("<h2>Error</h2>"), std::string::npos) << answer;
}

}  // namespace
