// KDClient: one connection of the WebDAV volume (KDServer). Every request first has its
// trailing slash noted and cut, is checked for its Host (127.0.0.1 or localhost with the
// server's port, else 403, so a page of another site that resolves its own name to this
// address cannot use the volume), picks its disk by prefix (a path outside every prefix
// gets 404), may be answered by a special page ("/~hello", "/~publish",
// "/~operations", "/~logentries"), is refused 500 while offline, and then runs the
// method's handler on the path inside the disk, through a KestrelDiskNorm adapter.
//
// Which file holds what (see KDServer.h): KDClient.cpp the request path, special pages
// and errors; KDClientRead.cpp OnGet, OnHead, OnPropFind, OnGetDirectory; KDVolumeWrite.cpp
// OnPut, OnPost, OnMkCol, OnDelete, OnCopy, OnMove (CopyOrMove), OnPropPatch, OnLock,
// OnUnlock; KDVolumeSharing.cpp PublishFiles, GetTemplate, SendErrorPage,
// CheckSharingAllowed.
//
// Threads: one worker thread uses a connection from its start to its deletion.
#pragma once

#include <cstdint>
#include <memory>

#include "davserver/DAVClient.h"
#include "davserver/volume/KDServer.h"
#include "foundation/base/CStr.h"

class BucketConfig;
class DirectoryList;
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
  void CopyOrMove(bool move);

  // ---- file sharing (KDVolumeSharing.cpp)
  // The sharing page; always answers the request.
  void PublishFiles();
  // HTTPS GET of a template from the download server (proxy may be null); throws on a
  // status outside 200-299 (xHTTPBadResult) and on transport errors.
  void GetTemplate(const char* templatePath, CStr& result, const char* proxy);
  void SendErrorPage(int status, const char* message, const CStr& errorTemplate);
  bool CheckSharingAllowed(BucketConfig& bucket, CStr& errorText, const char* path);

  // ---- request state, for the handlers
  // The request path inside the disk (empty for the disk's root); the base's Path()
  // until SelectDisk ran.
  const char* DiskPath() const;
  KDServer* VolumeServer() const;
  // The request's disk adapter; throws "xNotConfigured" (74) when there is none.
  KestrelDiskAPI& RequireDisk();
  KestrelDiskNorm* DiskAdapter() const { return adapter_.get(); }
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

 private:
  // Answers 403 and returns false when the Host header is not this server's.
  bool CheckHost();
  // Cuts a trailing '/' off the request path and records it.
  void NoteTrailingSlash();

  // Parts of OnGet (KDClientRead.cpp).
  void SendFile(const char* path);
  void SendXMLListing(const DirectoryList& list);
  void SendHTMLListing(const DirectoryList& list);

  KestrelDiskAPI* const fixedDisk_;
  std::unique_ptr<KDServer::ActiveRequest> active_;  // while a request is served
  CStr prefix_;
  bool mappingFound_ = false;
  bool trailingSlash_ = false;
  bool finderFiles_ = true;
  std::unique_ptr<KestrelDiskNorm> adapter_;  // rebound for every request
  CStr diskPath_;                             // the path inside the disk
  bool routed_ = false;                       // SelectDisk ran for this request
};
