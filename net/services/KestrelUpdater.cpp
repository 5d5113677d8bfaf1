/*
 * Runs an update check in two stages on one worker thread. Run has UpdateFromFeed fetch and parse
 * the feed into item_, compares its version with the program's own and the skipped one, and for a
 * newer version may call DownloadUpdate, which needs item_ filled. Both stages send their requests
 * through RunAttempts and report trouble by exceptions, which Run turns into messages for the
 * response object. The download state (descriptor, byte count, running MD5) sits in members
 * because the static data callback reaches it through the object pointer.
 */
#include "net/services/KestrelUpdater.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/HTTPBodyCollector.h"
#include "net/http/KestrelHosts.h"

namespace {

constexpr const char* kProduct = "Kestrel Disk Server Edition";
constexpr const char* kStopMessage = "Updater asked to exit";

[[noreturn]] void ThrowBadResult(const KestrelHTTPResult& result) {
  throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "",
                    KDHTTPReply{result.status, result.headers, result.body, nullptr});
}

// The file name an update is stored under: the last segment of the URL's path (query
// and fragment left out). Empty when it cannot name a file in the download folder.
CStr DownloadFileName(const CStr& urlPath) {
  // For "/files/disk-98.zip?src=a/b#top" the cut at "?" has to come first; otherwise the slash
  // inside the query would count as the last one and the name would be "b#top" instead of
  // "disk-98.zip". A path ending in a slash gives an empty name, which DownloadUpdate refuses.
  CStr path = urlPath;
  const unsigned end = std::min(path.Find('?'), path.Find('#'));
  if (end != CStr::npos) path.Truncate(end);
  const unsigned slash = path.ReverseFind('/');
  CStr name = slash == CStr::npos ? path : path.Mid(slash + 1);
  if (name.Equals(".") || name.Equals("..")) name.Clear();
  return name;
}

// write may take fewer bytes than asked, so the loop goes on where it stopped: of 8192 bytes with
// 5000 taken, the next call gets the other 3192. A call interrupted by a signal is repeated.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

// Case is ignored because the feed may spell the hex digits either way; otherwise the texts must
// match whole, so a blank in the feed's value is a mismatch.
bool SameMD5(const unsigned char digest[16], const CStr& expected) {
  const CStr hex = HexEncode(digest, 16);
  return strcasecmp(hex.c_str(), expected.c_str()) == 0;
}

}  // namespace

KestrelUpdater::KestrelUpdater() : AsyncThread("UpdateThread") { SetRetrySleeper(nullptr); }

// Stop has to come here: Run uses this class's members, and they are gone by the time the base
// destructor runs.
KestrelUpdater::~KestrelUpdater() { Stop(); }

void KestrelUpdater::SetRetrySleeper(std::function<void(int)> sleeper) {
  retrySleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>([this](int ms) { Sleep(ms); });
}

void KestrelUpdater::CheckForUpdate(const char* proxy, IUpdaterResponse* response, bool download, int skipVersion) {
  // The fields below are set without a lock and read by the worker thread, so they may change only
  // while no check runs.
  if (IsRunning()) return;
  KD_ASSERT(response != nullptr);
  proxy_ = proxy ? proxy : "";
  response_ = response;
  download_ = download;
  skipVersion_ = skipVersion;
  Start();
}

CStr KestrelUpdater::GetDownloadFolder() {
  CStr base = GetUserCachesFolder();
  if (base.IsEmpty()) base = GetLocalCachesFolder();
  if (base.IsEmpty()) KD_THROW(xUpdateFailed, "No folder for downloading the update");
  CStr folder = base + "updates";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    KD_THROW(xUpdateFailed, "Unable to create the update folder %s: %s", folder, strerror(errno));
  // Only a folder of our own that nobody else may write into.
  struct stat st;
  // lstat rather than stat, so that a symbolic link in the folder's place is seen as a link and
  // refused.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    KD_THROW(xUpdateFailed, "The update folder %s is not a private folder", folder);
  // The mask covers the group and other bits: a folder found at 0755 leaves 055 and is set to
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    KD_THROW(xUpdateFailed, "Unable to make the update folder %s private: %s", folder, strerror(errno));
  folder.Append('/');
  return folder;
}

// Returns with the last reply in result, whatever its status, so the callers test IsHTTPSuccess
// themselves. A 404 comes back after one attempt.
void KestrelUpdater::RunAttempts(const std::function<void()>& request, KestrelHTTPResult& result) {
  for (int attempt = 1;; attempt++) {
    if (StopRequested()) KD_THROW(xOperationAborted, "%s", kStopMessage);
    // The retry tests below read both counters; values left from an earlier attempt could forbid a
    // repeat that is allowed.
    result.bytesSent = 0;
    result.bytesDelivered = 0;
    try {
      request();
    } catch (KDException& e) {
      // Once bytes were delivered, a repeat would hand the start of the body to the callback a
      // second time, and OnDownloadData would append it to the file and the MD5.
      if (attempt < kAttempts && e.IsNetworkError() && result.bytesSent == 0 && result.bytesDelivered == 0) {
        retrySleeper_((attempt - 1) * 1000);  // 0, 1, 2, 3 s
        continue;
      }
      KD_RETHROW(e);
    }
    if (attempt < kAttempts && result.status >= 500 && result.status <= 599 && result.bytesSent == 0) continue;
    return;
  }
}

