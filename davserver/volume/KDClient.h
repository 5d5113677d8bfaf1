// KDClient: one connection of the WebDAV volume (KDServer). Every request first has its
// trailing slash noted and cut, is checked for its Host (127.0.0.1 or localhost with the
// server's port, else 403, so a page of another site that resolves its own name to this
// address cannot use the volume), for its peer or credentials (else 401) and, when it
// changes something, for another site's Origin or Referer (403), picks its disk by
// prefix (a path outside every prefix gets 404), may be answered by a special page
// ("/~hello", "/~publish", "/~operations", "/~logentries"), is refused 500 while
// offline, and then runs the method's handler on the path inside the disk, through a
// KestrelDiskNorm adapter.
//
// Which file holds what (see KDServer.h): KDClient.cpp the request path, special pages
// and errors; KDClientRead.cpp OnGet, OnHead, OnPropFind, OnGetDirectory; KDVolumeWrite.cpp
// OnPut, OnPost, OnMkCol, OnDelete, OnCopy, OnMove (CopyOrMove, CopyAcross with
// KDCrossDiskCopy.cpp for another disk), OnPropPatch, OnLock, OnUnlock; KDVolumeSharing.cpp PublishFiles, GetTemplate,
// SendErrorPage, CheckSharingAllowed; KDVolumeConditions.cpp entity tags, preconditions, refused names and requests of
// other sites.
//
// Threads: one worker thread uses a connection from its start to its deletion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "davserver/DAVClient.h"
#include "davserver/volume/KDServer.h"
#include "davserver/volume/KDVolumeClaims.h"
#include "davserver/volume/KDVolumeLocks.h"
#include "davserver/volume/KDVolumeProperties.h"
#include "foundation/base/CStr.h"

class BucketConfig;
class DirectoryList;
struct DirectoryEntry;
class KDException;
class KestrelDiskAPI;
class KestrelDiskNorm;

class KDClient : public DAVClient {
 public:
  // Method names of the log lines, by method code.
  static const char* MethodName(int code);

  // disk: the disk to serve without prefix routing (may be null: routing decides).
  explicit KDClient(KestrelDiskAPI* disk = nullptr);
  ~KDClient() override;

  // ---- the request path (KDClient.cpp)
  // An administrator (by the connection's uid) may take the workers kept free.
  bool PrivilegedPeer() override;
  // Right after the head: the Host, the access and the other-site checks, before any
  // body is read (a refused request's body is never waited for).
  bool AdmitRequest() override;
  // Bodies read whole before the handler (PROPFIND, PROPPATCH, LOCK ...) come in
  // without a worker.
  bool LoopReadsBodies() const override { return true; }
  bool HandleRequest() override;
  // Answers true when it answered the request.
  virtual bool HandleSpecialRequest();
  // Routes the request path to its disk and cuts the prefix off the path.
  virtual void SelectDisk();
  virtual const CStr& GetPrefix() const { return prefix_; }
  virtual int GetPrefixLength() const { return prefix_.Length(); }
  // Answers a KDException a handler let through; returns whether the connection may
  // serve another request.
  bool HandleRequestError(const KDException& e);
  // The one-line text of a failure's 500: "Request failed (<code>): <message>".
  static CStr ShortFailureText(const KDException& e);

  // ---- reading (KDClientRead.cpp)
  void OnGet() override;
  void OnHead() override;
  void OnPropFind() override;
  // The folder answer: the "Web Access" page, or the XML listing for format=xml.
  virtual void OnGetDirectory();

  // ---- writing (KDVolumeWrite.cpp)
  void OnPut() override;
  void OnPost() override;
  void OnMkCol() override;
  void OnDelete() override;
  void OnCopy() override;
  void OnMove() override;
  void OnPropPatch() override;
  void OnLock() override;
  void OnUnlock() override;
  // The methods the volume serves, in Allow (no SEARCH, no TRACE: those are answered 405).
  void OnOptions() override;
  static const char* const kAllowedMethods;
  void CopyOrMove(bool move);
  // Whether a PUT of path must be refused as it stands now (an answer sent, true): a
  // folder there (405), a failed precondition (412), a lock whose token is missing (423),
  // no folder to hold it (409). existed: whether a file stands there.
  bool PutRefused(KestrelDiskAPI& disk, const char* path, bool& existed);
  // Whether a Destination's scheme and authority name this server: "http" and the
  // request's Host, or 127.0.0.1 or localhost with the port the request came in on.
  bool DestinationIsThisServer(const CStr& scheme, const CStr& authority) const;
  // Puts what make builds in the place of the existing destination: make at a name
  // beside it, delete the destination, move the new entry in. When the delete or the
  // move-in fails, also later on the disk's queue, the new entry goes back to origin (a
  // moved source) or away (null: a copy). A disk that queues changes carries out each
  // step before the next is asked. Answers the status: 0 done, 202 the last steps still
  // queued, 503 the new entry not made in time (undone), 500 a queued step failed. The
  // replace is noted on the disk first, so the next start finishes or undoes one that a
  // crash cut short (ReplaceSetAside).
  int ReplaceWhole(KestrelDiskAPI& disk, const CStr& destination, const std::function<void(const char*)>& make,
                   const char* origin);
  // The end of a COPY or MOVE whose destination lies on another mapped disk (to, through
  // its own adapter), checked as on one disk: entry (of the request's disk) is made at
  // destination, with its members (a folder's whole tree) or alone, streamed file by file
  // (CrossDiskCopy); an existing destination (existing, or a folder only its files imply:
  // existed) is replaced whole as ReplaceWhole does. A part that fails removes what was
  // made and answers the failure. A move's source goes only once the whole copy stands:
  // every change of a queueing destination disk is awaited first (at most
  // KDServer::QueuedStepWait each; a change still queued answers 503 and undoes the copy).
  // Answers true when the copy (or move) stands.
  bool CopyAcross(const DirectoryEntry& entry, KestrelDiskAPI& to, const CStr& destination,
                  const DirectoryEntry* existing, bool existed, bool members, bool move);
  // The dead properties of source (with its tree) follow a copy or move to destination
  // (on destinationDisk), replacing whatever the destination's tree had.
  void CarryProperties(KestrelDiskAPI* destinationDisk, const CStr& source, const CStr& destination, bool move,
                       bool tree);
  // 503 with Retry-After: the write-back queue did not carry out a step in time and
  // nothing was changed.
  void SendQueueBusy();

