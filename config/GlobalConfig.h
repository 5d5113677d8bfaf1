// GlobalConfig: the root of the service's configuration, element "GlobalConfig": global
// settings, proxy and rate limits, stored storage accounts and the online disks with
// their backup jobs and sync folders. The settings file around it is its own unit.
// One thread at a time, as every item (ConfigItem.h).
#pragma once

#include "config/BucketConfig.h"
#include "config/ConfigAggregate.h"
#include "config/ConfigList.h"
#include "config/ConfigSections.h"

// Bit values of securityFlags.
constexpr int kSecurityProtectWithPassword = 2;   // the settings file, with loginAccount's password
constexpr int kSecurityProtectWithMachineID = 4;  // the settings file, with the machine id
constexpr int kSecurityConfigurePassword = 8;     // the monitor asks the password to configure
constexpr int kSecurityMonitorPassword = 0x10;    // a monitor's "Hello" must give the password
// Set by ApplyDisabledFeatures when a disk may not be a network drive: the local volume
// server is started only when asked for explicitly.
constexpr int kSecurityNoNetworkDrives = 1;

class GlobalConfig : public BaseConfigFile {
 public:
  // Every default: a new configGUID and configEncryptionKey (32 random hex digits each),
  // the machine's caches folder and name.
  GlobalConfig();
  // A deep copy whose disks point at the copy (the account fix-up runs without
  // renumbering).
  GlobalConfig(const GlobalConfig& other, bool keepModified);

  int GetProtectionFlags() const override { return securityFlags.value; }
  CStr GetProtectionPassword() const override { return loginAccount.password.value; }

  // Takes the disk (ownership passes to the root): its root becomes this one, it takes
  // the next disk number, and buckets is marked modified. A disk with the name and access
  // key of one already present is added all the same (logged at level 4 and above).
  void AddBucket(BucketConfig* bucket);
  // The secretKey of the first stored account whose accessKey equals the text byte for
  // byte; "" when there is none.
  CStr FindAccountSecretKey(const char* accessKey) const;
  // The first stored account with that accessKey, or null.
  ConfigAmazonAccount* FindAccount(const char* accessKey) const;
  // The first disk whose network-drive value for this platform is the path or a folder
  // above it (the value followed by '/' or the path's end); on macOS a leading
  // "/Volumes/" of the path is dropped first. True and the disk (when bucket is given).
  bool FindBucketByVolumePath(const char* path, BucketConfig** bucket = nullptr) const;
  // The disk of that bucketID, or null.
  BucketConfig* FindBucket(int bucketID) const;
  // After loading or a login: what the account service disabled on the disks applies.
  // enableSync is off unless every disk allows sync folders; securityFlags' restriction
  // bits are worked out afresh (kSecurityNoNetworkDrives when a disk may not be a network
  // drive); the user's bits (protection of the settings file, the passwords) are kept.
  void ApplyDisabledFeatures();

  ConfigString configGUID;
  ConfigProxyServer proxyServer{"proxyServer"};
  ConfigInt listenPort{"listenPort", 2667};  // the local server that network drives mount
  ConfigString cacheDirectory;               // ends in '/'
  ConfigInt logDuration{"logDuration", 30};  // days the activity logs are kept
  ConfigBool largeWindows{"largeWindows", false};
  ConfigBool useSSL{"useSSL", true};
  ConfigAccount loginAccount{"loginAccount"};
  ConfigBool enableUpdateCheck{"enableUpdateCheck", true};
  ConfigBool sendGrowlNotifications{"sendGrowlNotifications", true};
  ConfigBool enableUpdateInstall{"enableUpdateInstall", false};
  ConfigBool enableSync{"enableSync", true};
  ConfigInt passwordPrompt{"passwordPrompt", 0};  // taken over from legacy settings, kept
  ConfigInt securityFlags{"securityFlags", 0};    // kSecurity... bits
  ConfigString computerName;
  ConfigBool useFileSystemDriver{"useFileSystemDriver", true};
  ConfigBool useFileSystemNetworkRedirector;
  ConfigRateLimit uploadLimit{"uploadLimit"};
  ConfigRateLimit downloadLimit{"downloadLimit"};
  ConfigList<ConfigAmazonAccount> amazonAccounts{"amazonAccounts"};
  ConfigList<BucketConfig> buckets{"buckets"};
  ConfigString loginTicket{"loginTicket", ""};  // the account service's ticket of the login
  ConfigBool enableDebugMode{"enableDebugMode", false};
  ConfigBool useServiceNet{"useServiceNet", false};
  ::PublishConfig publishConfig;  // element "PublishConfig"
  ConfigBool subAccountFlag{"subAccountFlag", false};
  ConfigInt featureBits{"featureBits", 0};  // what the account allows (kAccountFeature... bits)
  // Seconds between rescans of a sync folder that the kernel's limit of folder watches left
  // partly unwatched.
  ConfigInt syncRescanInterval{"syncRescanInterval", 300};
  // The local WebDAV volume (127.0.0.1 at listenPort) that serves the running disks; off
  // unless asked for. Its request log keeps this many entries.
  ConfigBool enableWebVolume{"enableWebVolume", false};
  ConfigInt webVolumeLogCapacity{"webVolumeLogCapacity", 200};

 protected:
  // The account fix-up with renumber; an empty computerName becomes the machine's name
  // (the value only).
  void AfterRead(bool renumber) override;
  void AfterCopy(const ConfigAggregate& other, bool keepModified) override;

 private:
  // For every disk: its root becomes this one; with renumber it takes the next disk
  // number; a secretKey moves into a stored account "My Amazon S3 Account" (unless one
  // with that accessKey already has a key) and is cleared on the disk.
  void FixUpAccounts(bool renumber);
};
