// The enumerations of the settings. Each is held and written as a 32-bit integer; a
// value the enumeration does not name is read, held and written back unchanged.
#pragma once

// How often a backup job runs.
enum BackupInterval : int {
  biManual = 0,          // no schedule
  biFiveMinutes = 1,     // every 300 s
  biFifteenMinutes = 2,  // every 900 s
  biHourly = 3,          // every 3600 s
  biSixHours = 4,        // every 21600 s
  biDaily = 5,           // at hourOfDay:minOfHour (default)
  biWeekly = 6,          // on dayOfWeek at hourOfDay:minOfHour
};

enum BackupJobType : int {
  bjSimple = 0,  // files copied to the online disk one by one
  bjBlock = 1,   // block backup into the online disk's backup vault
};

// Who provides an online disk's storage.
enum BucketAccountType : int {
  atAmazonPersonal = 0,  // the user's own S3 account, its keys in amazonAccounts
  atAmazonHosted = 1,    // S3 through the maker's account service ("Amazon S3")
  atCloudFiles = 2,      // Cloud Files through the account service ("Rackspace Cloud Files")
  atUndetermined = 3,    // not decided yet; resolved when the disk is read
};

// Direction of a sync folder.
enum DirectionSetting : int {
  dsTwoWay = 0,
  dsUploadOnly = 1,    // the local folder is the master
  dsDownloadOnly = 2,  // the remote folder is the master
};

// Which files of a backup folder are taken.
enum IncludeTypeSetting : int {
  itListedTypes = 0,        // only files whose extension is in the backup search's set
  itAllButListedTypes = 1,  // all files but those
  itAllFiles = 2,           // default
  listOfFiles = 3,          // only the entries of fileList
  itNoFiles = 4,
};

// Proxy types; their names are the schemes of a proxy text.
enum ProxyType : int {
  kProxyHTTP = 0,            // "http"
  kProxyHTTP10 = 1,          // "http10"
  kProxySOCKS4 = 2,          // "socks4"
  kProxySOCKS5 = 3,          // "socks5"
  kProxySOCKS4A = 4,         // "socks4a"
  kProxySOCKS5Hostname = 5,  // "socks5hn"
};

// The scheme of a proxy type; "" for a value the enumeration does not name.
const char* ProxyTypeName(int type);
// The proxy type of a scheme (exact comparison); kProxyHTTP for null or an unknown one.
int ProxyTypeFromName(const char* name);
