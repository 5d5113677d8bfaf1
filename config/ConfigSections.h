// The small aggregates of the settings: proxy, login account, rate limits, stored storage
// accounts, publishing, archive settings, network drive, schedule and network shares.
// Children in registration order (the order of their elements); defaults as
// docs/settings-schema.md lists them. One thread at a time, as every item (ConfigItem.h).
#pragma once

#include "config/ConfigAggregate.h"
#include "config/ConfigEnums.h"
#include "foundation/base/KestrelList.h"

// The proxy of every HTTP client ("proxyServer" in GlobalConfig).
class ConfigProxyServer : public ConfigAggregate {
 public:
  explicit ConfigProxyServer(const char* name);
  ConfigProxyServer(const ConfigProxyServer& other, bool keepModified);

  // The proxy text every HTTP client takes: "" when disabled, else
  // "<scheme>://<server>" or "<scheme>://<user>:<password>@<server>", the scheme being
  // proxyType's name ("" for a type without one). The password is in plain.
  CStr GetProxyURL() const;
  // Sets the items from a proxy text, each with its set-if-changed setter: "" disables
  // the proxy and empties server, user name and password (proxyType stays). A scheme
  // before "://" sets proxyType (unknown ones and none give "http"). Credentials run up
  // to the last '@': a user name up to the first ':' before it and the password after
  // that ':'; without such a ':' all of it is the user name and the password is empty.
  void SetProxyURL(const char* text);

  ConfigBool enabled{"enabled", false};
  ConfigString proxyServer{"proxyServer", ""};  // host, and ":port" when a port is given
  ConfigString userName{"userName", ""};
  ConfigEncryptedString password{"password", ""};
  ConfigEnum<ProxyType> proxyType{"proxyType", kProxyHTTP};
};

// The login to the maker's account service ("loginAccount").
class ConfigAccount : public ConfigAggregate {
 public:
  explicit ConfigAccount(const char* name);
  ConfigAccount(const ConfigAccount& other, bool keepModified);

  ConfigString userName{"userName", ""};
  ConfigEncryptedString password{"password", ""};
  ConfigString domain{"domain", ""};
};

// A transfer-rate cap ("uploadLimit", "downloadLimit").
class ConfigRateLimit : public ConfigAggregate {
 public:
  explicit ConfigRateLimit(const char* name);
  ConfigRateLimit(const ConfigRateLimit& other, bool keepModified);

  ConfigBool enableLimit{"enableLimit", false};
  ConfigInt rateLimit{"rateLimit", 200};               // kilobits per second: rateLimit x 128 bytes/s
  ConfigBool limitTimeRange{"limitTimeRange", false};  // limit only from startTime to endTime
  ConfigInt startTime{"startTime", 0};                 // minute of the day
  ConfigInt endTime{"endTime", 0};                     // minute of the day
};

// One stored Amazon S3 account (items of amazonAccounts), element "amazonAccount".
class ConfigAmazonAccount : public ConfigAggregate, public KestrelListNode<1> {
 public:
  ConfigAmazonAccount();
  ConfigAmazonAccount(const ConfigAmazonAccount& other, bool keepModified);

  // A new account (owned by the caller) whose three texts are set with ConfigString::Set,
  // so each one that is not empty is marked modified.
  static ConfigAmazonAccount* Create(const char* nickname, const char* accessKey, const char* secretKey);

  ConfigString accessKey{"accessKey", ""};
  ConfigEncryptedString secretKey{"secretKey", ""};
  ConfigString nickname{"nickname", ""};
};

// Publishing of shared files, element "PublishConfig".
class PublishConfig : public ConfigAggregate {
 public:
  PublishConfig();
  PublishConfig(const PublishConfig& other, bool keepModified);

  ConfigBool publishActive{"publishActive", false};
  ConfigInt bucketID{"bucketID", 0};      // the online disk that receives published files
  ConfigInt timeToLive{"timeToLive", 7};  // days
};

