/*
 * Talks to the account web service: a call packs its arguments into a query string, sends one GET,
 * checks the status and reads the XML reply into records the caller owns. Login yields the ticket
 * that the disk, account and publishing calls pass back. It reports a KDException through its
 * result object and an empty ticket, whereas the other calls let exceptions reach the caller. Only
 * GetBucketList repeats a failed request. Threads share two things here, the report key of failed
 * logins and the replaceable retry pause.
 */
#include "net/services/KDWebServices.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/ConfigEnums.h"
#include "config/ConfigSections.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelHMAC.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelRedact.h"
#include "foundation/threads/KClock.h"
#include "foundation/xml/KXMLDocument.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"
#include "net/storage/BaseStorageRequest.h"

// The HMAC key with which GetPublishedFileHeaders signs; another value changes every Authorization
// header.
KestrelSetting publishingKeySetting("publishingKey", "5c0e9a41-7d2b-4f68-a3e1-0b9d6c2f8e57");
// Stands in as gateway host for a Cloud Files disk whose reply has no PlusServer element.
KestrelSetting cloudFilesGatewayHostSetting("cloudFilesGatewayHost", "cfgateway.kestreldisk.com");

namespace {

constexpr int kStall = 60;
// Counts all tries, the first included, so a listing that keeps failing pauses three times, 3000
// ms in total.
constexpr int kListAttempts = 4;
constexpr int kListPauseMs = 1000;
// Entries after the twentieth in a LegacyDecryptionKeys list are dropped without an error.
constexpr int kMaxLegacyKeys = 20;
constexpr int kProductID = 14;
constexpr int kVersionID = 97;

// The key of the error messages of failed logins, withdrawn by the next success.
std::atomic<int> g_loginReportKey{0};

std::mutex g_pauseLock;
std::function<void(int)>* g_pause = nullptr;  // guarded by g_pauseLock; null: SleepOnClock

CStr ProxyText(const ConfigProxyServer* proxy) { return proxy ? proxy->GetProxyURL() : CStr(); }

// One GET of the account service into result; the status is left to the caller.
void Fetch(const CStr& path, const CStr& proxy, const char* headers, KestrelHTTPResult& result) {
  KestrelHTTP http;
  // The path may hold a password, a ticket or a secret key, so the trace is switched off before
  // the request goes out.
  http.SetDebugTrace(false);
  http.SetProxy(proxy.c_str());
  http.Get(result, true, KestrelHosts::Get().webServicesHost.c_str(), path.c_str(), headers, kStall);
}

// Fetch that accepts only a 2xx reply.
void FetchOK(const CStr& path, const CStr& proxy, const char* headers, KestrelHTTPResult& result) {
  try {
    Fetch(path, proxy, headers, result);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Reached only when a reply arrived. A 404, for example, does not throw in Fetch and is turned
  // into an exception here, with the reply as its source.
  if (!IsHTTPSuccess(result.status)) BaseStorageRequest::ThrowBadResult(result);
}

// A failure that carries the reply (for an unreadable one).
[[noreturn]] void ThrowWithReply(int code, const char* id, const char* message, const KestrelHTTPResult& result) {
  throw KDException(code, __FILE__, __LINE__, "", id, message, ReplyForException(result));
}

// The reply of a refused login: its text stays as it is (no status or server code).
KDHTTPReply RefusalReply(const KestrelHTTPResult& result) {
  KDHTTPReply reply = ReplyForException(result);
  reply.readDetails = nullptr;
  return reply;
}

// Parses the reply body into doc; false when it is not XML.
bool ParseReply(KXMLDocument& doc, const KestrelHTTPResult& result) {
  // Must come before Parse: a reply that declares a document type is then refused, and its
  // declarations are not used.
  doc.SetRefuseDoctype(true);
  return doc.Parse(result.body.c_str(), false) == 1;
}

// The account service's own words in a refusal ("Error\\Message"); empty when it gave none.
CStr RefusalMessage(const KestrelHTTPResult& result) {
  KXMLDocument doc;
  // An unreadable refusal is not an error of its own: the empty text makes Login fall back to the
  // exception's details or summary.
  if (!ParseReply(doc, result)) return CStr();
  const KXMLElement* message = doc.Find("Error\\Message");
  return message ? CStr(std::string_view(message->text.text, size_t(message->text.length))) : CStr();
}

// Accepts null, so a document without a root simply counts as wrongly named.
bool IsNamed(const KXMLElement* element, const char* name) { return element && element->name == name; }

// A missing element and an empty one both give "". Callers that must tell them apart test the
// pointer first.
CStr TextOf(const KXMLElement* element) {
  return element ? CStr(std::string_view(element->text.text, size_t(element->text.length))) : CStr();
}

// A decimal number; 0 for text that does not start with one.
long long NumberOf(const KXMLElement* element) { return element ? std::strtoll(element->text.text, nullptr, 10) : 0; }

// One online disk from a "Bucket" element; null for an account type this client does not
// know.
FoundBucketInfo* BucketFromElement(const KXMLElement& bucket) {
  const KXMLElement* accessKey = bucket.FindChild("AccessKey");
  const KXMLElement* secretKey = bucket.FindChild("SecretKey");
  const KXMLElement* name = bucket.FindChild("BucketName");
  // Only presence is required, so an empty element passes. A throw here ends the whole listing,
  // unlike an unknown account type, which drops just the one disk.
  if (!accessKey || !secretKey || !name) KD_THROW(xXMLParseFailed, "Missing required element");

  // Replies without an AccountType element describe a hosted disk.
  int accountType = atAmazonHosted;
  if (const KXMLElement* type = bucket.FindChild("AccountType")) {
    if (type->text == "s3personal") {
      accountType = atAmazonPersonal;
    } else if (type->text == "s3shared") {
      accountType = atAmazonHosted;
    } else if (type->text == "cloudfiles") {
      accountType = atCloudFiles;
    } else {
      return nullptr;
    }
  }
  long long vaultAction = 0;
  if (const KXMLElement* action = bucket.FindChild("BackupVaultActionRequired")) {
    vaultAction = NumberOf(action);
    // Checked while the value is still 64 bits wide, since the record holds an int: 3000000000 and
    // -1 both throw here instead of being stored as something else.
    if (vaultAction < 0 || vaultAction > INT32_MAX)
      KD_THROW(xXMLParseFailed, "Invalid BackupVaultActionRequired: %!", TextExcerpt(TextOf(action).c_str()));
  }

  auto info = std::make_unique<FoundBucketInfo>();
  info->fileName = TextOf(name);
  info->accessKey = TextOf(accessKey);
  info->secretKey = TextOf(secretKey);
  info->accountType = accountType;
  info->accountNickname = TextOf(bucket.FindChild("AccountName"));
  // Works from the bucket name and access key, so both must be filled in before this line.
  info->type = GetBucketTypeFromName(info->fileName.c_str(), info->accessKey.c_str(), accountType);
  // Without these two elements the record keeps its initial values, an empty password and access 3
  // (read and write). An Access element that is present but empty gives 0.
  if (const KXMLElement* password = bucket.FindChild("BucketPassword")) info->password = TextOf(password);
  if (const KXMLElement* access = bucket.FindChild("Access")) info->access = int(NumberOf(access));
  info->bucketID = int(NumberOf(bucket.FindChild("BucketID")));
  // Splits at commas and keeps empty parts: "a,,b" adds "a", "" and "b", and "a," adds "a" and "".
  // An empty element adds nothing, as the test of the text skips the loop.
  if (const KXMLElement* keys = bucket.FindChild("LegacyDecryptionKeys"); keys && !keys->text.IsEmpty()) {
    const char* part = keys->text.text;
    for (int n = 0; n < kMaxLegacyKeys; n++) {
      const char* comma = std::strchr(part, ',');
      info->legacyDecryptionKeys.Add(CStr(std::string_view(part, comma ? size_t(comma - part) : std::strlen(part))));
      if (!comma) break;
      part = comma + 1;
    }
  }
  info->displayName = GetBucketDisplayName(info->fileName.c_str(), info->accessKey.c_str(), accountType);
  // The default host depends on the account type and applies only when the element is absent; an
  // empty PlusServer element leaves the host empty.
  if (const KXMLElement* plus = bucket.FindChild("PlusServer")) {
    info->plusServer = TextOf(plus);
  } else {
    info->plusServer =
        accountType == atCloudFiles ? cloudFilesGatewayHostSetting.Get() : storageGatewayHostSetting.Get();
  }
  info->backupVaultActionRequired = int(vaultAction);
  // Ownership passes to the caller; up to here a throw frees the record.
  return info.release();
}

void Pause(int milliseconds) {
  std::function<void(int)> pause;
  {
    // The hook is copied under the lock and run after it is released. SetRetryPause can therefore
    // replace it during a long pause without waiting and without deleting the function that is
    // running.
    std::lock_guard<std::mutex> lock(g_pauseLock);
    if (g_pause) pause = *g_pause;
  }
  if (pause) {
    pause(milliseconds);
  } else {
    SleepOnClock(milliseconds);
  }
}

// A header value cannot hold a line break.
void CheckHeaderText(const char* text, const char* what) {
  // Either character alone is enough to throw, because it would end the header and let the rest of
  // the text count as a new one. Null passes, as the header builder writes it as empty text.
  if (text && std::strpbrk(text, "\r\n"))
    KD_THROW(xInvalidFilename, "The %s of a published file cannot hold a line break", what);
}

}  // namespace

namespace KDWebServices {

CStr Login(const KDLoginRequest& request, const ConfigProxyServer* proxy, KDLoginResult& out) {
  // Clears what an earlier login left in a reused result. The typed user name is set before the
  // try block, so a failed login still reports it.
  out = KDLoginResult();
  out.userName = request.userName ? request.userName : "";
  try {
    const size_t userLength = request.userName ? std::strlen(request.userName) : 0;
    const size_t passwordLength = request.password ? std::strlen(request.password) : 0;
    // Refuses only when both are empty; a name without a password is sent for the service to
    // judge. The message gives lengths, not the texts, and the throw ends in the handler below
    // like any other failure.
    if (userLength == 0 && passwordLength == 0)
      KD_THROW(xMissingLoginInformation,
               "Attempting to login with missing field(s): %d %d %d.  Please contact Kestrel Disk Server Edition "
               "Support.",
               int(userLength), int(passwordLength), 0);

    CStr keyHash;
    // Without an identity text the hash stays empty and the keyhash parameter is sent with no
    // value.
    if (request.identityText) MD5Hex(CStr(request.identityText), keyHash);
    // Null means this machine's name; an empty string is taken as given.
    const CStr computer = request.computerName ? CStr(request.computerName) : GetComputerName();
    CStr path = CStr::Format("/sublogin.ashx?hostname=%!&username=%!&password=%!", URLEncodeQuery(request.domain),
                             URLEncodeQuery(request.userName), URLEncodeQuery(request.password));
    path.AppendFormat(
        "&timestamp=%lld&reportusage=%d&computername=%!&machineid=%!&keyhash=%!&productid=%d&versionid=%d"
        "&platformid=%d&firstuse=%d&usageflags=%lld",
        request.requestTime, request.reportUsage ? 1 : 0, URLEncodeQuery(computer.c_str()),
        URLEncodeQuery(GetMachineID().c_str()), keyHash, kProductID, kVersionID, GetPlatformType(),
        request.firstUse ? 1 : 0, request.usageFlags);

    KestrelHTTPResult result;
    // Uses Fetch and not FetchOK, because a 403 must be told apart from other bad statuses before
    // anything throws.
    Fetch(path, ProxyText(proxy), nullptr, result);
    // The refusal's text stays as it is; the reply goes with it.
    if (result.status == 403) {
      KDException refused(xAccountLoginFailed, __FILE__, __LINE__, "", "xAccountLoginFailed", "Unable to login.",
                          RefusalReply(result));
      // Set before the throw: the handler shows these words to the user when there are any.
      refused.serverMessage = RefusalMessage(result);
      throw refused;
    }
    if (!IsHTTPSuccess(result.status)) BaseStorageRequest::ThrowBadResult(result);
    KXMLDocument doc;
    if (!ParseReply(doc, result)) ThrowWithReply(xHTTPBadResult, "xHTTPBadResult", "Unreadable login reply", result);

    const CStr ticket = TextOf(doc.Find("Success\\LoginTicket"));
    // The service's form of the name replaces the typed one, but a missing or empty element does
    // not erase it.
    if (const KXMLElement* name = doc.Find("Success\\Username"); name && !name->text.IsEmpty())
      out.userName = TextOf(name);
    const KXMLElement* accountKey = doc.Find("Success\\AccountKey");
    const char* keyType = accountKey ? accountKey->GetAttribute("type") : nullptr;
    // A missing type attribute counts as public, and so does a missing AccountKey; any type other
    // than "public" makes the key a private one.
    const bool publicKey = !keyType || std::strcmp(keyType, "public") == 0;
    out.userID = int(NumberOf(doc.Find("Success\\UserID")));
    if (const KXMLElement* sub = doc.Find("Success\\IsSubAccount"))
      out.isSubAccount = CStr(TextOf(sub)).CompareNoCase("true") == 0;
    if (request.keyManager) {
      const CStr key = TextOf(accountKey);
      if (publicKey) {
        request.keyManager->AddPublicKey(key.c_str());
      } else {
        request.keyManager->AddPrivateKey(key.c_str());
      }
      // The sub-account key goes in as a private key whatever the type of the account key; without
      // the element the text passed is empty.
      request.keyManager->AddPrivateKey(TextOf(doc.Find("Success\\SubAccountKey")).c_str());
    }
    // Taking the key and zeroing it in one step means that of several logins succeeding at once
    // only one withdraws the messages. The next failure then starts a new key.
    if (const int key = g_loginReportKey.exchange(0); key != 0) ClearErrorMessages(key);
    return ticket;
  } catch (KDException& e) {
    // The flag may already be true when a later step, such as adding a key, throws; a failed login
    // must not report a sub-account.
    out.isSubAccount = false;
    // A refusal in the service's own words is shown as it is.
    if (e.code == xAccountLoginFailed && !e.serverMessage.IsEmpty())
      out.errorText = e.serverMessage;
    else
      out.errorText = e.errorDetails.IsEmpty() ? FormatExceptionSummary(e) : e.errorDetails;
    int key = g_loginReportKey.load();
    if (key == 0) {
      const int fresh = int(NewUniqueId());
      // Failures up to the next success share one key. If two threads both read 0 and the first
      // stores 71, the second's exchange fails and loads 71 into key, so its own fresh id is
      // discarded and both report under 71.
      key = g_loginReportKey.compare_exchange_strong(key, fresh) ? fresh : key;
    }
    e.exceptionActivityID = key;
    e.AddLocation(__FILE__, __LINE__, "");
    // The caught exception ends with this handler, so the result gets its own copy. The activity
    // key and location are set first in order to be part of it.
    out.exception.reset(e.Clone());
    KD_REPORT(3, kReportError, e, "Error attempting to log in");
    // An empty ticket tells the caller to look at errorText and exception.
    return CStr();
  }
}

// Returns a list the caller frees, for instance with DeleteFoundBucketList. An account without
// disks gives an empty list, not null.
FoundBucketList* GetBucketList(const char* loginTicket, const ConfigProxyServer* proxy, bool personalAccount,
                               const char* secretKeyRequest) {
  CStr path = CStr::Format("/bucketlist.ashx?loginticket=%!&personalaws=%d", URLEncodeQuery(loginTicket),
                           personalAccount ? 1 : 0);
  if (secretKeyRequest) path += "&getsecretkey=" + URLEncodeQuery(secretKeyRequest);
  KestrelHTTPResult result;
  for (int attempt = 1;; attempt++) {
    try {
      // Starts each attempt with an empty result, so nothing received by a broken attempt mixes
      // with the next reply.
      result = KestrelHTTPResult();
      Fetch(path, ProxyText(proxy), nullptr, result);
      break;
    } catch (KDException& e) {
      // Only a thrown request is repeated, and the fourth failure goes to the caller. A reply with
      // an error status leaves the loop and throws below without another try.
      if (attempt >= kListAttempts) KD_RETHROW(e);
    }
    Pause(kListPauseMs);
  }
  if (!IsHTTPSuccess(result.status)) BaseStorageRequest::ThrowBadResult(result);
  KXMLDocument doc;
  if (!ParseReply(doc, result))
    ThrowWithReply(xXMLParseFailed, "xXMLParseFailed", "Failed to parse get online disk list response", result);
  const KXMLElement* root = doc.Root();
  if (!IsNamed(root, "Success")) KD_THROW(xXMLParseFailed);
  // Frees the list together with the records added so far if a later Bucket element throws.
  std::unique_ptr<FoundBucketList, OwningListDeleter<FoundBucketList>> list(new FoundBucketList);
  for (const KXMLElement* child = root->children.First(); child; child = KXMLElement::Children::Next(child)) {
    if (!IsNamed(child, "Bucket")) continue;
    // Null means an account type this client does not know; the other disks are still listed.
    if (FoundBucketInfo* info = BucketFromElement(*child)) list->AddTail(info);
  }
  return list.release();
}

// One attempt only, so a failure here does not send the creation twice. A location other than 1
// asks for "us", and an account type other than atCloudFiles asks for "s3managed", a word that
// BucketFromElement does not accept as an AccountType.
FoundBucketInfo* CreateBucket(const char* loginTicket, const char* bucketName, int accountType, int location,
                              const ConfigProxyServer* proxy) {
  const CStr path =
      CStr::Format("/managebucket.ashx?request=createbucket&loginticket=%!&bucketname=%!&buckettype=%s&location=%s",
                   URLEncodeQuery(loginTicket), URLEncodeQuery(bucketName),
                   accountType == atCloudFiles ? "cloudfiles" : "s3managed", location == 1 ? "eu" : "us");
  KestrelHTTPResult result;
  FetchOK(path, ProxyText(proxy), nullptr, result);
  KXMLDocument doc;
  if (!ParseReply(doc, result) || !IsNamed(doc.Root(), "Bucket"))
    ThrowWithReply(xXMLParseFailed, "xXMLParseFailed", "Failed to parse create online disk response", result);
  // Here the root itself is the disk. The result is null when the service accepted the request but
  // answered with an account type unknown to this client.
  return BucketFromElement(*doc.Root());
}

// Any 2xx status counts as deleted; the reply body is not read.
void DeleteBucket(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy) {
  KestrelHTTPResult result;
  FetchOK(CStr::Format("/managebucket.ashx?request=deletebucket&loginticket=%!&bucketname=%!",
                       URLEncodeQuery(loginTicket), URLEncodeQuery(bucketName)),
          ProxyText(proxy), nullptr, result);
}

// Takes the proxy as text, where null means none, and not as a configuration object like its
// neighbours.
FoundAwsAccountList* GetAmazonAccounts(const char* loginTicket, const char* proxyText) {
  KestrelHTTPResult result;
  FetchOK(CStr::Format("/manageawsaccount.ashx?loginticket=%!&request=get", URLEncodeQuery(loginTicket)),
          CStr(proxyText ? proxyText : ""), nullptr, result);
  KXMLDocument doc;
  if (!ParseReply(doc, result))
    ThrowWithReply(xXMLParseFailed, "xXMLParseFailed", "Failed to parse get online disk list response", result);
  const KXMLElement* accounts = doc.Find("Success\\AwsAccounts");
  if (!accounts) KD_THROW(xXMLParseFailed);
  std::unique_ptr<FoundAwsAccountList, OwningListDeleter<FoundAwsAccountList>> list(new FoundAwsAccountList);
  for (const KXMLElement* child = accounts->children.First(); child; child = KXMLElement::Children::Next(child)) {
    if (!IsNamed(child, "AwsAccount")) continue;
    const KXMLElement* nickname = child->FindChild("Nickname");
    const KXMLElement* accessKey = child->FindChild("AccessKey");
    const KXMLElement* hasSecret = child->FindChild("HasSecretKey");
    // One incomplete account fails the whole call, and the accounts already gathered are freed.
    if (!nickname || !accessKey || !hasSecret) KD_THROW(xXMLParseFailed, "Missing required element");
    auto* account = new FoundAwsAccountInfo();
    // Looks at the first character only: "1" is true, while "0", "true" and an empty element are
    // false.
    account->hasSecretKey = hasSecret->text.text[0] == '1';
    account->Nickname = TextOf(nickname);
    account->AccessKey = TextOf(accessKey);
    list->AddTail(account);
  }
  return list.release();
}

void PutAmazonAccount(const char* loginTicket, const char* nickname, const char* accessKey, const char* secretKey,
                      const ConfigProxyServer* proxy) {
  CStr path = CStr::Format("/manageawsaccount.ashx?request=put&loginticket=%!&nickname=%!&accesskey=%!",
                           URLEncodeQuery(loginTicket), URLEncodeQuery(nickname), URLEncodeQuery(accessKey));
  // Null leaves the parameter out of the request, whereas an empty string sends it with an empty
  // value.
  if (secretKey) path += "&secretkey=" + URLEncodeQuery(secretKey);
  KestrelHTTPResult result;
  FetchOK(path, ProxyText(proxy), nullptr, result);
}

bool ValidateSubAccountPassword(const char* loginTicket, const char* userID, const ConfigProxyServer* proxy) {
  // Room for 24 hexadecimal digits and the terminator. The random text takes the place of a
  // password in a request marked mode=validate, and hexadecimal digits need no URL encoding.
  char probe[25];
  RandomHexString(probe, 24);
  KestrelHTTPResult result;
  FetchOK(CStr::Format("/manageacctpwd.ashx?request=put&loginticket=%!&userid=%!&pwd=%s&mode=validate",
                       URLEncodeQuery(loginTicket), URLEncodeQuery(userID), probe),
          ProxyText(proxy), nullptr, result);
  KXMLDocument doc;
  if (!ParseReply(doc, result))
    ThrowWithReply(xXMLParseFailed, "xXMLParseFailed", "Failed to parse subaccount response", result);
  const KXMLElement* code = doc.Find("Success\\Code");
  // A reply that parses but has no Code element, or another code, gives false; only a failed
  // request or unreadable XML throws.
  return code && code->text == "OK";
}

// The same request as the validation but without mode=validate, and with the real password, which
// has to be encoded. Success is judged by the status alone.
void SetSubAccountPassword(const char* loginTicket, const char* userID, const char* newPassword,
                           const ConfigProxyServer* proxy) {
  KestrelHTTPResult result;
  FetchOK(CStr::Format("/manageacctpwd.ashx?request=put&loginticket=%!&userid=%!&pwd=%!", URLEncodeQuery(loginTicket),
                       URLEncodeQuery(userID), URLEncodeQuery(newPassword)),
          ProxyText(proxy), nullptr, result);
}

CStr GetPublishedFileHeaders(const char* loginTicket, const char* networkPath, const char* localPath,
                             const char* displayName) {
  // All four texts end up in header lines, so they are checked before any signing or formatting
  // starts.
  CheckHeaderText(loginTicket, "login ticket");
  CheckHeaderText(networkPath, "network path");
  CheckHeaderText(localPath, "local path");
  CheckHeaderText(displayName, "display name");
  // Read once, because the signed text and the Date header must hold the same string; a second
  // reading could fall into the next second and no longer match the signature.
  const CStr date = FormatHTTPDate(GetCurrentTime());
  const CStr ticket(loginTicket ? loginTicket : "");
  // The order and the single line feeds are part of what is signed: ticket, network path, date.
  // With null arguments the lines stay but are empty.
  const CStr signText = CStr::Format("%!\n%s\n%!", ticket, networkPath ? networkPath : "", date);
  unsigned char digest[kSHA1DigestLength];
  HMACSHA1(signText.c_str(), publishingKeySetting.Get().c_str(), digest);
  // The 20 digest bytes become 28 Base64 characters.
  const CStr signature = Base64Encode(digest, sizeof digest);
  // The ticket and the signature are credentials: the lines name them only.
  KD_LOG(
      LEVEL_VERBOSE,
      "[KDWebServices::GetPublishedFileHeaders] Date: %!, LoginTicket: <redacted>, Authorization: <redacted>, URL: %s",
      date, networkPath ? networkPath : "");
  KD_LOG(LEVEL_VERBOSE, "[KDWebServices::GetPublishedFileHeaders] Sign String: <redacted>\n%s\n%!",
         networkPath ? networkPath : "", date);
  // Every header ends with its own line break, the last one included, so the block can be handed
  // to the request as it is.
  return CStr::Format(
      "Date: %!\r\nX-File-Display-Name: %s\r\nX-Local-File-Path: %s\r\nX-Network-File-Path: %s\r\nX-Login-Ticket: "
      "%!\r\nAuthorization: %!\r\nContent-Type: text/xml\r\n",
      date, displayName ? displayName : "", localPath ? localPath : "", networkPath ? networkPath : "", ticket,
      signature);
}

PublishedFileInfo* PublishFile(const char* loginTicket, const char* expirationDate, const char* networkPath,
                               const char* localPath, const char* displayName, const ConfigProxyServer* proxy) {
  // Built first, so a line break in one of the texts throws before anything is sent.
  const CStr headers = GetPublishedFileHeaders(loginTicket, networkPath, localPath, displayName);
  const CStr path =
      CStr::Format("/backend/Shares.ashx?action=createfileshare&expirationdate=%!", URLEncodeQuery(expirationDate));
  KD_LOG(LEVEL_VERBOSE, "[KDWebServices::PublishFile] requestURL: '%!'", path);
  KD_LOG(LEVEL_VERBOSE, "[KDWebServices::PublishFile] extraHeaders: '%!'", RedactSecrets(headers));
  KestrelHTTPResult result;
  FetchOK(path, ProxyText(proxy), headers.c_str(), result);
  // Redaction runs on the whole body before the excerpt is cut; cutting first could leave part of
  // a secret in a form the redaction does not recognise.
  KD_LOG(LEVEL_VERBOSE, "[KDWebServices::PublishFile] %!", TextExcerpt(RedactSecrets(result.body).c_str()));

  KXMLDocument doc;
  if (!ParseReply(doc, result))
    ThrowWithReply(xXMLParseFailed, "xXMLParseFailed", "Failed to parse FileSharing response", result);
  const KXMLElement* root = doc.Root();
  if (!IsNamed(root, "shares")) KD_THROW(xXMLParseFailed);
  const KXMLElement* fullPath = root->FindChild("fullpath");
  // linksCount has to be present, but its value is not used: the links are counted by walking the
  // elements below. A missing filename is tolerated and read as "".
  if (!fullPath || !root->FindChild("linksCount") || !root->FindChild("links"))
    KD_THROW(xXMLParseFailed, "Missing Required Share Data");
  auto info = std::make_unique<PublishedFileInfo>();
  info->fullPath = TextOf(fullPath);
  info->fileName = TextOf(root->FindChild("filename"));
  for (const KXMLElement* child = root->children.First(); child; child = KXMLElement::Children::Next(child)) {
    // Each links element describes one link, so a reply with three of them gives three entries in
    // document order.
    if (!IsNamed(child, "links")) continue;
    const KXMLElement* link = child->FindChild("link");
    const KXMLElement* expires = child->FindChild("expirationdate");
    const KXMLElement* memo = child->FindChild("memo");
    const KXMLElement* status = child->FindChild("status");
    // A link lacking one of its four parts fails the whole call, although the file may already be
    // published at the service.
    if (!link || !expires || !memo || !status) KD_THROW(xXMLParseFailed, "Missing Required Share Data");
    info->links.push_back({TextOf(link), TextOf(expires), TextOf(memo), TextOf(status)});
  }
  return info.release();
}

// Needs no login ticket of its own: the share key, file name and digest identify the share, and
// the caller supplies whatever headers are wanted. The ticket in the result comes from the reply.
ShareDetails GetShareDetails(const char* shareKey, const char* fileName, const char* digest, const char* extraHeaders,
                             const ConfigProxyServer* proxy) {
  KestrelHTTPResult result;
  Fetch(CStr::Format("/backend/Shares.ashx?action=getsharedetails&key=%!&filename=%!&digest=%!",
                     URLEncodeQuery(shareKey), URLEncodeQuery(fileName), URLEncodeQuery(digest)),
        ProxyText(proxy), extraHeaders, result);
  if (!IsHTTPSuccess(result.status)) BaseStorageRequest::ThrowBadResult(result);
  KXMLDocument doc;
  if (!ParseReply(doc, result))
    ThrowWithReply(xXMLParseFailed, "xXMLParseFailed", "Failed to parse share detail XML", result);
  const KXMLElement* path = doc.Find("shareinfo\\path");
  const KXMLElement* ticket = doc.Find("shareinfo\\loginticket");
  // Both elements must exist, but either may be empty.
  if (!path || !ticket) KD_THROW(xXMLParseFailed);
  return ShareDetails{TextOf(path), TextOf(ticket)};
}

// An empty function brings back SleepOnClock. A pause already under way goes on with its own copy
// of the old hook, so whatever that hook refers to must outlive it.
void SetRetryPause(std::function<void(int)> pause) {
  std::lock_guard<std::mutex> lock(g_pauseLock);
  // Deleting and replacing happen under one lock, so Pause cannot pick up the deleted function in
  // between.
  delete g_pause;
  g_pause = pause ? new std::function<void(int)>(std::move(pause)) : nullptr;
}

}  // namespace KDWebServices
