/*
 * Carries an older "Key=value" text and a backup-configuration XML file over into a GlobalConfig.
 * The readers first fill plain records, whose defaults stand in for absent keys, and
 * ImportLegacySettings then copies those records into the root, so text that cannot be decrypted
 * throws before the root is changed. Only the text file decides whether an import takes place; the
 * XML file adds at most one backup job. Order matters in two places: the access key is read before
 * the bucket name that may be built from it, and the disk is filled in completely before it is
 * copied for a job with another target.
 */
#include "config/LegacySettingsImport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "config/BucketNames.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelKeychain.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

constexpr const char* kMarker = "---";  // a Bucket value that is already the bucket name
// Sizes the array in ImportLegacySettings and bounds the split of the comma-separated key list
// that goes into it.
constexpr int kMaxDecryptionKeys = 20;

// strtol stops at the first character that is not a digit: "12abc" gives 12, while "" and "abc"
// give 0. A key present with an empty value therefore sets its number to 0 instead of keeping the
// default.
long ReadNumber(const CStr& text) { return std::strtol(text.c_str(), nullptr, 10); }
// True for the number 1 alone; "2", "true" and an empty text all read as false.
bool ReadFlag(const CStr& text) { return ReadNumber(text) == 1; }

// The value of "key=" at the start of a line (the text's start, or after CR or LF), up
// to the line's end; false when no line begins with the key.
bool FindKey(std::string_view text, std::string_view key, CStr& value) {
  // The first matching line wins, so a later duplicate of a key has no effect. The bound ends the
  // search once less text is left than the key is long.
  for (size_t at = 0; at + key.size() <= text.size();) {
    if (text.compare(at, key.size(), key) == 0) {
      const size_t from = at + key.size();
      // The value may be empty: "Bucket=" followed by a line break returns true with "", which is
      // not the same as a missing key.
      const size_t end = text.find_first_of("\r\n", from);
      value = CStr(text.substr(from, (end == std::string_view::npos ? text.size() : end) - from));
      return true;
    }
    const size_t next = text.find_first_of("\r\n", at);
    if (next == std::string_view::npos) break;
    // Moves one character past the CR or LF. In "A=1\r\nB=2" the search for "B=" goes from 0 to 4
    // (the LF), where nothing matches, then to 5, where it finds the value "2".
    at = next + 1;
  }
  return false;
}

// Reads one key into a text field; a "PROTECTED:" value is the keychain's secret.
void ReadText(std::string_view text, const char* key, CStr& field) {
  CStr value;
  // A missing key leaves the field alone, which is how the defaults of LegacySettings survive.
  if (!FindKey(text, key, value)) return;
  if (value.StartsWith(kProtectedPrefix)) {
    // The keychain account is the key's own name, so "SecretKey=" looks up "SecretKey". Whatever
    // follows the prefix in the value is not used.
    const CStr account(std::string_view(key, std::strlen(key) - 1));  // without '='
    try {
      value = KeychainGetPassword(account.c_str());
    } catch (const KDException&) {
      // A secret that cannot be fetched must not end the import; the field becomes empty, and its
      // default is not kept.
      value.Clear();
    }
  }
  field = value;
}

// The cast follows the field's type, so one template serves the 16-bit port and the int settings.
template <class Number>
void ReadNumberKey(std::string_view text, const char* key, Number& field) {
  CStr value;
  if (FindKey(text, key, value)) field = static_cast<Number>(ReadNumber(value));
}

void ReadFlagKey(std::string_view text, const char* key, bool& field) {
  CStr value;
  if (FindKey(text, key, value)) field = ReadFlag(value);
}

// The text of a child element found without regard to case; "" when missing.
CStr ChildText(const KXMLElement* parent, const char* name) {
  const KXMLElement* child = parent->FindChild(name);
  return child ? CStr(std::string_view(child->text.text, size_t(child->text.length))) : CStr();
}

// The texts of the children of a child element.
void ChildTexts(const KXMLElement* parent, const char* name, bool onlyWithText, KestrelStringArray& out) {
  const KXMLElement* list = parent->FindChild(name);
  if (!list || (onlyWithText && list->text.IsEmpty())) return;
  for (const KXMLElement* c = list->children.First(); c; c = KXMLElement::Children::Next(c))
    out.Add(CStr(std::string_view(c->text.text, size_t(c->text.length))));
}

