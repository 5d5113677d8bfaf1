// KDWebServices: the client of the maker's account web service. Each function makes one
// HTTPS request (GET) to the maker's web-services host (KestrelHosts) with a client of
// its own and turns the XML reply into results; it runs on the caller's thread and blocks until
// the reply is in. Through it the system logs in and obtains the login ticket that every
// later call carries, lists, creates and deletes online disks, reads and stores the
// account's Amazon S3 credentials, sets sub-account passwords and publishes files. The
// wire forms are in docs/account-service.md.
//
// Any thread may call these; calls share nothing but the login report key and the retry
// pause. Lists and records returned are new objects the caller owns. proxy: the proxy
// settings, null for none (GetAmazonAccounts takes the proxy text instead).
//
// A status outside 2xx raises "xHTTPBadResult" with the reply; a reply that cannot be
// read raises "xXMLParseFailed"; transport failures pass on. Login alone never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/KestrelSetting.h"
#include "net/services/FoundBucketInfo.h"

class ConfigProxyServer;
class ECCKeyManager;

// The key that signs publishing requests (the account service checks with the same).
extern KestrelSetting publishingKeySetting;
// The storage-gateway host of a Cloud Files disk the service names none for (S3 disks
// take storageGatewayHostSetting).
extern KestrelSetting cloudFilesGatewayHostSetting;

// One stored Amazon S3 account of the login.
struct FoundAwsAccountInfo : KestrelListNode<1> {
  bool hasSecretKey = false;
  CStr Nickname;
  CStr AccessKey;
};
using FoundAwsAccountList = KestrelList<FoundAwsAccountInfo, KNullMutex, 0>;

// One link of a published file.
struct PublishedFileLink {
  CStr link;
  CStr expirationDate;
  CStr memo;
  CStr status;
};

// The result of publishing one file; pageText is left empty here (the publishing page
// fills it).
struct PublishedFileInfo : KestrelListNode<1> {
  CStr fileName;
  CStr fullPath;
  CStr pageText;
  std::vector<PublishedFileLink> links;  // in reply order
};
using PublishedFileList = KestrelList<PublishedFileInfo, KNullMutex, 0>;

// The answer of the share-details call.
struct ShareDetails {
  CStr path;
  CStr loginTicket;
};

// What a login sends besides the account's credentials.
struct KDLoginRequest {
  const char* domain = nullptr;  // the account's domain ("hostname")
  const char* userName = nullptr;
  const char* password = nullptr;
  int64_t requestTime = 0;  // seconds since 1970, as the caller has it (0 allowed)
  bool reportUsage = false;
  const char* computerName = nullptr;  // null: the machine's name
  const char* identityText = nullptr;  // its MD5 is sent as "keyhash"; null: empty
  bool firstUse = false;
  int64_t usageFlags = 0;               // the usage summary the caller computes
  ECCKeyManager* keyManager = nullptr;  // receives the account's keys when given
};

// What a login answers besides the ticket.
struct KDLoginResult {
  bool isSubAccount = false;
  CStr userName;                           // as the service spells it, else as given
  int userID = 0;                          // 0 when the reply has none
  CStr errorText;                          // why the login failed; empty after a success
  std::unique_ptr<KDException> exception;  // a copy of the failure, null after a success
};

namespace KDWebServices {

// Logs in; answers the login ticket, empty when the login failed (the reason is in
// result: for a refusal the service's own message when it sends one, else "Unable to
// login."; and the failure is reported at debug level 3 and above under one report key
// that the next successful login withdraws). Never throws. A request is sent only when
// a user name or a password is given.
CStr Login(const KDLoginRequest& request, const ConfigProxyServer* proxy, KDLoginResult& result);

// The account's online disks. A transport failure is tried again after 1 s, up to four
// attempts. Disks of an account type this client does not know are left out.
FoundBucketList* GetBucketList(const char* loginTicket, const ConfigProxyServer* proxy, bool personalAccount,
                               const char* secretKeyRequest);
// accountType 2 creates a Cloud Files disk, any other a managed S3 one; location 1 is
// Europe, any other the US. Null when the reply names an account type this client does
// not know.
FoundBucketInfo* CreateBucket(const char* loginTicket, const char* bucketName, int accountType, int location,
                              const ConfigProxyServer* proxy);
void DeleteBucket(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy);

// proxyText: "[scheme://][user:password@]host[:port]", null or "" for none.
FoundAwsAccountList* GetAmazonAccounts(const char* loginTicket, const char* proxyText);
// The secret key is sent only when one is given.
void PutAmazonAccount(const char* loginTicket, const char* nickname, const char* accessKey, const char* secretKey,
                      const ConfigProxyServer* proxy);

// Whether the password of that user may be set.
bool ValidateSubAccountPassword(const char* loginTicket, const char* userID, const ConfigProxyServer* proxy);
void SetSubAccountPassword(const char* loginTicket, const char* userID, const char* newPassword,
                           const ConfigProxyServer* proxy);

// Shares a file; the request is signed with the publishing key. "xInvalidFilename" for a
// path or name that holds a line break (it cannot travel in a header).
PublishedFileInfo* PublishFile(const char* loginTicket, const char* expirationDate, const char* networkPath,
                               const char* localPath, const char* displayName, const ConfigProxyServer* proxy);
// The signed header block of a publishing request, dated now.
CStr GetPublishedFileHeaders(const char* loginTicket, const char* networkPath, const char* localPath,
                             const char* displayName);
ShareDetails GetShareDetails(const char* shareKey, const char* fileName, const char* digest, const char* extraHeaders,
                             const ConfigProxyServer* proxy);

// The pause between attempts of GetBucketList (milliseconds); null brings back a wait on
// KClock (tests).
void SetRetryPause(std::function<void(int milliseconds)> pause);

}  // namespace KDWebServices
