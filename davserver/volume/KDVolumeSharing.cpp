// The sharing page of the volume ("/~publish", or a GET with publish=1): local files,
// or files of a mounted online disk, become public links of the account service. A
// first request answers a progress page that reloads itself with redirect=false; the
// reload copies each local file into the sharing disk when needed, publishes it and
// answers the result page with the links and a row per failed file.
//
// The page is guarded: it is served only when volumeSharing is on, the request carries
// the server's rv and the caller's uid is known; local files are opened under that uid's
// filesystem ids, never through a final symbolic link, and only when regular. Texts the
// request brings are escaped in the pages and quoted in URLs. Templates are downloaded
// only when a signing key is configured and their signature verifies.
#include "davserver/volume/KDVolumeSharing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "config/GlobalConfig.h"
#include "davserver/volume/KDClient.h"
#include "davserver/volume/KDServer.h"
#include "disk/base/KestrelDiskAPI.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelECDSA.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/xml/KXMLText.h"
#include "net/http/KestrelHTTP.h"
#include "net/services/KDWebServices.h"
#include "service/bucket/BucketManager.h"
#include "service/manager/KestrelDiskManager.h"

KestrelSetting volumeSharingSetting("volumeSharing", "0");
KestrelSetting sharingTemplateHostSetting("sharingTemplateHost", "download.kestreldisk.com");
KestrelSetting sharingTemplateKeySetting("sharingTemplateKey", "");
KestrelSetting shareManagementLinkSetting("shareManagementLink", "https://www.kestreldisk.com/account/shares");
KestrelSetting subAccountShareManagementLinkSetting("subAccountShareManagementLink",
                                                    "https://www.kestreldisk.com/subaccount/shares");

// Open sets the first two of these texts as its error. PublishFiles writes the others itself, so
// all four reach the user through FailedRow.
const char* const kShareSpecialFileText = "This file appears to be a link or other special file and cannot be shared";
const char* const kShareOpenFailedText = "Unable to open the file";
const char* const kShareReadFailedText = "Unable to read the file";
const char* const kShareTooLargeText = "Files over 5 GB cannot be shared due to cloud storage provider limits";

