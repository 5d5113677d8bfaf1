// KestrelUpdater: asks the maker's web services whether a newer version of the program
// exists (an RSS item in the appcast dialect) and, when asked to, downloads the new
// version's file into a private folder and checks its MD5. The file is never run here.
//
// One check per CheckForUpdate, on the updater's own thread ("UpdateThread"); the
// answer arrives on that thread through IUpdaterResponse, whose implementation hands it
// to its own threads. The owner calls CheckForUpdate, Stop and the destructor from one
// thread. Wire form and texts: docs/update-check.md.
#pragma once

#include <functional>

#include "foundation/base/CStr.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/threads/AsyncThread.h"
#include "net/http/KestrelHTTP.h"

class IUpdaterResponse {
 public:
  virtual void OnUpdaterMessage(bool isError, CStr text) = 0;
  // downloadedFile is empty when nothing was downloaded.
  virtual void OnUpdateAvailable(int versionNumber, CStr title, CStr downloadURL, CStr downloadedFile) = 0;

 protected:
  ~IUpdaterResponse() = default;
};

// The feed's item.
struct UpdateFeedItem {
  CStr title;
  CStr releaseNotesLink;
  CStr downloadURL;
  int length = 0;
  int versionNumber = 0;
  CStr shortVersionString;
  CStr md5;  // as the feed gives it
};

class KestrelUpdater : public AsyncThread {
 public:
  static constexpr int kProductID = 14;
  static constexpr int kOwnVersionNumber = 97;
  static constexpr int kPlatformID = 2;
  static constexpr int kBeta = 0;
  static constexpr const char* kArchID = "ppc";
  static constexpr int kAttempts = 5;
  static constexpr int kFeedTimeout = 60;
  static constexpr int kDownloadTimeout = 20;
  // A feed larger than this is refused.
  static constexpr int64_t kMaxFeedBytes = 1 << 20;

  KestrelUpdater();
  ~KestrelUpdater() override;

  // Stores the four values and starts one check, unless a check is running (then the
  // request is dropped). proxy as for KestrelHTTP::SetProxy (null: none).
  void CheckForUpdate(const char* proxy, IUpdaterResponse* response, bool download, int skipVersion);

  // The steps of a check, on the updater's thread (or a test's).
  // Fetches the feed into FeedItem; raises on any failure.
  void UpdateFromFeed();
  // Downloads the feed item's file (or finds it complete from an earlier run) into
  // DownloadedFilePath; raises on any failure, leaving no file behind.
  void DownloadUpdate();

  // Read while no check runs.
  const UpdateFeedItem& FeedItem() const { return item_; }
  const CStr& DownloadedFilePath() const { return downloadedFilePath_; }

  // The pause before a repeated attempt (milliseconds); by default the thread's own
  // Sleep, which a stop request ends. Set while no check runs.
  void SetRetrySleeper(std::function<void(int milliseconds)> sleeper);

  // The private folder updates are downloaded to (mode 0700, owned by this user), under
  // the per-user caches folder, else the per-machine one; made when missing. Raises
  // "xUpdateFailed" when no such folder can be had.
  static CStr GetDownloadFolder();

 protected:
  void Run() override;

 private:
  // Runs request up to five times: after a network failure that moved no body byte
  // (pauses 0, 1, 2 and 3 s), and at once after a 5xx reply that sent no body byte.
  void RunAttempts(const std::function<void()>& request, KestrelHTTPResult& result);
  static void OnDownloadData(const char* data, int length, HTTPDataReceivedContext& context);

  IUpdaterResponse* response_ = nullptr;  // not owned
  bool download_ = false;
  CStr proxy_;
  int skipVersion_ = 0;
  MD5Hasher downloadMD5_;
  int downloadFile_ = -1;  // open while a download writes
  int64_t downloadedBytes_ = 0;
  UpdateFeedItem item_;
  CStr downloadedFilePath_;
  std::function<void(int)> retrySleeper_;
};