  // ---- file sharing (KDVolumeSharing.cpp)
  // The sharing page; always answers the request.
  void PublishFiles();
  // HTTPS GET of a template from the download server (proxy may be null); throws on a
  // status outside 200-299 (xHTTPBadResult) and on transport errors.
  void GetTemplate(const char* templatePath, CStr& result, const char* proxy);
  void SendErrorPage(int status, const char* message, const CStr& errorTemplate);
  bool CheckSharingAllowed(BucketConfig& bucket, CStr& errorText, const char* path);

  // ---- names being changed (KDVolumeClaims): what a request checks and what it changes
  // are one step. Holds names on the request's disk (and others') until hold is
  // destroyed; false when they could not be had in time, with 503 answered.
  bool ClaimNames(std::vector<KDVolumeClaims::Name> names, std::unique_ptr<KDVolumeClaims::Hold>& hold);
  KDVolumeClaims::Name NameOf(const char* path, bool tree) const { return {RoutedDisk(), CStr(path), tree}; }

  // ---- dead properties (KDVolumeProperties): a disk's name in the store.
  CStr StoreKey(KestrelDiskAPI* disk) const;

  // ---- request state, for the handlers
  // The request path inside the disk (empty for the disk's root); the base's Path()
  // until SelectDisk ran.
  const char* DiskPath() const;
  KDServer* VolumeServer() const;
  // Whether a disk the request uses is having its mapping removed; StopIfDiskBeingRemoved
  // then throws "xOperationAborted" (37), which ends the request with 503 (or cuts off an
  // answer already started). Long requests ask at each step.
  bool DiskBeingRemoved() const;
  void StopIfDiskBeingRemoved() const;
  // The request's disk adapter; throws "xNotConfigured" (74) when there is none.
  KestrelDiskAPI& RequireDisk();
  KestrelDiskNorm* DiskAdapter() const { return adapter_.get(); }
  // The adapter requests of this platform's callers go through to a disk (null for none).
  static std::unique_ptr<KestrelDiskNorm> NewAdapter(KestrelDiskAPI* disk);
  // The disk the request was routed to (the fixed disk without routing); null for none.
  KestrelDiskAPI* RoutedDisk() const { return fixedDisk_ ? fixedDisk_ : disk_; }
  bool MappingFound() const { return mappingFound_; }
  bool TrailingSlash() const { return trailingSlash_; }
  void SetTrailingSlash(bool set) { trailingSlash_ = set; }
  bool FinderFiles() const { return finderFiles_; }
  // True when the query's "rv=" equals the server's token exactly.
  bool RequestCarriesRV() const;
  // Throws "xInvalidWebRequest" (158) "Possible CSRF request" unless RequestCarriesRV.
  void RequireRV() const;
  // 302 to the request's folder: prefix (when mapped) + path + ("/" with the trailing
  // slash) as the Location.
  void SendFolderRedirect();

  // ---- conditions (KDVolumeConditions.cpp)
  // The strong entity tag of a file (quoted), from its size, times, version and MD5 as
  // the disk stores them; "" for a folder.
  static CStr EntityTag(const DirectoryEntry& entry);
  // Whether a state token of an If header is held by the resource of that (request)
  // path: the token of a lock that covers it.
  using TokenCheck = std::function<bool(std::string_view path, std::string_view token)>;
  // Whether a WebDAV If header holds for the request's path, whose current strong tag is
  // tag ("" for none); exists: whether the path names anything. Without tokenHeld every
  // state token but "DAV:no-lock" counts as held.
  static bool IfHeaderHolds(const char* header, const char* requestPath, const CStr& tag, bool exists,
                            const TokenCheck& tokenHeld = {});
  // The lock tokens an If header submits (every state token in its lists).
  static std::vector<std::string> SubmittedTokens(const char* header);
  // The request's check of state tokens against the volume's locks (empty without a
  // lock table: every token counts as held).
  TokenCheck HeldTokenCheck() const;

