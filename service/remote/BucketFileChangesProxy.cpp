/*
 * Carries directory changes of watched buckets both ways. Outgoing, a flush reaches Notify, its
 * cookie is looked up in watched_ to find the channel, and the paths go out as one XML notice.
 * Incoming, OnPingwellEvent finds the bucket by channel, checks the whole notice and only then
 * queues its paths. The thread that WatchBucket starts polls connectivity and switches offline_,
 * which the flush path also does after a failed broadcast. watchedLock_ covers only the list and
 * is released before observers, channels or the queue are called.
 */
#include "service/remote/BucketFileChangesProxy.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/BucketConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/bucket/BucketManager.h"
#include "service/remote/RemoteChangeQueue.h"

KestrelSetting noticeMaxBytesSetting("noticeMaxBytes", "1048576");
KestrelSetting noticeMaxPathsSetting("noticeMaxPaths", "1000");
KestrelSetting noticeMaxPathBytesSetting("noticeMaxPathBytes", "4096");

namespace {

// Text that is not a number, or a value of zero or less, gives a limit of 0, which does not mean
// unlimited: with noticeMaxPaths at 0 the first path gets a notice refused.
size_t SettingValue(const KestrelSetting& setting) {
  const long long value = std::strtoll(setting.Get().c_str(), nullptr, 10);
  return value > 0 ? size_t(value) : 0;
}

// Covers both places the text lands in, the single-quoted channel attribute and the path elements;
// a bare quote in a channel would end the attribute early.
void AppendEscaped(CStr& out, const CStr& text) {
  for (const char c : text.View()) {
    switch (c) {
      case '&':
        out.Append("&amp;");
        break;
      case '<':
        out.Append("&lt;");
        break;
      case '>':
        out.Append("&gt;");
        break;
      case '\'':
        out.Append("&apos;");
        break;
      case '"':
        out.Append("&quot;");
        break;
      default:
        out.Append(&c, 1);
    }
  }
}

}  // namespace

CStr BuildFileChangeNotice(const CStr& channel, const KestrelStringArray& paths) {
  CStr notice("<paths channel='");
  AppendEscaped(notice, channel);
  notice.Append("'>");
  for (int i = 0; i < paths.Count(); i++) {
    const CStr& path = paths.Get(i);
    // A plain prefix test, so a longer name that begins the same way is left out too. If every
    // path is left out, the notice is still well-formed and its receiver reads zero paths.
    if (path.StartsWith(BucketFileChangesProxy::kVersionArchivePrefix)) continue;
    notice.Append("<path>");
    // The cache names the root ""; a notice names it "/", as receivers require.
    AppendEscaped(notice, path.IsEmpty() ? CStr("/") : path);
    notice.Append("</path>");
  }
  notice.Append("</paths>");
  return notice;
}