void KestrelUpdater::UpdateFromFeed() {
  KestrelHTTP http;
  http.SetProxy(proxy_.c_str());
  const CStr host = KestrelHosts::Get().webServicesHost;
  const CStr path = CStr::Format("/updatecheck.aspx?productid=%d&versionid=%d&platformid=%d&beta=%d&archid=%s",
                                 kProductID, kOwnVersionNumber, kPlatformID, kBeta, kArchID);
  HTTPBodyCollector feed(kMaxFeedBytes);
  HTTPStopWatch watch{this, kStopMessage};
  KestrelHTTPResult result;
  RunAttempts(
      [&] {
        feed.body.Clear();
        http.GetToCallback(result, true, host.c_str(), path.c_str(), nullptr, 0, HTTPBodyCollector::OnData, nullptr,
                           &feed, HTTPStopWatch::OnProgress, &watch, kFeedTimeout);
      },
      result);
  if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  const CStr body = feed.Body(result);
  KD_LOG(5, "[KestrelUpdater::UpdateFromFeed] UPDATE CHECK RESULT:\nHEADERS:\n%!\nBODY:\n%!\n",
         TextExcerpt(result.headers.c_str(), result.headers.Length()), TextExcerpt(body.c_str(), body.Length()));

  // The "sparkle:" names are matched as written, without namespace processing.
  KXMLDocument doc;
  doc.SetRefuseDoctype(true);
  if (!doc.Parse(body.c_str(), false) || !doc.Root())
    KD_THROW(xXMLParseFailed, "Error parsing update feed: %s", doc.GetErrorString());
  const KXMLElement* item = doc.Find("rss\\channel\\item");
  if (!item) KD_THROW(xXMLParseFailed, "Unable to locate item in update feed.");
  const auto childText = [&](const char* name, const char* missing) {
    const KXMLElement* child = item->FindChild(name);
    if (!child) KD_THROW(xXMLParseFailed, "%s", missing);
    return CStr(child->text.text);
  };
  // Filled locally and stored in item_ only after the last required field was found, so a feed
  // that fails halfway leaves the previous item whole.
  UpdateFeedItem found;
  found.title = childText("title", "Unable to locate item title.");
  found.releaseNotesLink = childText("sparkle:releaseNotesLink", "Unable to locate release notes.");
  const KXMLElement* enclosure = item->FindChild("enclosure");
  if (!enclosure) KD_THROW(xXMLParseFailed, "Unable to locate enclosure.");
  const auto attribute = [&](const char* name, const char* missing) {
    const char* value = enclosure->GetAttribute(name);
    if (!value) KD_THROW(xXMLParseFailed, "%s", missing);
    return CStr(value);
  };
  found.downloadURL = attribute("url", "Unable to locate enclosure url.");
  found.length = std::atoi(attribute("length", "Unable to locate enclosure length.").c_str());
  // Text without a leading number becomes 0, which Run does not take as newer than
  // kOwnVersionNumber.
  found.versionNumber = std::atoi(attribute("sparkle:version", "Unable to locate enclosure version.").c_str());
  found.shortVersionString =
      attribute("sparkle:shortVersionString", "Unable to locate enclosure short version string.");
  found.md5 = attribute("md5", "Unable to locate enclosure MD5.");
  item_ = found;
}

// userData carries the updater that DownloadUpdate passed in. A stop, an overlong body or a failed
// write is raised from here, and DownloadUpdate's catch block then removes the partial file.
void KestrelUpdater::OnDownloadData(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* self = static_cast<KestrelUpdater*>(context.userData);
  if (self->StopRequested()) KD_THROW(xOperationAborted, "%s", kStopMessage);
  self->downloadedBytes_ += length;
  // Tested before the write: with 1000 bytes announced, 900 received and a piece of 200, the total
  // of 1100 raises and the piece does not reach the file.
  if (self->item_.length > 0 && self->downloadedBytes_ > self->item_.length)
    KD_THROW(xUpdateFailed, "Downloaded update is larger than the %d bytes announced", self->item_.length);
  if (!WriteAll(self->downloadFile_, data, size_t(length)))
    KD_THROW(xFileWriteFailed, "Error writing temporary update file: %s", strerror(errno));
  self->downloadMD5_.Update(data, size_t(length));
}

