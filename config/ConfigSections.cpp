/*
 * Builds the small aggregates of the settings, each from its own members, whose addresses go to
 * RegisterChildren in the order their elements take. A copy constructor runs the plain constructor
 * first, so the registered children are the new object's members, and then has CopyFrom fill them.
 * The proxy also joins its items into one URL text and splits such a text again, and a network
 * drive picks its value by platform. A new schedule draws its own time of day.
 */
#include "config/ConfigSections.h"

#include <string>
#include <string_view>

#include "foundation/crypto/KestrelRandom.h"
#include "foundation/text/KestrelLocalTime.h"

ConfigProxyServer::ConfigProxyServer(const char* name) : ConfigAggregate(name) {
  RegisterChildren({&enabled, &proxyServer, &userName, &password, &proxyType});
}

ConfigProxyServer::ConfigProxyServer(const ConfigProxyServer& other, bool keepModified)
    : ConfigProxyServer(other.name) {
  CopyFrom(other, keepModified);
}

// Nothing is escaped here. A password holding ':' or '@' still survives SetProxyURL, which splits
// at the last '@' and the first ':'. With an empty user name the password is left out too.
CStr ConfigProxyServer::GetProxyURL() const {
  if (!enabled.value) return CStr();
  const char* scheme = ProxyTypeName(proxyType.value);
  if (userName.value.IsEmpty()) return CStr::Format("%s://%s", scheme, proxyServer.value);
  return CStr::Format("%s://%s:%s@%s", scheme, userName.value, password.value, proxyServer.value);
}

void ConfigProxyServer::SetProxyURL(const char* text) {
  const std::string_view url(text ? text : "");
  enabled.Set(!url.empty());
  if (url.empty()) {
    proxyServer.Set("");
    userName.Set("");
    password.Set("");
    return;
  }
  std::string_view rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    // The scheme is copied into a std::string because a string_view into the URL has no
    // terminating zero where the scheme ends.
    proxyType.Set(static_cast<ProxyType>(ProxyTypeFromName(std::string(rest.substr(0, scheme)).c_str())));
    rest.remove_prefix(scheme + 3);
  } else {
    proxyType.Set(kProxyHTTP);
  }
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) {
    proxyServer.Set(CStr(rest));
    userName.Set("");
    password.Set("");
    return;
  }
  const std::string_view credentials = rest.substr(0, at);
  const size_t colon = credentials.find(':');
  // Without a colon, substr(0, npos) takes the whole of the credentials as the user name.
  userName.Set(CStr(credentials.substr(0, colon)));
  password.Set(colon == std::string_view::npos ? CStr() : CStr(credentials.substr(colon + 1)));
  proxyServer.Set(CStr(rest.substr(at + 1)));
}

ConfigAccount::ConfigAccount(const char* name) : ConfigAggregate(name) {
  RegisterChildren({&userName, &password, &domain});
}

ConfigAccount::ConfigAccount(const ConfigAccount& other, bool keepModified) : ConfigAccount(other.name) {
  CopyFrom(other, keepModified);
}

ConfigRateLimit::ConfigRateLimit(const char* name) : ConfigAggregate(name) {
  RegisterChildren({&enableLimit, &rateLimit, &limitTimeRange, &startTime, &endTime});
}

ConfigRateLimit::ConfigRateLimit(const ConfigRateLimit& other, bool keepModified) : ConfigRateLimit(other.name) {
  CopyFrom(other, keepModified);
}

// The element name is fixed and the constructor takes no argument because ConfigList creates its
// items with make_unique<T>() before they read themselves.
ConfigAmazonAccount::ConfigAmazonAccount() : ConfigAggregate("amazonAccount") {
  RegisterChildren({&accessKey, &secretKey, &nickname});
}

ConfigAmazonAccount::ConfigAmazonAccount(const ConfigAmazonAccount& other, bool keepModified) : ConfigAmazonAccount() {
  CopyFrom(other, keepModified);
}

