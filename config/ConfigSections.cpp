#include "config/ConfigSections.h"

#include "foundation/crypto/KestrelRandom.h"
#include "foundation/text/KestrelLocalTime.h"

ConfigProxyServer::ConfigProxyServer(const char* name) : ConfigAggregate(name) {
  RegisterChildren({&enabled, &proxyServer, &userName, &password, &proxyType});
}

ConfigProxyServer::ConfigProxyServer(const ConfigProxyServer& other, bool keepModified)
    : ConfigProxyServer(other.name) {
  CopyFrom(other, keepModified);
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

ConfigAmazonAccount::ConfigAmazonAccount() : ConfigAggregate("amazonAccount") {
  RegisterChildren({&accessKey, &secretKey, &nickname});
}

ConfigAmazonAccount::ConfigAmazonAccount(const ConfigAmazonAccount& other, bool keepModified) : ConfigAmazonAccount() {
  CopyFrom(other, keepModified);
}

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

ConfigString& ConfigNetworkDrive::ForPlatform(int platform) {
  return platform == 0 ? mapDrive : platform == 1 ? mountVolume : mountPath;
}

const ConfigString& ConfigNetworkDrive::ForPlatform(int platform) const {
  return platform == 0 ? mapDrive : platform == 1 ? mountVolume : mountPath;
}

ConfigBackupSchedule::ConfigBackupSchedule(const char* name) : ConfigAggregate(name) {
  const int offset = GetUTCOffsetHours();
  const int base = offset >= -8 && offset <= -5 ? 17 - offset : 0;
  hourOfDay.Set(int((unsigned(base) + RandomUInt32() % 2) % 24));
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

NetworkShareConfig::NetworkShareConfig(const NetworkShareConfig& other, bool keepModified) : NetworkShareConfig() {
  CopyFrom(other, keepModified);
}