// The caller takes ownership of the returned folder; until release() the unique_ptr frees it if a
// read throws.
BackupDirectoryConfig* ReadBackupFolder(const KXMLElement* element) {
  auto folder = std::make_unique<BackupDirectoryConfig>();
  CStr directory = ChildText(element, "directoryName");
  // Only a drive letter is changed: "c:\data" becomes "C:\data", while "/data" stays as it is.
  // toupper needs the unsigned char cast because a negative char is not a valid argument.
  if (directory.Length() > 1 && directory[1] == ':') {
    CStr upper;
    upper.Append(static_cast<char>(std::toupper(static_cast<unsigned char>(directory[0]))));
    upper.Append(directory.Mid(1));
    directory = upper;
  }
  folder->directoryName.value = directory;
  folder->basePath.value = ChildText(element, "basePath");
  folder->includeSubdirs.value = ReadFlag(ChildText(element, "includeSubdirs"));
  // The element's presence is tested first because a missing one would read as "" and so as number
  // 0; absence has to mean itAllFiles explicitly.
  folder->includeType.value =
      element->FindChild("includeTypeSetting")
          ? static_cast<IncludeTypeSetting>(ReadNumber(ChildText(element, "includeTypeSetting")))
          : itAllFiles;
  ChildTexts(element, "fileList", false, folder->fileList.value);
  ChildTexts(element, "excludeFiles", true, folder->excludeFilesWildcard.value);
  ChildTexts(element, "excludeDirs", true, folder->excludeDirectoriesWildcard.value);
  return folder.release();
}

// What the backup-configuration file holds besides the job itself.
struct LegacyJob {
  std::unique_ptr<BackupJobConfig> job;
  // Kept as written in the file, with the marker if it has one; ImportLegacySettings turns it into
  // a bucket name.
  CStr defaultBucket;
  // 0 means no limit, and the root's upload limit is then left as it is.
  int speedLimit = 0;
};

// The job of the backup-configuration file; no job when the file is missing, does not
// parse, has another root or names no backup folder.
LegacyJob ReadBackupConfiguration(const CStr& path) {
  LegacyJob result;
  KXMLDocument doc;
  doc.SetRefuseDoctype(true);
  if (!doc.LoadFile(path.c_str())) return result;
  const KXMLElement* root = doc.Root();
  if (!root || !(root->name == "BackupConfiguration")) return result;

  auto job = std::make_unique<BackupJobConfig>();
  // No job name is read from the file, so an imported job gets this fixed one.
  job->jobName.value = "My Backup";
  // The elements may come in any order. A repeated simple element overwrites the earlier value,
  // while repeated "BackupJob" elements add up.
  for (const KXMLElement* c = root->children.First(); c; c = KXMLElement::Children::Next(c)) {
    const CStr text(std::string_view(c->text.text, size_t(c->text.length)));
    if (c->name == "BackupJob") {
      // Despite its name the element describes one folder: two of them give one job with two
      // folders.
      job->AddBackupDirectory(ReadBackupFolder(c));
    } else if (c->name == "defaultBucket") {
      result.defaultBucket = text;
    } else if (c->name == "backupInterval") {
      job->schedule.interval.value = static_cast<BackupInterval>(ReadNumber(text));
    } else if (c->name == "dayOfWeek") {
      job->schedule.dayOfWeek.value = static_cast<int>(ReadNumber(text));
    } else if (c->name == "hourOfDay") {
      job->schedule.hourOfDay.value = static_cast<int>(ReadNumber(text));
    } else if (c->name == "minOfHour") {
      job->schedule.minOfHour.value = static_cast<int>(ReadNumber(text));
    } else if (c->name == "speedLimit") {
      result.speedLimit = static_cast<int>(ReadNumber(text));
    } else if (c->name == "useSnapshots") {
      job->useSnapshots.value = ReadFlag(text);
    } else if (c->name == "autoCleanup") {
      job->autoCleanup.value = ReadFlag(text);
    } else if (c->name == "ignoreTZChanges") {
      job->ignoreTZChanges.value = ReadFlag(text);
    } else if (c->name == "maxBackupMin") {
      job->maxBackupMin.value = static_cast<int>(ReadNumber(text));
    }
  }
  // Without a folder the job is dropped. The speed limit and default bucket are still returned,
  // but the import looks at them only when there is a job.
  if (job->backupDirectories.Count() > 0) result.job = std::move(job);
  return result;
}

// "[user:password@]host[:port]" into the proxy settings.
void TakeProxy(const CStr& text, ConfigProxyServer& proxy) {
  proxy.enabled.value = !text.IsEmpty();
  if (text.IsEmpty()) return;
  // The last '@' separates the host, so a password may contain one: "joe:p@ss@proxy:8080" gives
  // the server "proxy:8080" and the credentials "joe:p@ss". The port stays part of the server
  // text.
  const unsigned at = text.ReverseFind('@');
  if (at == CStr::npos) {
    proxy.proxyServer.value = text;
    return;
  }
  proxy.proxyServer.value = text.Mid(at + 1);
  CStr parts[2];
  text.Left(at).Split(":", parts, 2, true);
  proxy.userName.value = parts[0];
  proxy.password.value = parts[1];
}