// All three parameters have the same type, so the compiler does not notice swapped arguments; the
// nickname comes first here but last among the children.
ConfigAmazonAccount* ConfigAmazonAccount::Create(const char* nickname, const char* accessKey, const char* secretKey) {
  auto* account = new ConfigAmazonAccount();
  account->nickname.Set(nickname);
  account->accessKey.Set(accessKey);
  account->secretKey.Set(secretKey);
  return account;
}

PublishConfig::PublishConfig() : ConfigAggregate("PublishConfig") {
  RegisterChildren({&publishActive, &bucketID, &timeToLive});
}

PublishConfig::PublishConfig(const PublishConfig& other, bool keepModified) : PublishConfig() {
  CopyFrom(other, keepModified);
}

// A further setting needs its member in the class and its address here, at the place its element
// should take.
ConfigArchiveSettings::ConfigArchiveSettings(const char* name) : ConfigAggregate(name) {
  RegisterChildren({&archiveUpdated, &archiveDeleted, &maxArchiveSize, &maxArchiveCount, &enableExcludeTypes,
                    &enableExcludeFolders, &archiveExcludeTypes, &archiveExcludeFolders});
}

ConfigArchiveSettings::ConfigArchiveSettings(const ConfigArchiveSettings& other, bool keepModified)
    : ConfigArchiveSettings(other.name) {
  CopyFrom(other, keepModified);
}

ConfigArchiveCleanup::ConfigArchiveCleanup(const char* name) : ConfigAggregate(name) {
  RegisterChildren({&minArchiveCount, &archiveDuration});
}

ConfigArchiveCleanup::ConfigArchiveCleanup(const ConfigArchiveCleanup& other, bool keepModified)
    : ConfigArchiveCleanup(other.name) {
  CopyFrom(other, keepModified);
}

ConfigNetworkDrive::ConfigNetworkDrive(const char* name) : ConfigAggregate(name) {
  RegisterChildren({&mapDrive, &mountVolume, &mountPath});
}

ConfigNetworkDrive::ConfigNetworkDrive(const ConfigNetworkDrive& other, bool keepModified)
    : ConfigNetworkDrive(other.name) {
  CopyFrom(other, keepModified);
}

// Returns the member itself, so that Enable and Disable change the registered child. Any number
// other than 0 and 1, negative ones included, gives mountPath.
ConfigString& ConfigNetworkDrive::ForPlatform(int platform) {
  return platform == 0 ? mapDrive : platform == 1 ? mountVolume : mountPath;
}

// Must choose as the overload above does, or IsEnabled would test another value than Enable sets.
const ConfigString& ConfigNetworkDrive::ForPlatform(int platform) const {
  return platform == 0 ? mapDrive : platform == 1 ? mountVolume : mountPath;
}

ConfigBackupSchedule::ConfigBackupSchedule(const char* name) : ConfigAggregate(name) {
  const int offset = GetUTCOffsetHours();
  // The base may reach 24 or more, hence the remainder below: offset -7 gives 24, and adding the
  // draw of 0 or 1 leads to hour 0 or 1.
  const int base = offset >= -8 && offset <= -5 ? 17 - offset : 0;
  hourOfDay.Set(int((unsigned(base) + RandomUInt32() % 2) % 24));
  // Twelve steps of five minutes: a draw of 11 gives minute 55, the latest possible.
  minOfHour.Set(int(RandomUInt32() % 12) * 5);
  RegisterChildren({&interval, &dayOfWeek, &hourOfDay, &minOfHour});
}

ConfigBackupSchedule::ConfigBackupSchedule(const ConfigBackupSchedule& other, bool keepModified)
    : ConfigBackupSchedule(other.name) {
  CopyFrom(other, keepModified);
}

NetworkShareConfig::NetworkShareConfig() : ConfigAggregate("NetworkShareConfig") {
  RegisterChildren({&uncPath, &username, &password});
}

// ConfigList::CopyFrom calls this constructor for each item it copies.
NetworkShareConfig::NetworkShareConfig(const NetworkShareConfig& other, bool keepModified) : NetworkShareConfig() {
  CopyFrom(other, keepModified);
}
