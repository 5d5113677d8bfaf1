/*
 * Reads, writes and backs up settings documents, and converts them to and from the text used in
 * files and on the service link. Loading resolves the path, reads the bytes, takes off an outer
 * protection if there is one, parses the XML, and reads the configuration's encryption key before
 * the values stored under it; saving goes the other way. A user load that finds no settings falls
 * back to the legacy import. False or null means that no settings were found, while a wrong
 * password, unreadable data or malformed text throws. The last path and the import hook are shared
 * by all threads under one mutex.
 */
#include "config/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "config/LegacySettingsImport.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/crypto/KestrelStringEncryption.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelKeychain.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/xml/KXMLDocument.h"

// Used only to read texts in the old "PROTECT-" form, which nothing here writes. A changed value
// makes texts encrypted under the former one unreadable.
KestrelSetting settingsProtectionKeySetting("settingsProtectionKey", "b5a2c8d4e6f1039a7c2e5b8d1f4a6c93");

namespace {

constexpr char kOuterElement[] = "configuration";
constexpr char kProtectedConfig[] = "protectedConfig";
// Also the start of the startup prefix, so one test against it recognises both forms.
constexpr char kProtectPrefix[] = "PROTECT-";
constexpr char kProtectStartupPrefix[] = "PROTECT-STARTUP:";
// Settings files hold secrets: owner only.
constexpr int kSettingsFileMode = 0600;

// Adapts the import to the hook's signature and passes the same name for both legacy files.
bool ImportFromLegacyFiles(GlobalConfig& root, const char* password, const char* newSettingsName) {
  return ImportLegacySettings(kLegacySettingsFileName, kLegacySettingsFileName, newSettingsName, root, password);
}

// Held only while a value is copied in or out, never during file access or an import.
std::mutex g_stateLock;
CStr g_lastPath;                                              // guarded by g_stateLock
LegacySettingsImport g_legacyImport = ImportFromLegacyFiles;  // guarded by g_stateLock

void SetLastConfigFileName(const CStr& path) {
  std::lock_guard<std::mutex> lock(g_stateLock);
  g_lastPath = path;
}

CStr ResolvePath(const char* name, int location, bool* foundInAppFolder) {
  if (foundInAppFolder) *foundInAppFolder = false;
  const char* n = name ? name : "";
  // An absolute path is taken as it stands: the location is ignored and the file does not count as
  // found in the application folder.
  if (n[0] == '/') return CStr(n);
  const CStr beside = GetApplicationFolder() + n;
  // A file beside the application wins over either preferences folder, which is what makes an
  // installation portable.
  if (FileExists(beside.c_str())) {
    if (foundInAppFolder) *foundInAppFolder = true;
    return beside;
  }
  if (location == kSettingsLocationUser) {
    const CStr folder = GetUserPreferencesFolder();
    // Without a preferences folder the path beside the application is returned although no file is
    // there; foundInAppFolder stays false.
    return folder.IsEmpty() ? beside : folder + n;
  }
  return GetPreferencesFolder() + n;
}

// Parses a settings text without logging it (it holds the encryption key in plain) and
// without a document type declaration (a settings text never has one). Settings are the
// system's own document: its text form carries control characters (docs/xml-text.md).
bool ParseQuietly(KXMLDocument& doc, const CStr& text) {
  doc.SetRefuseDoctype(true);
  doc.SetTextForm(XMLTextForm::kSystem);
  doc.BeginParse(true);
  const int chunk = doc.ParseChunk(text.c_str(), text.Length());
  // Called even when the chunk failed, so the parse is closed either way; both calls must return
  // 1.
  const int end = doc.EndParse();
  return chunk == 1 && end == 1;
}

bool ElementNameIs(const KXMLElement* e, const char* name) { return e && e->name == name; }

// Turns missing text into "", so callers can test the first character directly. The element itself
// must not be null.
const char* TextOf(const KXMLElement* e) { return e->text.text ? e->text.text : ""; }

// The "protectedConfig" document. False when the text is not one (it is then read as
// plain text, so a cut document fails as text that does not parse).
bool RemoveProtectedConfig(CStr& text, const char* password) {
  KXMLDocument doc;
  if (!ParseQuietly(doc, text)) return false;
  const KXMLElement* root = doc.Root();
  if (!ElementNameIs(root, kProtectedConfig)) return false;
  const KXMLElement* userKey = root->FindChild("userKey");
  const KXMLElement* machineKey = root->FindChild("machineKey");
  const KXMLElement* configData = root->FindChild("configData");
  // All three elements are required, though either key may be empty; ProtectText writes them
  // accordingly.
  if (!userKey || !machineKey || !configData) return false;

  CStr settingsKey;
  // userKey and machineKey each hold the same settings key, encrypted under the password and under
  // the machine ID. Either one is enough: the machine key is tried when there is no password, no
  // userKey, or the password does not fit.
  bool haveKey = password && *TextOf(userKey) && DecryptString(TextOf(userKey), password, settingsKey);
  if (!haveKey && *TextOf(machineKey)) haveKey = DecryptString(TextOf(machineKey), GetMachineID().c_str(), settingsKey);
  if (!haveKey) KD_THROW(xSettingsPasswordInvalid, "Bad user or machine key");
  CStr plain;
  if (!DecryptString(TextOf(configData), settingsKey.c_str(), plain))
    KD_THROW(xSettingsPasswordInvalid, "Bad settings decryption key");
  // Replaced only after every decryption has succeeded, so the caller's text is unchanged when
  // this throws.
  text = plain;
  return true;
}

CStr ProtectText(const CStr& plain, int flags, const CStr& password) {
  // 32 hex digits and the terminating null. The key is new for each call and leaves this function
  // only in encrypted form.
  char settingsKey[33];
  RandomHexString(settingsKey, 32);
  KXMLDocument doc;
  doc.SetTextForm(XMLTextForm::kSystem);
  KXMLElement* root = doc.AddElement(nullptr, kProtectedConfig);
  // A protection that is switched off still gets its element, empty, because RemoveProtectedConfig
  // rejects a document that lacks one.
  root->AddChild("userKey", (flags & kSecurityProtectWithPassword)
                                ? EncryptString(CStr(settingsKey), password.c_str()).c_str()
                                : "");
  root->AddChild("machineKey", (flags & kSecurityProtectWithMachineID)
                                   ? EncryptString(CStr(settingsKey), GetMachineID().c_str()).c_str()
                                   : "");
  root->AddChild("configData", EncryptString(plain, settingsKey).c_str());
  return doc.ToString();
}

// The whole file; false when nothing is at the path. Something that cannot be read
// throws "xSettingsDataPermissions" with the path.
bool ReadSettingsText(const CStr& path, CStr& text) {
  std::string bytes;
  if (ReadWholeFileBytes(path.c_str(), bytes) != 0) {
    // Separates an unreadable file from a missing one. If both returned false, a user load would
    // go on to the legacy import although settings exist.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) KD_THROW(xSettingsDataPermissions, "%s", path);
    return false;
  }
  text = CStr(std::string_view(bytes));
  return true;
}

void CreateParentFolder(const CStr& path) {
  const unsigned slash = path.ReverseFind('/');
  // A name without a slash, or directly under "/", has no folder to create. Otherwise "/a/b/x"
  // gives "/a/b/".
  if (slash == CStr::npos || slash == 0) return;
  const CStr folder = path.Left(slash + 1);
  // The result is not checked here; if the folder is still missing, the write that follows fails
  // and reports it.
  if (!DirectoryExists(folder.c_str())) CreateFolderTree(folder.c_str());
}

std::unique_ptr<GlobalConfig> LoadRoot(const char* password, bool force, const char* name, int location) {
  auto root = std::make_unique<GlobalConfig>();
  try {
    // Only a false result leads on to the import. A wrong password or a damaged file throws past
    // it, so existing settings are not passed over in favour of legacy ones.
    if (LoadConfigFile(name, *root, password, force, location)) return root;
    if (location == kSettingsLocationUser) {
      LegacySettingsImport import;
      {
        // The hook is copied under the lock and called without it: it reads files, and a hook
        // calling GetLastConfigFileName would deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_stateLock);
        import = g_legacyImport;
      }
      if (import && import(*root, password, name)) return root;
    }
  } catch (KDException& e) {
    KD_RETHROW(e);  // the half-read root goes with the unique_ptr
  }
  // Neither settings nor a legacy import; the root with its defaults is discarded.
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The settings text

bool BaseConfigFile::ParseSettings(CStr& text, BaseConfigFile& root, const char* password,
                                   bool forceLoadOnProtectedKeyFailure, bool renumber) {
  // Tries the old protection first, then the "protectedConfig" form; text that has neither passes
  // through as it is. The text is replaced in place, and ParseConfigFromLink relies on finding the
  // plain form there afterwards.
  if (!RemoveOldProtection(text, password)) RemoveProtectedConfig(text, password);

  KXMLDocument doc;
  if (!ParseQuietly(doc, text))
    KD_THROW(xCorruptedSettingsData, "Error parsing settings file: %s", doc.GetErrorString());
  const KXMLElement* outer = doc.Root();
  if (!outer) return false;
  ConfigProtectedString& key = root.configEncryptionKey;
  try {
    // The key must be read before anything else, since the root's values are decrypted with it.
    key.FromXML(outer, nullptr, false);
  } catch (KDException& e) {
    // Without the force flag an unreadable key ends the load; with it the rest is still read and
    // only the encrypted values stay closed.
    if (!forceLoadOnProtectedKeyFailure) KD_RETHROW(e);
    KD_REPORT(2, kReportWarning, e, "Unable to read the settings encryption key; encrypted settings stay unread");
  }
  // A key that could not be read keeps its stored reference (key.unreadText), and the
  // values stay as stored under it: no other key may take its place in the file.
  root.FromXML(outer, key.unreadText.IsEmpty() ? key.value.c_str() : kUnreadableConfigKey, renumber);
  return true;
}

CStr BaseConfigFile::SerializeSettings(const BaseConfigFile& root, int allowUserInteraction, bool storeKeyInKeychain,
                                       bool protect) {
  KXMLDocument doc;
  doc.SetTextForm(XMLTextForm::kSystem);
  KXMLElement* outer = doc.AddElement(nullptr, kOuterElement);
  const ConfigProtectedString& key = root.configEncryptionKey;
  // Written even when empty: the values are encrypted with it, and a reader without the
  // element would take a new random key and read none of them.
  key.WriteProtected(outer, !storeKeyInKeychain || key.value.IsEmpty(), allowUserInteraction);
  root.ToXML(outer, key.unreadText.IsEmpty() ? key.value.c_str() : kUnreadableConfigKey);
  const CStr plain = doc.ToString();

  const int flags = root.GetProtectionFlags();
  // With neither flag set both key elements would be empty and the random settings key lost, so
  // the text stays plain instead.
  if (!protect || (flags & (kSecurityProtectWithPassword | kSecurityProtectWithMachineID)) == 0) return plain;
  return ProtectText(plain, flags, root.GetProtectionPassword());
}

// ---------------------------------------------------------------------------------
// Paths

CStr GetSettingsFilePath(const char* name, bool* foundInAppFolder) {
  return ResolvePath(name, kSettingsLocationUser, foundInAppFolder);
}

CStr GetMachineSettingsFilePath(const char* name, bool* foundInAppFolder) {
  return ResolvePath(name, kSettingsLocationMachine, foundInAppFolder);
}

CStr GetSettingsFilePathFor(const char* name, int location) {
  // ResolvePath treats everything that is not the user location as the machine's, so a wrong value
  // has to be caught here.
  if (location != kSettingsLocationUser && location != kSettingsLocationMachine)
    KD_THROW(xInvalidDirectory, "Invalid location");
  return ResolvePath(name, location, nullptr);
}

bool SettingsFileExists(const char* name, int location) {
  const CStr path = GetSettingsFilePathFor(name, location);
  struct stat st;
  // Tells only that something is at the path; it may still be unreadable or not be a settings
  // file.
  return ::stat(path.c_str(), &st) == 0;
}

CStr GetLastConfigFileName() {
  std::lock_guard<std::mutex> lock(g_stateLock);
  return g_lastPath;
}

void SetLegacySettingsImport(LegacySettingsImport import) {
  std::lock_guard<std::mutex> lock(g_stateLock);
  // Null brings back the built-in import; it does not switch importing off.
  g_legacyImport = import ? import : ImportFromLegacyFiles;
}

bool RemoveOldProtection(CStr& text, const char* password) {
  if (!text.StartsWith(kProtectPrefix)) return false;
  CStr key = settingsProtectionKeySetting.Get();
  // Only the startup form mixes in the password, appended to the fixed key. A null password leaves
  // the fixed key alone.
  if (text.StartsWith(kProtectStartupPrefix) && password) key.Append(password);
  // The cipher text starts after the first colon: in "PROTECT-STARTUP:abcd" the colon is at 15 and
  // "abcd" is decrypted. Without a colon the whole text is passed on.
  const unsigned colon = text.Find(':');
  const char* cipher = colon == CStr::npos ? text.c_str() : text.c_str() + colon + 1;
  CStr plain;
  if (!DecryptString(cipher, key.c_str(), plain)) KD_THROW(xSettingsPasswordInvalid);
  text = plain;
  return true;
}

// ---------------------------------------------------------------------------------
// Load, save, backup

bool LoadConfigFile(const char* name, BaseConfigFile& root, const char* password, bool forceLoadOnProtectedKeyFailure,
                    int location) {
  const CStr path = GetSettingsFilePathFor(name, location);
  // Recorded before the read, so GetLastConfigFileName also names a file that is missing or fails
  // to load.
  SetLastConfigFileName(path);
  CStr text;
  if (!ReadSettingsText(path, text)) return false;
  try {
    if (BaseConfigFile::ParseSettings(text, root, password, forceLoadOnProtectedKeyFailure, true)) return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Reached when the text parsed but had no root element; like a missing file, it is reported as
  // false.
  KD_LOG(3, "Invalid configuration file format: %s", path);
  return false;
}

void SaveSettingsFile(const char* name, const BaseConfigFile& root, int allowUserInteraction) {
  const CStr path = GetMachineSettingsFilePath(name);
  SetLastConfigFileName(path);
  // The whole text is built before the disk is touched, so an error while serializing leaves the
  // existing file as it was.
  const CStr text = BaseConfigFile::SerializeSettings(root, allowUserInteraction, false, true);
  CreateParentFolder(path);
  if (!ReplaceFileContents(path.c_str(), text.View(), kSettingsFileMode)) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    KD_THROW(xFileOpenFailed, "Unable to open settings file: %s (%s - %d)", path, std::strerror(error), error);
  }
}

void BackupSettingsFile(const char* name) {
  const CStr source = GetMachineSettingsFilePath(name);
  struct stat st;
  // Nothing to back up is not an error.
  if (::stat(source.c_str(), &st) != 0) return;
  CStr backup;
  for (int n = 0;; n++) {
    // Takes the first free number: for the name "settings" with backups 0 and 1 present, the next
    // is "settings-backup-2". lstat also sees a symbolic link whose target is gone, so that name
    // counts as taken.
    backup = GetMachineSettingsFilePath(CStr::Format("%s-backup-%d", name ? name : "", n).c_str());
    if (::lstat(backup.c_str(), &st) != 0) break;  // nothing there (or nothing to see: the copy then fails)
  }
  // The bytes are copied as they are, without parsing, so a protected or damaged file is backed up
  // unchanged.
  std::string bytes;
  if (ReadWholeFileBytes(source.c_str(), bytes) != 0 || !ReplaceFileContents(backup.c_str(), bytes, kSettingsFileMode))
    KD_THROW(xConfigBackupFailed, "Unable to backup configuration file");
}

std::unique_ptr<GlobalConfig> LoadGlobalConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                               const char* name) {
  // The machine location never runs the legacy import, so a missing file gives null here.
  return LoadRoot(password, forceLoadOnProtectedKeyFailure, name, kSettingsLocationMachine);
}

std::unique_ptr<GlobalConfig> LoadUserGlobalConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                                   const char* name) {
  return LoadRoot(password, forceLoadOnProtectedKeyFailure, name, kSettingsLocationUser);
}

// ---------------------------------------------------------------------------------
// The service link

CStr SerializeConfigForLink(const BaseConfigFile& root) {
  // No outer protection is added, whatever the root's flags say, and user interaction is not
  // allowed.
  return BaseConfigFile::SerializeSettings(root, saDisallow, false, false);
}

std::unique_ptr<GlobalConfig> ParseConfigFromLink(const CStr& text, bool forceLoadOnProtectedKeyFailure) {
  auto root = std::make_unique<GlobalConfig>();
  // ParseSettings replaces its text with the plain form, while the caller's text is const.
  CStr copy = text;
  if (!BaseConfigFile::ParseSettings(copy, *root, "", forceLoadOnProtectedKeyFailure, false))
    KD_THROW(xXMLParseFailed, "Error parsing configuration");
  // A text without the configuration's element would give a configuration of defaults
  // only; copy is the plain text now.
  KXMLDocument doc;
  // ParseSettings does not report whether the configuration's own element was there, so the plain
  // text is parsed once more to look for it.
  if (!ParseQuietly(doc, copy) || !doc.Root() || !doc.Root()->FindChild(root->name))
    KD_THROW(xXMLParseFailed, "Error parsing configuration");
  return root;
}