namespace {

constexpr int kTemplateTimeout = 60;  // seconds
// Copies of local files go to this one folder at the root of the sharing disk. PublishFiles
// creates it when it is not there yet.
constexpr const char* kSharingFolder = "/~PublicFileSharing";
constexpr const char* kEncryptionWarning =
    "<br />Warning: Sharing files from an online disk with a HIGH security setting will require you to provide your "
    "online disk password to the recipient.  It is recommended that you create a separate online disk with STANDARD "
    "security for sharing files.";
// Characters that stay as they are in the reload URL. The Base64 characters '+', '/' and '=' are
// left out, so they are percent-encoded and cannot be misread inside the query.
constexpr const char* kURLSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*()";

// The %%%NAME%%% marks in the three pages are filled by plain text replacement. A downloaded
// template has to use the same marks, or the values have no place to go.
constexpr const char* kErrorPage =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n<meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=utf-8\" />\n<title>Kestrel Disk - File Upload</title>\n</head>\n<body>\n"
    "<h1>Public File Sharing</h1>\n<h2>Error</h2>\n<p>%%%ERROR_RESPONSE%%%</p>\n</body>\n</html>\n";

constexpr const char* kProgressPage =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n<meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=utf-8\" />\n<title>Kestrel Disk - File Upload</title>\n</head>\n<body>\n"
    "<h1>Public File Sharing</h1>\n<h2>File Upload - In Progress</h2>\n<p>File(s) being uploaded:</p>\n"
    "<p>%%%SHARE_RESPONSE%%%</p>\n"
    "<p>Note: The progress of this upload can be viewed in the Kestrel Disk Activity Monitor.</p>\n"
    "<p>%%%ERROR_RESPONSE%%%</p>\n</body>\n</html>\n";

constexpr const char* kCompletePage =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n<meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=utf-8\" />\n<title>Kestrel Disk - File Upload</title>\n</head>\n<body>\n"
    "<h1>Public File Sharing</h1>\n<h2>File Upload - Complete</h2>\n<p>Your Public URL(s) is below:</p>\n"
    "<table>\n%%%SHARE_RESPONSE%%%</table>\n"
    "<p>Note: Your link(s) is set to expire on %%%EXPIREDATE%%%. Your shared files can be managed on the share "
    "management page of your account.%%%ENCRYPTION_WARNING%%%</p>\n</body>\n</html>\n";

// Works only inside KDClient's methods, because it calls Server(). The arguments are evaluated
// only when the server is verbose, so they must have no side effects that the code relies on.
#define SHARE_LOG(level, ...)                                        \
  do {                                                               \
    if (Server() && Server()->Verbose()) KD_LOG(level, __VA_ARGS__); \
  } while (0)

// Path and message are escaped here, so callers pass plain text. Escaping them before the call
// would show the entities to the user.
CStr FailedRow(const char* path, const char* message) {
  CStr row;
  row.Append("<tr>\n<td>\n<span class=\"fileName\">");
  row.Append(HTMLEscape(path));
  row.Append("</span>\n<br /><span class=\"error\">");
  row.Append(HTMLEscape(message));
  row.Append("</span>\n</td>\n</tr>\n");
  return row;
}

// The escaped link serves both as the href value and as the visible text, so it is escaped once
// and appended twice.
CStr PublishedRow(const char* path, const char* url) {
  const CStr link = HTMLEscape(url);
  CStr row;
  row.Append("<tr>\n<td>\n<span class=\"fileName\">");
  row.Append(HTMLEscape(path));
  row.Append("</span>\n<br /><a class=\"urlLink\" href=\"");
  row.Append(link);
  row.Append("\">");
  row.Append(link);
  row.Append("</a>\n</td>\n</tr>\n");
  return row;
}

// The expiry date, days from now in local time: month/day/year.
CStr ExpiryDate(int days) {
  // Days are counted as 86400 seconds each and then turned into a local calendar date. tm_mon
  // starts at 0 and tm_year at 1900, so 5 March 2025 is held as 2, 5, 125 and printed as
  // "3/5/2025", without leading zeros.
  const time_t at = time(nullptr) + time_t(days) * 86400;
  struct tm local {};
  localtime_r(&at, &local);
  return CStr::Format("%d/%d/%d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
}

// A disk counts as high security when its configuration holds an encryption key. That choice
// decides whether the result page carries the password warning.
bool HighSecurity(const BucketConfig& bucket) { return !bucket.encryptionKey.value.IsEmpty(); }

// The paths of the request: the Base64 value split at line feeds, empty lines left out.
std::vector<CStr> SplitPaths(const CStr& decoded) {
  // Walks the text up to its terminating zero. "/a\n\n/b\n" gives "/a" and "/b": the empty line
  // has n == 0 and is dropped, and the last feed adds nothing. Spaces and carriage returns stay
  // part of a path.
  std::vector<CStr> paths;
  const char* p = decoded.c_str();
  while (*p) {
    const char* end = strchr(p, '\n');
    const size_t n = end ? size_t(end - p) : strlen(p);
    if (n > 0) paths.emplace_back(std::string_view(p, n));
    p += n;
    if (*p == '\n') p++;
  }
  return paths;
}

}  // namespace

// ---- SharedLocalFile

SharedLocalFile::~SharedLocalFile() {
  if (fd_ >= 0) close(fd_);
}

// Opens under the caller's ids, then checks the open descriptor, and only then takes it over. When
// it fails, error is set and a file opened earlier by this object stays as it was, with its size.
bool SharedLocalFile::Open(const char* path, uid_t uid, gid_t gid, CStr& error) {
  int fd = -1;
  int openError = 0;
  {
    // The changed ids cover the open call alone. Permission is decided at open, so the later reads
    // through the descriptor work under the service's own ids.
    ScopedFsIdentity identity(uid, gid);
    // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps the open of a FIFO without
    // a writer from hanging before its type is known, and O_NOCTTY keeps a terminal from becoming
    // the controlling one.
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // Saved before the scope ends, because restoring the ids may overwrite errno and the ELOOP
    // test below depends on it.
    openError = errno;
  }
  if (fd < 0) {
    error = openError == ELOOP ? kShareSpecialFileText : kShareOpenFailedText;
    return false;
  }
  struct stat info {};
  // The type is read from the descriptor and not from the path, so the object checked is the very
  // one that will be read, even if the path is renamed or replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = kShareSpecialFileText;
    return false;
  }
  // The flag was needed only for the open; reads now run in ordinary blocking mode.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  // The size as it was at open time. PublishFiles uses it for the limit, for the comparison with
  // an earlier copy and as the length announced to the disk.
  size_ = info.st_size;
  return true;
}

