// The remote hosts, the trust settings and the caps of every network client: one
// process-wide value, read by each request and set by the configuration (tests point it
// at 127.0.0.1). Any thread may call these; a change applies to requests that start
// later.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/CStr.h"

class KestrelCABundle;

struct KestrelHostSettings {
  // Base URL of the maker's online-check host; the probe asks for "/check.txt" below it.
  CStr onlineCheckURL{"https://check.kestreldisk.com"};
  // The Cloud Files token exchange ("/auth" on this host[:port], over https).
  CStr cloudFilesAuthHost{"auth.api.rackspacecloud.com"};
  // The S3 service endpoint.
  bool s3UseHTTPS = true;
  CStr s3Host{"s3.amazonaws.com"};
  int s3Port = 443;
  // The one namespace S3 replies may carry besides none; empty takes the namespace each
  // reply's root element is in (S3RequestListing: S3Request::ReplyNamespace).
  CStr s3XmlNamespace;
  // The domain of the storage-gateway servers, appended to "s<number>" (Europe:
  // "eu-s<number>") to name the server of a disk.
  CStr gatewayDomain{".gateway.kestreldisk.com"};
  // The maker's web services (the update check, the account service's ".ashx" pages),
  // "host[:port]", always over HTTPS.
  CStr webServicesHost{"www.kestreldisk.com"};
  // The notification service, "host[:port]", always over HTTPS.
  CStr notificationHost{"pingwell.kestreldisk.com"};
  // The one gateway host of the European region: a disk whose gateway setting begins
  // with "eu" is served there.
  CStr gatewayHostEU{"eu.gateway.kestreldisk.com"};
  // A PEM file of CA certificates trusted besides the system's store; empty for none.
  // It is read when the settings are set.
  CStr extraCABundle;

  // What a peer can make a client hold. A 2xx reply body that no data callback takes
  // (listing pages, small GETs, replies to posts) may be this long; a longer one fails
  // the request ("xFileTooLarge").
  int64_t maxHeldBody = int64_t(8) << 20;
  // Of a reply outside 2xx only this head is kept (for the caller, the error reader and
  // the exception); the rest is dropped with the connection.
  int64_t errorBodyHead = int64_t(64) << 10;
  // The longest header block of one reply; a longer one fails the request
  // ("xParseHeaderFailed").
  int64_t maxHeaderBlock = int64_t(256) << 10;
  // The longest block-signature reply of the storage gateway read (a longer one means no
  // update information), and the largest block size accepted in it (the delta encoder
  // holds two blocks).
  int64_t maxUpdateInfoReply = int64_t(64) << 20;
  int32_t maxUpdateBlockSize = int32_t(16) << 20;
};

class KestrelHosts {
 public:
  static KestrelHostSettings Get();
  // A newly named extra CA bundle is read first: "xInvalidSettingsData" naming the file
  // when it cannot be used, and the settings stay as they were. Caps below 1 byte are
  // taken as 1.
  static void Set(const KestrelHostSettings& settings);
  // Back to the production defaults.
  static void Reset();

  // The S3 endpoint as a host for requests: "host", or "host:port" when the port is not
  // the scheme's default.
  static CStr S3HostAndPort();
  // The certificates of the extra CA bundle as read when it was set; null for none.
  static std::shared_ptr<const KestrelCABundle> ExtraCABundle();
};

// The storage-gateway host of a 2.0 disk of a personal S3 account: "eu-" for a European
// bucket, "s", the server number (the bucket's case-insensitive one-at-a-time hash modulo
// serverCount; 0 when serverCount is not positive) and the gateway domain of the settings.
CStr MakeGatewayHostName(const char* bucketName, int serverCount);

// The host and path of a file below the online-check URL of the settings ("/check.txt",
// "/options.txt"). A URL that is not http or https throws "xInvalidSettingsData".
void GetOnlineCheckLocation(const char* file, CStr& host, CStr& path, bool& https);