bool IsAcceptableNoticePath(const CStr& path, size_t maxBytes) {
  std::string_view p = path.View();
  if (p.empty() || p.size() > maxBytes || p.front() != '/') return false;
  // NUL is valid UTF-8, so it needs its own test.
  if (p.find('\0') != std::string_view::npos || !IsValidUTF8(p.data(), p.size())) return false;
  if (p == "/") return true;
  p.remove_prefix(1);
  // Drops one slash only: "/a/" leaves "a" and passes, while "/a//" leaves "a/", whose last
  // component is empty, and is refused. "//" leaves nothing and is refused as well.
  if (p.back() == '/') p.remove_suffix(1);
  while (true) {
    const size_t slash = p.find('/');
    const std::string_view component = p.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

NoticeParse ParseFileChangeNotice(const CStr& message, std::vector<CStr>& paths, CStr& reason) {
  paths.clear();
  const size_t maxBytes = SettingValue(noticeMaxBytesSetting);
  const size_t maxPaths = SettingValue(noticeMaxPathsSetting);
  const size_t maxPathBytes = SettingValue(noticeMaxPathBytesSetting);
  // Tested before parsing, so an oversized message costs no parser work.
  if (message.Length() > maxBytes) {
    reason = CStr::Format("%u bytes, more than %u", unsigned(message.Length()), unsigned(maxBytes));
    return NoticeParse::kRefused;
  }
  KXMLDocument document;
  // A document type can declare entities that expand far beyond the size of the message.
  document.SetRefuseDoctype(true);
  // The tree of a notice within its limits takes a few times its text.
  document.SetMemoryLimit(maxBytes * 8 + 65536);
  document.BeginParse(false);
  if (!document.EndParse(message.c_str(), message.Length()) || !document.Root()) {
    reason = document.GetErrorString();
    if (reason.IsEmpty()) reason = "no root element";
    // The refused document type is recognised by the start of the parser's error text. If that
    // wording changes, such a notice is reported as kNotXML instead.
    const bool refused = document.MemoryExceeded() || reason.StartsWith("document type");
    return refused ? NoticeParse::kRefused : NoticeParse::kNotXML;
  }
  const KXMLElement* root = document.Root();
  for (const KXMLElement* child = root->children.First(); child; child = KXMLElement::Children::Next(child)) {
    // Tested before the path is added: with a limit of 1000, the 1000th path is taken and a 1001st
    // child refuses the notice. The paths already gathered are dropped, so a caller never sees
    // part of a notice.
    if (paths.size() >= maxPaths) {
      reason = CStr::Format("more than %u paths", unsigned(maxPaths));
      paths.clear();
      return NoticeParse::kRefused;
    }
    const CStr path(std::string_view(child->text.text, size_t(child->text.length)));
    if (!IsAcceptableNoticePath(path, maxPathBytes)) {
      reason = "a path that is not an absolute online-disk path";
      paths.clear();
      return NoticeParse::kRefused;
    }
    paths.push_back(path);
  }
  return NoticeParse::kRead;
}

// ---- the proxy

BucketFileChangesProxy::BucketFileChangesProxy(RemoteChangeQueue* queue, KestrelOnlineCheck* online)
    : AsyncThread("BucketFileChangesProxy"), queue_(queue), online_(online) {
  if (!queue_) KD_THROW(xAssertFailed, "kestrelDiskManager");
}

BucketFileChangesProxy::~BucketFileChangesProxy() {
  // The thread must end first, because Run uses members that are destroyed after this body.
  Stop();
  std::vector<Watched> watched;
  {
    std::lock_guard<std::mutex> lock(watchedLock_);
    watched.swap(watched_);
  }
  for (const Watched& w : watched) {
    // A KDException from one bucket is reported and the loop goes on, so the remaining buckets are
    // still released and the exception does not leave the destructor.
    try {
      if (w.bucket->Disk()) w.bucket->Disk()->Directories().FlushObservers().RemoveObserver(this);
      Subscribe(w.channel, false);
    } catch (KDException& e) {
      KD_REPORT(3, kReportWarning, e, "Unable to stop observing bucket for remote changes.");
    }
  }
}

KestrelOnlineCheck& BucketFileChangesProxy::Online() const { return online_ ? *online_ : KestrelOnlineCheck::Global(); }

void BucketFileChangesProxy::Pause(int milliseconds) {
  if (sleeper_) {
    sleeper_(milliseconds);
    return;
  }
  Sleep(milliseconds);
}

void BucketFileChangesProxy::Subscribe(const CStr& channel, bool join) {
  if (subscriber_)
    subscriber_(this, channel, join);
  else if (join)
    PingwellClientSingleton::Subscribe(this, channel);
  else
    PingwellClientSingleton::Unsubscribe(this, channel);
}

void BucketFileChangesProxy::WatchBucket(BucketManager* bucket) {
  if (!bucket) KD_THROW(xAssertFailed, "bucket");
  KD_ASSERT(NULL != bucket->Config());
  // The id and channel are copied now, and UnwatchBucket later leaves this stored channel, so
  // leaving matches joining even if the config has changed in between.
  Watched w{bucket, bucket->Config()->bucketID.value, BucketManager::GetFileChangeChannel(*bucket->Config())};
  {
    std::lock_guard<std::mutex> lock(watchedLock_);
    for (const Watched& existing : watched_)
      if (existing.bucket == bucket) return;
    // Listed before observing and subscribing, so that a flush or notice arriving at once already
    // finds its bucket. A bucket watched twice has returned above and is not subscribed again.
    watched_.push_back(w);
  }
  // The bucket id given here comes back as the cookie of Notify, which is how a flush finds its
  // channel.
  if (bucket->Disk()) bucket->Disk()->Directories().FlushObservers().AddObserver(this, w.bucketID);
  Subscribe(w.channel, true);
  Start();
}

void BucketFileChangesProxy::UnwatchBucket(BucketManager* bucket) {
  if (!bucket) KD_THROW(xAssertFailed, "bucket");
  Watched w{};
  {
    std::lock_guard<std::mutex> lock(watchedLock_);
    auto it = watched_.begin();
    while (it != watched_.end() && it->bucket != bucket) ++it;
    if (it == watched_.end()) return;
    w = *it;
    // Taken off the list first: a notice or flush still under way that looks the bucket up from
    // now on finds nothing and is dropped.
    watched_.erase(it);
  }
  if (bucket->Disk()) bucket->Disk()->Directories().FlushObservers().RemoveObserver(this);
  Subscribe(w.channel, false);
}

void BucketFileChangesProxy::Notify(int cookie, std::unique_ptr<KestrelStringArray> paths) {
  OnDirectoriesChanged(cookie, std::move(paths));
}

void BucketFileChangesProxy::OnDirectoriesChanged(int cookie, std::unique_ptr<KestrelStringArray> paths) {
  if (!paths || paths->Count() == 0) return;
  CStr channel;
  {
    std::lock_guard<std::mutex> lock(watchedLock_);
    for (const Watched& w : watched_)
      if (w.bucketID == cookie) {
        channel = w.channel;
        break;
      }
  }
  if (channel.IsEmpty()) {
    KD_LOG(5, "Sync: Broadcasting FAILED for file change notification. Bucket not found.");
    return;
  }
  const CStr notice = BuildFileChangeNotice(channel, *paths);
  KD_LOG(5, "Sync: Broadcasting %d directory change notification(s)", paths->Count());
  try {
    PingwellClientSingleton::Broadcast(notice, channel);
  } catch (KDException& e) {
    // The failed notice is not sent again. A broadcast can also fail while the network is up, so
    // the checker decides whether this counts as offline; doing it here saves waiting for the next
    // poll.
    if (!Online().IsOnline(true)) GoOffline();
    KD_REPORT(4, kReportWarning, e, "Sync: Could not send file change notification.");
  }
  // The flag is tested first, so a flush in normal operation costs no online check.
  if (IsOffline() && Online().IsOnline(true)) ComeBackOnline();
}

void BucketFileChangesProxy::OnPingwellEvent(CStr message, CStr channel) {
  int bucketID = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(watchedLock_);
    for (const Watched& w : watched_)
      if (w.channel == channel) {
        bucketID = w.bucketID;
        found = true;
        break;
      }
  }
  if (!found) {
    KD_LOG(5, "Sync: Remote file change notification not posted to bucket. The Bucket or channel was not found.");
    return;
  }
  std::vector<CStr> paths;
  CStr reason;
  switch (ParseFileChangeNotice(message, paths, reason)) {
    case NoticeParse::kRead:
      break;
    case NoticeParse::kNotXML:
      // A leading newline only selects the log text; either way the notice is dropped.
      if (message.StartsWith('\n'))
        KD_LOG(3, "Sync: Received an incorrectly-formatted file change notification from the gateway: \"%s\"", message);
      else
        KD_LOG(2,
               "Sync: Received an incorrectly-formatted remote file change notification. Please update all your "
               "clients to the latest version.");
      return;
    case NoticeParse::kRefused:
      KD_LOG(2, "Sync: Refused a remote file change notification on %s: %s", channel, reason);
      return;
  }
  // Reached only when every path was accepted, so one bad path means that nothing of its notice is
  // queued.
  for (const CStr& path : paths) queue_->QueueRemoteChange(bucketID, path);
}

// Has no test for being offline already, so each failed poll queues the cancel again, which also
// covers syncs started since the last one.
void BucketFileChangesProxy::GoOffline() {
  offline_.store(true, std::memory_order_release);
  queue_->QueueCancelSyncs();
}

void BucketFileChangesProxy::ComeBackOnline() {
  // The flush thread and the polling thread may both see the connection return. The exchange hands
  // the old true to just one of them, so one return queues one resync.
  if (!offline_.exchange(false, std::memory_order_acq_rel)) return;
  queue_->QueueResyncAll();
}

void BucketFileChangesProxy::Run() {
  while (!StopRequested()) {
    // The pause comes first, so the first check is made one interval after the start. A stop may
    // arrive during the pause, hence the second test before the network is asked.
    Pause(kCheckIntervalMs);
    if (StopRequested()) break;
    if (!Online().IsOnline(true))
      GoOffline();
    else if (IsOffline())
      ComeBackOnline();
  }
}