// An empty file, made only when nothing is there.
void TouchFile(const CStr& path) {
  // O_EXCL makes the open fail when the name exists, so a settings file already there is never
  // emptied. A failure is not reported.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

LegacySettings::LegacySettings() : cacheDirectory(GetLocalCachesFolder() + "cache/") {}

void ReadLegacySettingsText(LegacySettings& r, CStr text) {
  // Has to come first, since the keys can only be found in plain text. At this point loginPassword
  // still holds the caller's password; a "LoginPassword=" line may replace it below.
  RemoveOldProtection(text, r.loginPassword.c_str());
  // A view into text, which must not change from here on.
  const std::string_view t = text.View();
  ReadText(t, "LoginUsername=", r.loginUsername);
  ReadText(t, "LoginPassword=", r.loginPassword);
  ReadText(t, "LoginTicket=", r.loginTicket);
  ReadText(t, "AccessKeyID=", r.accessKeyID);
  ReadText(t, "SecretKey=", r.secretKey);
  ReadText(t, "Bucket=", r.bucket);
  // "---photos" becomes "photos", whereas "photos" goes through MakeBucketName together with the
  // access key, so AccessKeyID must have been read above. The field's default takes the same path
  // when the file has no "Bucket=" line.
  if (r.bucket.StartsWith(kMarker)) {
    r.bucket = r.bucket.Mid(3);
  } else {
    r.bucket = MakeBucketName(r.bucket.c_str(), r.accessKeyID.c_str(), btLegacy, false);
  }
  ReadText(t, "ProxyServer=", r.proxyServer);
  ReadText(t, "CacheDirectory=", r.cacheDirectory);
  // An empty directory stays empty and does not turn into "/".
  if (!r.cacheDirectory.IsEmpty() && !r.cacheDirectory.EndsWith('/')) r.cacheDirectory.Append('/');
  ReadText(t, "EncryptionKey=", r.encryptionKey);
  ReadText(t, "DecryptionKeys=", r.decryptionKeys);
  ReadText(t, "MapDrive=", r.mapDrive);
  ReadNumberKey(t, "ListenPort=", r.listenPort);
  ReadNumberKey(t, "CacheCheckInterval=", r.cacheCheckInterval);
  ReadNumberKey(t, "MaxCacheSize=", r.maxCacheSize);
  ReadFlagKey(t, "AsyncOperations=", r.asyncOperations);
  ReadFlagKey(t, "UploadDsstore=", r.uploadDsstore);
  ReadFlagKey(t, "Encrypt=", r.encrypt);
  // Runs after both keys are read: encryption without a key is switched off.
  if (r.encryptionKey.IsEmpty()) r.encrypt = false;
  ReadFlagKey(t, "UseSSL=", r.useSSL);
  ReadFlagKey(t, "FastCopy=", r.fastCopy);
  ReadFlagKey(t, "WebAccess=", r.webAccess);
  ReadNumberKey(t, "RetryCount=", r.retryCount);
  ReadFlagKey(t, "UpdateCheck=", r.updateCheck);
  ReadFlagKey(t, "EnableSync=", r.enableSync);
  ReadNumberKey(t, "LogDuration=", r.logDuration);
  ReadNumberKey(t, "ArchiveFlag=", r.archiveFlag);
  ReadNumberKey(t, "ArchiveDuration=", r.archiveDuration);
  ReadNumberKey(t, "MaxArchiveSize=", r.maxArchiveSize);
  ReadNumberKey(t, "PasswordPrompt=", r.passwordPrompt);
  ReadFlagKey(t, "UploadResume=", r.uploadResume);
  ReadFlagKey(t, "DeltaUpdates=", r.deltaUpdates);
  ReadFlagKey(t, "PlusFallback=", r.plusFallback);
  ReadFlagKey(t, "LargeWindows=", r.largeWindows);
}

void ReadLegacySettingsFile(LegacySettings& record, const char* name) {
  const CStr path = GetSettingsFilePath(name);
  std::string bytes;
  if (ReadWholeFileBytes(path.c_str(), bytes) != 0) {
    KD_LOG(3, "Unable to open configuration file: %s", path);
    return;
  }
  ReadLegacySettingsText(record, CStr(std::string_view(bytes)));
}

bool ImportLegacySettings(const char* legacySettingsName, const char* backupConfigName, const char* newSettingsName,
                          GlobalConfig& root, const char* password) {
  LegacySettings r;
  // Serves as the startup password for decrypting the text, and stays the login password when the
  // text brings none of its own.
  r.loginPassword = password ? password : "";
  bool inAppFolder = false;
  const CStr settingsPath = GetSettingsFilePath(legacySettingsName, &inAppFolder);
  {
    // ReadLegacySettingsFile only logs a file it cannot open, so the probe is what tells the
    // caller that there is nothing to import, before the root is changed.
    FILE* probe = std::fopen(settingsPath.c_str(), "rb");
    if (!probe) return false;
    std::fclose(probe);
  }
  ReadLegacySettingsFile(r, legacySettingsName);
  LegacyJob legacyJob = ReadBackupConfiguration(GetSettingsFilePath(backupConfigName));

  TakeProxy(r.proxyServer, root.proxyServer);
  root.listenPort.value = r.listenPort;
  root.cacheDirectory.value = r.cacheDirectory;
  root.logDuration.value = r.logDuration;
  root.largeWindows.value = r.largeWindows;
  root.useSSL.value = r.useSSL;
  root.loginAccount.userName.value = r.loginUsername;
  root.loginAccount.password.value = r.loginPassword;
  root.enableUpdateCheck.value = r.updateCheck;
  root.enableSync.value = r.enableSync;
  root.passwordPrompt.value = r.passwordPrompt;

  root.amazonAccounts.Append(
      ConfigAmazonAccount::Create("My Amazon S3 Account", r.accessKeyID.c_str(), r.secretKey.c_str()));
  root.amazonAccounts.modified = true;

  auto* bucket = new BucketConfig();
  // The root gets the disk before it is filled in; the pointer is used from here on to set its
  // values.
  root.AddBucket(bucket);
  bucket->accountType.value = atAmazonPersonal;
  bucket->bucketName.value = r.bucket;
  bucket->accessKey.value = r.accessKeyID;
  bucket->cacheCheckInterval.value = r.cacheCheckInterval;
  bucket->maxCacheSize.value = r.maxCacheSize;
  bucket->retryCount.value = r.retryCount;
  bucket->asyncOperations.value = r.asyncOperations;
  bucket->uploadDsstore.value = r.uploadDsstore;
  // The flag itself is not carried over: with Encrypt off the disk gets an empty key, even when
  // the old settings still held one.
  bucket->encryptionKey.value = r.encrypt ? r.encryptionKey : CStr();
  CStr keys[kMaxDecryptionKeys];
  const int count = r.decryptionKeys.Split(",", keys, kMaxDecryptionKeys, false);
  for (int i = 0; i < count; i++) bucket->decryptionKeys.value.Add(keys[i]);
  bucket->useFastCopy.value = r.fastCopy;
  bucket->uploadResume.value = r.uploadResume;
  bucket->deltaUpdates.value = r.deltaUpdates;
  bucket->plusFallback.value = r.plusFallback;

  // The old flag has four bits. Bits 1 and 2 mean updated files and 4 and 8 deleted ones; 1 and 4
  // map to the new value 1, and 2 and 8 to the new value 2. The default 5 (1 + 4) gives
  // archiveFlag 1 with both updated and deleted on; 2 gives archiveFlag 2 with only updated on.
  const int a = r.archiveFlag;
  bucket->archiveFlag.value = ((a & 5) ? 1 : 0) + ((a & 10) ? 2 : 0);
  bucket->archiveConfig.archiveUpdated.value = (a & 3) != 0;
  bucket->archiveConfig.archiveDeleted.value = (a & 12) != 0;
  bucket->archiveConfig.maxArchiveSize.value = r.maxArchiveSize;
  bucket->archiveCleanupConfig.archiveDuration.value = r.archiveDuration;
  bucket->networkDrive.Enable(GetPlatformType(), r.mapDrive.c_str());

  if (legacyJob.job) {
    if (legacyJob.speedLimit != 0) {
      root.uploadLimit.enableLimit.value = true;
      root.uploadLimit.rateLimit.value = legacyJob.speedLimit;
    }
    // As in the settings file, the marker says the rest is the bucket name itself.
    CStr target = legacyJob.defaultBucket;
    target = target.StartsWith(kMarker) ? target.Mid(3)
                                        : MakeBucketName(target.c_str(), r.accessKeyID.c_str(), btLegacy, false);
    // Both names have been resolved by the same rule, so equal names mean the job can go to the
    // disk already made.
    if (target == bucket->bucketName.value) {
      bucket->AddBackupJob(legacyJob.job.release());
    } else {
      // The job needs a disk with its own bucket name. The copy takes over the finished settings,
      // but its network drive is disabled so that only the first disk uses the drive name.
      auto* copy = new BucketConfig(*bucket, false);
      copy->bucketName.value = target;
      copy->networkDrive.Disable(GetPlatformType());
      copy->AddBackupJob(legacyJob.job.release());
      root.AddBucket(copy);
    }
  }

  // The last step, so an import that throws leaves no such file behind.
  if (inAppFolder) TouchFile(GetApplicationFolder() + newSettingsName);
  return true;
}