// Reads the whole file in 64 KiB blocks and leaves the offset at its end, so a caller that wants
// to send the file afterwards must call Rewind first.
bool SharedLocalFile::ContentMD5(CStr& hex) {
  if (!Rewind()) return false;
  MD5Hasher hasher;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated; any other error ends the digest with false and
    // leaves hex untouched.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hasher.Update(buffer, size_t(n));
  }
  unsigned char digest[kMD5DigestLength];
  hasher.Final(digest);
  hex = HexEncode(digest, sizeof digest);
  return true;
}

// False as well when no file is open, which gives ContentMD5 its check for a missing descriptor.
bool SharedLocalFile::Rewind() { return fd_ >= 0 && lseek(fd_, 0, SEEK_SET) == 0; }

// Continues from the current offset and may deliver fewer bytes than maximum. At the end of the
// file it returns true with a count of 0; false means a read error.
bool SharedLocalFile::Source(char* buffer, int* count, int maximum, void* file) {
  auto* self = static_cast<SharedLocalFile*>(file);
  for (;;) {
    const ssize_t n = read(self->fd_, buffer, size_t(maximum));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    *count = int(n);
    return true;
  }
}

gid_t PrimaryGroupOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null result for an unknown uid, so both are tested. An entry that
  // does not fit the buffer is an error too and ends in the fallback group.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_gid;
  return gid_t(65534);
}

bool SharingTemplateSignatureValid(const CStr& text, const char* signature, const char* publicKey) {
  // An empty key or signature is refused before any hashing, so a template can never pass merely
  // because nothing was configured.
  if (!publicKey || !*publicKey || !signature || !*signature) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // The digest covers every byte of the downloaded page by its length, before any mark is
  // replaced. Changing the text before this check, even by trimming it, would make a good
  // signature fail.
  if (EVP_Digest(text.c_str(), text.Length(), digest, &length, EVP_sha256(), nullptr) != 1) return false;
  return ECDSAVerify(digest, length, signature, publicKey);
}

const char* BuiltInSharingTemplate(SharingTemplate which) {
  switch (which) {
    case SharingTemplate::kError:
      return kErrorPage;
    case SharingTemplate::kProgress:
      return kProgressPage;
    case SharingTemplate::kComplete:
      return kCompletePage;
  }
  // Reached only for a value outside the enumerators; the error page then stands in, so the result
  // is never null.
  return kErrorPage;
}

const char* SharingTemplatePath(SharingTemplate which) {
  switch (which) {
    case SharingTemplate::kError:
      return "/templates/sharinguploaderror.html";
    case SharingTemplate::kProgress:
      return "/templates/sharinguploadprogress.html";
    case SharingTemplate::kComplete:
      return "/templates/sharinguploadcomplete.html";
  }
  return "";
}

CStr HTMLEscape(const char* text) { return XMLEncode(text, XMLTextForm::kStandard); }

// ---- the page