// Which previous versions of files an online disk (or a job) keeps ("archiveConfig").
class ConfigArchiveSettings : public ConfigAggregate {
 public:
  explicit ConfigArchiveSettings(const char* name);
  ConfigArchiveSettings(const ConfigArchiveSettings& other, bool keepModified);

  ConfigBool archiveUpdated{"archiveUpdated", true};  // versions of changed files
  ConfigBool archiveDeleted{"archiveDeleted", true};  // versions of deleted files
  ConfigInt maxArchiveSize{"maxArchiveSize", 5000};   // MB; larger files keep none; 0 or less: no limit
  ConfigInt maxArchiveCount{"maxArchiveCount", 10};
  ConfigBool enableExcludeTypes{"enableExcludeTypes", false};
  ConfigBool enableExcludeFolders{"enableExcludeFolders", false};
  ConfigStringArray archiveExcludeTypes{"archiveExcludeTypes"};
  ConfigStringArray archiveExcludeFolders{"archiveExcludeFolders"};
};

// When previous versions are removed ("archiveCleanupConfig").
class ConfigArchiveCleanup : public ConfigAggregate {
 public:
  explicit ConfigArchiveCleanup(const char* name);
  ConfigArchiveCleanup(const ConfigArchiveCleanup& other, bool keepModified);

  ConfigInt minArchiveCount{"minArchiveCount", 0};   // kept regardless of age
  ConfigInt archiveDuration{"archiveDuration", 95};  // days; -1 keeps them for ever
};

// The network drive of an online disk ("networkDrive"): one value per platform, the
// drive being on for a platform when its value is not empty. Platform 0 (Windows) is
// mapDrive, 1 (macOS) mountVolume, 2 (this system) and above mountPath.
class ConfigNetworkDrive : public ConfigAggregate {
 public:
  explicit ConfigNetworkDrive(const char* name);
  ConfigNetworkDrive(const ConfigNetworkDrive& other, bool keepModified);

  ConfigString& ForPlatform(int platform);
  const ConfigString& ForPlatform(int platform) const;
  CStr GetPlatformValue(int platform) const { return ForPlatform(platform).value; }
  bool IsEnabled(int platform) const { return !ForPlatform(platform).value.IsEmpty(); }
  void Enable(int platform, const char* value) { ForPlatform(platform).Set(value); }
  void Disable(int platform) { ForPlatform(platform).Set(""); }

  ConfigString mapDrive{"mapDrive", ""};
  ConfigString mountVolume{"mountVolume", ""};
  ConfigString mountPath{"mountPath", ""};
};

// When a backup job runs ("schedule"). A new schedule runs daily at a time drawn at
// construction: in the zones UTC-8 to UTC-5 at hour (17 - offset) mod 24 or the hour
// after (1 or 2 at UTC-8, 22 or 23 at UTC-5), elsewhere at hour 0 or 1; at a minute that
// is a multiple of 5. Drawn values other than 0 are marked modified.
class ConfigBackupSchedule : public ConfigAggregate {
 public:
  explicit ConfigBackupSchedule(const char* name);
  ConfigBackupSchedule(const ConfigBackupSchedule& other, bool keepModified);

  ConfigEnum<BackupInterval> interval{"interval", biDaily};
  ConfigInt dayOfWeek{"dayOfWeek", 0};  // 0 Sunday to 6 Saturday
  ConfigInt hourOfDay{"hourOfDay", 0};  // 0 to 23
  ConfigInt minOfHour{"minOfHour", 0};  // 0 to 59
};

// One network share of a backup job (items of networkShares), "NetworkShareConfig".
class NetworkShareConfig : public ConfigAggregate, public KestrelListNode<1> {
 public:
  NetworkShareConfig();
  NetworkShareConfig(const NetworkShareConfig& other, bool keepModified);

  ConfigString uncPath{"uncPath", ""};
  ConfigString username{"username", ""};
  ConfigEncryptedString password{"password", ""};
};
