// The import of an older installation's settings: a text file of "Key=value" lines and
// a backup-configuration XML file (root "BackupConfiguration") become, in a new root, one
// online disk, the stored Amazon S3 account, the proxy and login settings and at most one
// backup job. Reached only from loading the user's settings when the user has no
// settings file. Formats: docs/legacy-settings.md. Any thread, one root at a time.
#pragma once

#include <cstdint>

#include "config/GlobalConfig.h"
#include "foundation/base/CStr.h"

// The name the user's settings loader asks the import to look for, for both files: the
// import runs only when a file of that name lies in the application folder or in the
// user's preferences folder.
constexpr char kLegacySettingsFileName[] = "doesnotexist.doesnotexist";

// The older settings, one field per key, with their defaults.
struct LegacySettings {
  LegacySettings();

  CStr loginUsername;
  CStr loginPassword;
  CStr loginTicket;
  CStr accessKeyID;
  CStr secretKey;
  CStr bucket{"default"};  // after reading: the bucket name (see ReadLegacySettingsText)
  CStr proxyServer;
  CStr cacheDirectory;  // the machine's caches folder and "cache/"; ends in '/'
  CStr encryptionKey;
  CStr decryptionKeys;  // comma-separated
  CStr mapDrive{"KestrelDisk"};
  uint16_t listenPort = 2667;
  int cacheCheckInterval = 120;
  int maxCacheSize = 1000;
  bool asyncOperations = true;
  bool uploadDsstore = false;
  bool encrypt = false;
  bool useSSL = true;
  bool fastCopy = true;
  bool webAccess = false;
  int retryCount = 6;
  bool updateCheck = true;
  bool enableSync = true;
  int logDuration = 30;
  int archiveFlag = 5;
  int archiveDuration = 60;
  int maxArchiveSize = 5000;
  int passwordPrompt = 0;
  bool uploadResume = false;
  bool deltaUpdates = false;
  bool plusFallback = true;
  bool largeWindows = false;
};

// Fills the record from the text of a legacy settings file. A text beginning "PROTECT-"
// is decrypted first (the settings-protection key, with the record's loginPassword
// appended for "PROTECT-STARTUP:"); one that does not decrypt throws
// "xSettingsPasswordInvalid". A key counts only at the start of a line; its value runs
// to the line's end. A value "PROTECTED:..." is the keychain's secret for the key's name
// (empty when it cannot be read). Keys not found keep their fields.
void ReadLegacySettingsText(LegacySettings& record, CStr text);

// The same for a file, its name resolved for the user's location. A file that cannot be
// opened leaves the record as it is (logged from level 3).
void ReadLegacySettingsFile(LegacySettings& record, const char* name);

// Takes the legacy settings file (and the backup-configuration file, when it parses) over
// into root; false, with root untouched, when there is no legacy settings file. When the
// legacy file lay in the application folder, an empty file of newSettingsName is made
// there, so the portable location is found from then on.
bool ImportLegacySettings(const char* legacySettingsName, const char* backupConfigName, const char* newSettingsName,
                          GlobalConfig& root, const char* password);