  // ---- locks (KDVolumeLockRequests.cpp)
  // The server's lock table, or null (no server).
  KDVolumeLocks* Locks() const;
  // Whether the request submitted the token of every lock on what it changes: path
  // itself (and, with members, every lock below it), and with parent the locks of the
  // folder that holds path (a member is added or removed). Answers 423 and returns
  // false otherwise.
  bool LocksAllow(const char* path, bool members, bool parent);
  // The same for a path of another mapped disk (the destination of a copy between disks),
  // whose mapping prefix names the lock in the answer.
  bool LocksAllowOn(KestrelDiskAPI* disk, const CStr& prefix, const char* path, bool members, bool parent);
  // A lock whose token the request did not submit, among those LocksAllowOn asks for;
  // false when there is none.
  bool MissingLockToken(KestrelDiskAPI* disk, const char* path, bool members, bool parent,
                        KDVolumeLocks::Lock& missing);
  // A path inside the request's disk for a full request path (the mapping prefix cut).
  CStr DiskPathOf(std::string_view fullPath) const;
  // One lock as a DAV:activelock element; every lock that covers path as such elements
  // ("" for none).
  CStr ActiveLockXML(const KDVolumeLocks::Lock& lock) const;
  CStr LockDiscoveryXML(const char* path) const;
  // A file's "mtime" (else its time); 0 for a folder.
  static int64_t LastModified(const DirectoryEntry& entry);
  // The request's If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since
  // against the target (null: none): 0 to go on, 304 (GET, HEAD) or 412.
  int EvaluatePreconditions(const DirectoryEntry* entry) const;
  // Answers 304 or 412 and returns true when a precondition fails.
  bool AnswerPreconditions(const DirectoryEntry* entry);
  // Whether a Range is to be served: no If-Range, or one naming the current strong tag
  // or exactly the file's Last-Modified.
  bool RangeApplies(const DirectoryEntry& entry) const;
  // True for a path with a component "." or "..", or with a backslash.
  static bool ForbiddenName(const char* path);
  // Whether the last component of path is a name the mapping does not store: ".DS_Store"
  // where Finder files are off. Such a name is neither stored nor served: reads answer
  // 404, writes 403 (RefuseIgnoredName) and nothing is stored.
  bool IgnoredName(const char* path) const;
  static bool IsFinderFileName(const char* path);
  void RefuseIgnoredName();
  // The request's Overwrite header: 1 T (also when absent), 0 F, -1 anything else (RFC
  // 4918 10.6; compared without regard to case, as ABNF strings are).
  int OverwriteHeader() const;
  // 400 "Invalid file name"; a body the handler would have read stays unread.
  void RefuseName();
  // Whether the request may change something (every method but GET, HEAD, PROPFIND and
  // OPTIONS; a GET that deletes, creates a folder or shares).
  bool ChangesState() const;

 private:
  // Answers 403 and returns false when the Host header is not this server's.
  bool CheckHost();
  // Answers 401 and returns false unless the peer is an administrator or the request
  // carries the volume's credentials.
  bool CheckAccess();
  // Answers 403 and returns false for a request that changes something and whose Origin
  // or Referer names another site.
  bool CheckOrigin();
  // Cuts a trailing '/' off the request path and records it.
  void NoteTrailingSlash();

  // Parts of OnGet and OnHead (KDClientRead.cpp). A folder's answer is the same for
  // both, HEAD leaving out the body.
  void SendFile(const char* path);
  void SendFolder(bool withBody);
  CStr XMLListing(const DirectoryList& list);
  CStr HTMLListing(const DirectoryList& list);
  // PROPPATCH's answer for the resource: one propstat per status.
  void SendPropPatchAnswer(const DirectoryEntry& entry, const std::vector<KDVolumeProperties::Name>& names,
                           const std::vector<int>& statuses);
  // The href of an entry of the request's disk: "http://" + Host + prefix + path, URL-
  // and XML-encoded, "/" after a folder.
  CStr EntryHref(const DirectoryEntry& entry) const;

  KestrelDiskAPI* const fixedDisk_;
  std::unique_ptr<KDServer::ActiveRequest> active_;  // while a request is served
  CStr prefix_;
  bool mappingFound_ = false;
  bool trailingSlash_ = false;
  bool finderFiles_ = true;
  std::unique_ptr<KestrelDiskNorm> adapter_;  // rebound for every request
  KestrelDiskAPI* disk_ = nullptr;            // the routed disk under the adapter
  CStr diskPath_;                             // the path inside the disk
  bool routed_ = false;                       // SelectDisk ran for this request
};