void KDClient::GetTemplate(const char* templatePath, CStr& result, const char* proxy) {
  const CStr key = sharingTemplateKeySetting.Get();
  if (key.IsEmpty()) KD_THROW(xNotConfigured, "No key for downloaded templates");
  const CStr host = sharingTemplateHostSetting.Get();
  const auto fetch = [&](const CStr& path, CStr& body) {
    KestrelHTTP http;
    http.SetProxy(proxy);
    KestrelHTTPResult reply;
    SHARE_LOG(5, "[Publish] Template: https://%s%s", host.c_str(), path.c_str());
    http.Get(reply, true, host.c_str(), path.c_str(), nullptr, kTemplateTimeout);
    // A status outside 200 to 299 becomes an exception that carries the reply's status, headers
    // and body, so an error document is never taken for a template or a signature.
    if (reply.status < 200 || reply.status > 299) {
      KDHTTPReply details;
      details.status = reply.status;
      details.headers = reply.headers;
      details.body = reply.body;
      throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Template download failed", details);
    }
    body = reply.body;
  };
  CStr page;
  CStr signature;
  fetch(CStr(templatePath), page);
  // For "/templates/sharinguploaderror.html" this asks for
  // "/templates/sharinguploaderror.html.sig".
  fetch(CStr(templatePath) + ".sig", signature);
  // Only the signature is trimmed, so a line end at the close of its file does no harm. The page
  // itself must stay byte for byte as it was signed.
  signature.TrimLeft();
  signature.TrimRight();
  if (!SharingTemplateSignatureValid(page, signature.c_str(), key.c_str()))
    KD_THROW(xSignError, "The signature of the template %s does not verify", templatePath);
  SHARE_LOG(5, "[Publish] Template %s: %s", templatePath, TextExcerpt(page.c_str()));
  result = page;
}

// Works on a copy of the template and escapes the message, so callers pass plain text.
void KDClient::SendErrorPage(int status, const char* message, const CStr& errorTemplate) {
  CStr page(errorTemplate);
  page.Replace("%%%ERROR_RESPONSE%%%", HTMLEscape(message).c_str());
  SendResponse(status, "text/html", page.c_str(), -1);
}

// On false the row for this path has already been appended to errorText, so the caller just goes
// on to the next file and must not add another.
bool KDClient::CheckSharingAllowed(BucketConfig& bucket, CStr& errorText, const char* path) {
  const int format = bucket.GetBucketType();
  if (format == 0 || format == 1) {
    errorText.Append(FailedRow(path, "Sharing files on Legacy or Compatible Online Disks is not supported"));
    return false;
  }
  // Only account type 0 needs the lookup below; the others pass once the disk format is accepted.
  if (bucket.GetAccountType() != 0) return true;
  bool found = false;
  try {
    const GlobalConfig* root = bucket.globalConfig;
    const CStr ticket = root ? root->loginTicket.value : CStr();
    const CStr proxy = root ? root->proxyServer.GetProxyURL() : CStr();
    std::unique_ptr<FoundAwsAccountList> accounts(KDWebServices::GetAmazonAccounts(ticket.c_str(), proxy.c_str()));
    if (accounts) {
      // The disk's access key must belong to a listed account that also has its secret key stored.
      // The loop stops at the first match.
      for (const FoundAwsAccountInfo* a = accounts->First(); a && !found; a = FoundAwsAccountList::Next(a))
        found = a->hasSecretKey && a->AccessKey == bucket.accessKey.value;
      accounts->RemoveAll(true);
    }
  } catch (const KDException& e) {
    // A failed listing is only logged. found stays false, so the file is refused just as if the
    // account had not been listed.
    SHARE_LOG(2, "[Publish] Personal S3 accounts could not be listed: %s", TextExcerpt(e.errorDetails.c_str()));
  }
  if (!found) {
    errorText.Append(FailedRow(
        path, "File Sharing for a Personal S3 Account is not enabled unless Secure Web Access is also enabled."));
    return false;
  }
  return true;
}