void KestrelUpdater::DownloadUpdate() {
  KestrelHTTP http;
  http.SetProxy(proxy_.c_str());
  CStr host, urlPath;
  bool https = true;
  if (!SplitURL(item_.downloadURL.c_str(), host, urlPath, https))
    KD_THROW(xXMLParseFailed, "Error parsing update download URL.");
  const CStr name = DownloadFileName(urlPath);
  if (name.IsEmpty()) KD_THROW(xXMLParseFailed, "Error parsing update download URL.");
  const CStr path = GetDownloadFolder() + name;
  // Cleared first, so that a failure below cannot leave the path of an earlier download to be
  // read.
  downloadedFilePath_.Clear();

  struct stat st;
  // A finished file from an earlier run is taken over when its MD5 fits. Anything else under the
  // name is unlinked, because the O_EXCL open below fails when the name exists.
  if (::lstat(path.c_str(), &st) == 0) {
    MD5Hasher existing;
    unsigned char digest[16];
    if (S_ISREG(st.st_mode) && existing.AddFile(path.c_str())) {
      existing.Final(digest);
      if (SameMD5(digest, item_.md5)) {
        downloadedFilePath_ = path;
        return;
      }
    }
    KD_LOG(3, "Updater found existing file (%s) but MD5 does not match.  Deleting.", path);
    ::unlink(path.c_str());
  }

  KD_LOG(1, "Updater downloading version=%d (%s) to %s", item_.versionNumber, item_.shortVersionString, path);
  // Made anew, never through a link, readable by this user only.
  downloadFile_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (downloadFile_ < 0) KD_THROW(xUpdateFailed, "Error opening temporary update file.");
  downloadMD5_.Reset();
  downloadedBytes_ = 0;

  const auto discard = [&] {
    ::close(downloadFile_);
    downloadFile_ = -1;
    ::unlink(path.c_str());
  };
  try {
    HTTPStopWatch watch{this, kStopMessage};
    KestrelHTTPResult result;
    RunAttempts(
        [&] {
          http.GetToCallback(result, true, host.c_str(), urlPath.c_str(), nullptr, 0, OnDownloadData, nullptr, this,
                             HTTPStopWatch::OnProgress, &watch, kDownloadTimeout);
        },
        result);
    if (!IsHTTPSuccess(result.status)) ThrowBadResult(result);
  } catch (KDException& e) {
    discard();
    KD_RETHROW(e);
  }

  // close can be the first call to report a failed delayed write, so its result counts before the
  // file is accepted.
  const bool closed = ::close(downloadFile_) == 0;
  downloadFile_ = -1;
  unsigned char digest[16];
  downloadMD5_.Final(digest);
  if (!closed) {
    ::unlink(path.c_str());
    KD_THROW(xFileWriteFailed, "Error writing temporary update file: %s", strerror(errno));
  }
  if (!SameMD5(digest, item_.md5)) {
    ::unlink(path.c_str());
    KD_THROW(xUpdateFailed, "MD5 mismatch on downloaded update");
  }
  downloadedFilePath_ = path;
}

void KestrelUpdater::Run() {
  try {
    UpdateFromFeed();
  } catch (KDException& e) {
    // A stop shows up here as an exception too; it is no feed error, so the thread ends without
    // telling the response object.
    if (StopRequested()) return;
    response_->OnUpdaterMessage(
        true, CStr::Format("There was an error processing the update feed:\n%s", FormatExceptionSummary(e)));
    return;
  }
  if (StopRequested()) return;

  const UpdateFeedItem item = item_;
  // With the own version at 97 and skipVersion_ at 98, a feed at 98 is not newer, while one at 99
  // is.
  const bool newer = item.versionNumber > kOwnVersionNumber && item.versionNumber > skipVersion_;
  if (newer && download_) {
    response_->OnUpdaterMessage(false, CStr::Format("%s is downloading version %s.  You will be prompted when it "
                                                    "is ready to install.",
                                                    kProduct, item.shortVersionString));
    try {
      DownloadUpdate();
    } catch (KDException& e) {
      if (StopRequested()) return;
      KD_REPORT(3, kReportError, e, "Error downloading software update");
      response_->OnUpdaterMessage(
          true, CStr::Format("An error ocurred while downloading the update:\n%s", FormatExceptionSummary(e)));
      return;
    }
    if (StopRequested()) return;
    response_->OnUpdateAvailable(item.versionNumber, item.title, item.downloadURL, downloadedFilePath_);
  } else if (newer) {
    response_->OnUpdateAvailable(item.versionNumber, item.title, item.downloadURL, CStr());
  } else {
    KD_LOG(1, "Updater ignoring version=%d (%s)", item.versionNumber, item.shortVersionString);
    // A version above skipVersion_ can only have failed the comparison with the own version: 97
    // with a skip of 0 is up to date, while 98 with a skip of 98 is reported as skipped.
    response_->OnUpdaterMessage(false, item.versionNumber > skipVersion_
                                           ? CStr::Format("%s is up to date!", kProduct)
                                           : CStr::Format("%s is set to skip the current update", kProduct));
  }
}