// Serves both requests of the sharing page. The checks, the templates and the list of paths are
// worked out anew each time, since nothing is kept between the progress page and its reload.
void KDClient::PublishFiles() {
  if (volumeSharingSetting.Get() != "1") {
    SendResponse(404, "text/plain", nullptr, 0);
    return;
  }
  KDServer* server = VolumeServer();
  KestrelDiskManager* manager = server ? server->Manager() : nullptr;
  if (!manager) KD_THROW(xNotConfigured, "No disk manager");
  RequireRV();
  CStr errorPage(BuiltInSharingTemplate(SharingTemplate::kError));
  // Open takes uid -1 to mean the process's own identity, so an unknown caller has to be turned
  // away before any path is opened.
  if (!PeerKnown() || Credentials().uid == uid_t(-1)) {
    SendErrorPage(403, "The program that asked to share files could not be identified.", errorPage);
    return;
  }
  const uid_t uid = Credentials().uid;
  const gid_t gid = PrimaryGroupOf(uid);

  // This configuration lives until the method returns. The bucket pointers found in it below stay
  // usable for that long and must not outlive it.
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  const CStr proxy = config->proxyServer.GetProxyURL();
  CStr progressPage(BuiltInSharingTemplate(SharingTemplate::kProgress));
  CStr completePage(BuiltInSharingTemplate(SharingTemplate::kComplete));
  // With a key set, each request makes up to six downloads: three pages with their signatures.
  // They are tried one by one, so a failed page falls back to its built-in text while the others
  // may still be the downloaded ones.
  if (!sharingTemplateKeySetting.Get().IsEmpty()) {
    const struct {
      SharingTemplate which;
      CStr* text;
    } templates[] = {{SharingTemplate::kError, &errorPage},
                     {SharingTemplate::kProgress, &progressPage},
                     {SharingTemplate::kComplete, &completePage}};
    for (const auto& t : templates) {
      try {
        CStr downloaded;
        GetTemplate(SharingTemplatePath(t.which), downloaded, proxy.c_str());
        *t.text = downloaded;
      } catch (KDException& e) {
        e.AddLocation(__FILE__, __LINE__, "");
        SHARE_LOG(3, "[Publish] Built-in page used for %s: %s", SharingTemplatePath(t.which),
                  TextExcerpt(e.errorDetails.c_str()));
      }
    }
  }

  // Comes after the templates, so that this refusal and the next can already use a downloaded
  // error page.
  if (!config->publishConfig.publishActive.value) {
    manager->ShowConfiguration(0);
    SendErrorPage(
        412,
        config->buckets.Count() > 0
            ? "File sharing with Kestrel Disk Server Edition is not enabled by default. To turn it on, please "
              "see the \"Application Settings\" section in the configuration dialog."
            : "File sharing with Kestrel Disk Server Edition requires at least one connected online disk. "
              "Please connect an online disk and then enable file sharing under the \"Application "
              "Settings\" section in the configuration dialog.",
        errorPage);
    return;
  }

  CStr pathsValue;
  // The Base64 text is kept next to the decoded list, because the progress page sends it on
  // unchanged to its reload.
  GetQueryString("paths=", pathsValue);
  const std::vector<CStr> paths = SplitPaths(pathsValue.IsEmpty() ? CStr() : Base64Decode(pathsValue.c_str()));
  if (paths.empty()) {
    SendErrorPage(412, "No Files to Publish", errorPage);
    return;
  }

  CStr redirect;
  GetQueryString("redirect=", redirect);
  // A missing redirect value or "true" gives the progress page; any other value goes on to the
  // publishing.
  if (redirect.IsEmpty() || redirect == "true") {
    CStr listed;
    for (const CStr& path : paths) {
      listed.Append(HTMLEscape(path.c_str()));
      listed.Append("\n<br />\n");
    }
    // The error mark is cleared before the paths go in, so a path that contains that text is shown
    // and not replaced.
    progressPage.Replace("%%%ERROR_RESPONSE%%%", "");
    progressPage.Replace("%%%SHARE_RESPONSE%%%", listed.c_str());
    const CStr rv = server->RequestVerification();
    // A Refresh of 0 seconds makes the browser load the address at once. redirect=false leads to
    // the publishing branch instead of another progress page, and rv is sent along because
    // RequireRV runs for the reload too.
    const CStr target =
        CStr::Format("0; url=http://localhost:%d/~publish?redirect=false&rv=%s&paths=%s", int(ListenPort()), rv.c_str(),
                     URLEncode(pathsValue.c_str(), false, true, kURLSafe).c_str());
    // No length: the page ends with the connection.
    CloseAfterResponse();
    SendStatusLine(200);
    SendHeader("Refresh", target.c_str());
    // The empty line ends the headers, so it must follow the last SendHeader and precede the page.
    WriteText("\r\n", 2);
    WriteText(progressPage.c_str(), int(progressPage.Length()));
    return;
  }

  // Computed once, so the links and the result page carry the same date for the whole request.
  const CStr expiry = ExpiryDate(config->publishConfig.timeToLive.value);
  CStr publishedRows;
  CStr failedRows;
  bool highSecurity = false;
  for (const CStr& localPath : paths) {
    const CStr name = GetFileName(localPath.c_str());
    BucketConfig* bucket = nullptr;
    const bool onMountedDisk = config->FindBucketByVolumePath(localPath.c_str(), &bucket);

    SharedLocalFile file;
    CStr error;
    // Files on a mounted disk are opened as well, although their contents are not read here. The
    // open shows that the caller may read the file and that it is a regular one.
    if (!file.Open(localPath.c_str(), uid, gid, error)) {
      failedRows.Append(FailedRow(localPath.c_str(), error.c_str()));
      continue;
    }

    CStr networkPath;
    bool copied = false;
    BucketManager* disk = nullptr;
    if (onMountedDisk) {
      if (!CheckSharingAllowed(*bucket, failedRows, localPath.c_str())) continue;
      highSecurity = HighSecurity(*bucket);
      disk = manager->FindBucketManager(bucket->bucketID.value);
      if (!disk) {
        failedRows.Append(
            FailedRow(localPath.c_str(), "File Sharing Bucket Not Found. Check your file sharing configuration."));
        continue;
      }
      const CStr mountPath = bucket->networkDrive.mountPath.value;
      SHARE_LOG(5, "[Publish] pathLocal = %s, mountPath = %s", localPath.c_str(), mountPath.c_str());
      // This check must come before the cut below, which steps over the mount path's length and
      // would otherwise point at unrelated text or past the end.
      if (!IsSubPath(mountPath.c_str(), localPath.c_str(), '/')) {
        failedRows.Append(FailedRow(localPath.c_str(), "Could not find the file on the network drive"));
        continue;
      }
      // With the mount path "/mnt/kd", the file "/mnt/kd/docs/a.txt" becomes "/docs/a.txt".
      networkPath = CStr(localPath.c_str() + mountPath.Length());
      SHARE_LOG(5, "[Publish] pathLocal = %s, mountPath = %s, pathNetwork = %s", localPath.c_str(), mountPath.c_str(),
                networkPath.c_str());
    } else {
      // The limit concerns only files that may have to be copied. Exactly 5368709120 bytes still
      // pass; one byte more is refused.
      if (file.Size() > kMaxSharedFileSize) {
        failedRows.Append(FailedRow(localPath.c_str(), kShareTooLargeText));
        continue;
      }
      disk = manager->FindBucketManager(config->publishConfig.bucketID.value);
      bucket = disk ? config->FindBucket(config->publishConfig.bucketID.value) : nullptr;
      // Also covers a sharing disk that is configured but has no active disk, since ActiveDisk()
      // is dereferenced a few lines below.
      if (!disk || !bucket || !disk->ActiveDisk()) {
        failedRows.Append(
            FailedRow(localPath.c_str(), "File Sharing Bucket Not Found. Check your file sharing configuration"));
        continue;
      }
      if (!CheckSharingAllowed(*bucket, failedRows, localPath.c_str())) continue;
      highSecurity = HighSecurity(*bucket);
      KestrelDiskAPI& target = *disk->ActiveDisk();
      try {
        if (!PathExists(target, kSharingFolder)) target.CreateDirectory(kSharingFolder, 0);
        CStr pathDigest;
        // The digest is of the full local path, not of the contents. Two files named report.pdf in
        // different folders get different copies, while sharing the same path again meets its
        // earlier copy.
        MD5Hex(localPath, pathDigest);
        networkPath = CStr::Format("%s/%s-%s", kSharingFolder, pathDigest.c_str(), name.c_str());
        bool same = false;
        if (std::unique_ptr<DirectoryEntry> existing = target.GetFileInfo(networkPath.c_str())) {
          // The cheap tests come first: the local file is hashed only when the sizes agree and the
          // disk knows an MD5. Without one the file is copied again.
          if (!existing->isDirectory && existing->fileSize == file.Size() && existing->GetMD5()) {
            CStr contentDigest;
            if (!file.ContentMD5(contentDigest)) {
              failedRows.Append(FailedRow(localPath.c_str(), kShareReadFailedText));
              continue;
            }
            same = contentDigest == existing->GetMD5();
          }
        }
        if (!same) {
          // ContentMD5 may have left the offset at the end of the file, where Source would deliver
          // no bytes, so the copy always starts from the first one.
          if (!file.Rewind()) {
            failedRows.Append(FailedRow(localPath.c_str(), kShareOpenFailedText));
            continue;
          }
          target.WriteFile(networkPath.c_str(), file.Size(), SharedLocalFile::Source, &file, false, false, nullptr,
                           nullptr, nullptr, 0, nullptr);
          copied = true;
        }
      } catch (KDException& e) {
        // A disk failure is passed to the caller and gets no row, so it also ends the loop for the
        // paths that follow.
        KD_RETHROW(e);
      }
    }

    // The service gets the bucket name followed by the path: "files" and "/docs/a.txt" give
    // "files/docs/a.txt".
    CStr fullNetworkPath = bucket->bucketName.value + networkPath;
    fullNetworkPath.Replace('\\', '/');
    std::unique_ptr<PublishedFileInfo> published;
    try {
      published.reset(KDWebServices::PublishFile(config->loginTicket.value.c_str(), expiry.c_str(),
                                                 fullNetworkPath.c_str(), localPath.c_str(), name.c_str(),
                                                 &config->proxyServer));
    } catch (KDException& e) {
      KD_RETHROW(e);
    }
    // The url points into published, so it may be used only within this turn of the loop.
    const char* url = published && !published->links.empty() ? published->links[0].link.c_str() : "";
    SHARE_LOG(1, "[Publish] Public: %s, Copy: %s, Local: %s, Network: %s, New URL: %s", "no", copied ? "yes" : "no",
              localPath.c_str(), fullNetworkPath.c_str(), url);
    publishedRows.Append(PublishedRow(localPath.c_str(), url));
  }

  // The rows go in last, so that no text of a request is taken for a variable.
  const KestrelSetting& shareLink =
      config->subAccountFlag.value ? subAccountShareManagementLinkSetting : shareManagementLinkSetting;
  completePage.Replace("%%%ENCRYPTION_WARNING%%%", highSecurity ? kEncryptionWarning : "");
  completePage.Replace("%%%EXPIREDATE%%%", expiry.c_str());
  // The built-in page has no such mark, so this matters only for a downloaded template that links
  // to the management page.
  completePage.Replace("%%%SHARE_LINK%%%", HTMLEscape(shareLink.Get().c_str()).c_str());
  // Published files are listed before the failed ones, whatever their order in the request.
  completePage.Replace("%%%SHARE_RESPONSE%%%", (publishedRows + failedRows).c_str());
  // The status is 200 even when every file failed; the outcome is told only by the rows.
  SendResponse(200, "text/html; charset=\"utf-8\"", completePage.c_str(), -1);
}
