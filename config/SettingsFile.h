// The settings file: where it lives, loading and saving it, its numbered backup copies
// and the whole-text form in which a configuration crosses the service link. The text
// itself is BaseConfigFile::ParseSettings / SerializeSettings (ConfigAggregate.h); the
// layout is in docs/settings-file.md.
//
// Loads and saves of one file are serialised by their caller (the service's disk manager
// under its lock); the last settings path is guarded here, so any thread may read it.
#pragma once

#include <memory>

#include "config/GlobalConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

// The service's settings file.
constexpr char kServiceSettingsFileName[] = "kestreldiskserver-settings.xml";

// Settings locations.
constexpr int kSettingsLocationUser = 1;
constexpr int kSettingsLocationMachine = 2;

// The key of the older "PROTECT-" settings texts.
extern KestrelSetting settingsProtectionKeySetting;

// The full path of a settings file name. A name beginning with '/' is used unchanged.
// Otherwise a file of that name in the application folder wins (a portable installation
// keeps its settings beside the program; *foundInAppFolder is then set); else the user's
// preferences folder (the application folder when the user has none) or the machine's
// preferences folder.
CStr GetSettingsFilePath(const char* name, bool* foundInAppFolder = nullptr);
CStr GetMachineSettingsFilePath(const char* name, bool* foundInAppFolder = nullptr);
// The path for a location; any other location than 1 or 2 throws "xInvalidDirectory"
// "Invalid location".
CStr GetSettingsFilePathFor(const char* name, int location);

// True when something exists at the resolved path.
bool SettingsFileExists(const char* name, int location);

// Reads the file into root. False when there is no file, or its text has no outer
// element (logged at level 3). Something at the path that cannot be read (a folder, no
// permission) throws "xSettingsDataPermissions" with the path; ParseSettings' failures
// pass on.
bool LoadConfigFile(const char* name, BaseConfigFile& root, const char* password, bool forceLoadOnProtectedKeyFailure,
                    int location);

// Writes root to the machine's location, protected as its flags ask, with the key in
// plain. The file is replaced whole and atomically (a new file beside it, flushed,
// renamed over it) with mode 0600, so a failure at any point leaves the old file. A
// failure throws "xFileOpenFailed".
void SaveSettingsFile(const char* name, const BaseConfigFile& root, int allowUserInteraction);

// Copies the file at the machine's location to the first free "<name>-backup-<n>" (n =
// 0, 1, ...), mode 0600, written atomically; copies are never rotated or removed.
// Nothing happens without a settings file. A failure throws "xConfigBackupFailed".
void BackupSettingsFile(const char* name);

// A new root with its defaults read from the machine's (or the user's) location; null
// when there is no readable file. The user's variant falls back on the legacy import.
std::unique_ptr<GlobalConfig> LoadGlobalConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                               const char* name);
std::unique_ptr<GlobalConfig> LoadUserGlobalConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                                   const char* name);

// The legacy settings import LoadUserGlobalConfig tries when the user has no settings
// file: fills root and answers true when older settings were taken over. newSettingsName
// is the settings file name being loaded. By default ImportLegacySettings
// (LegacySettingsImport.h); null brings the default back.
using LegacySettingsImport = bool (*)(GlobalConfig& root, const char* password, const char* newSettingsName);
void SetLegacySettingsImport(LegacySettingsImport import);

// The older whole-text protection: a text beginning "PROTECT-<word>:" is replaced by its
// plain text, decrypted with the settings-protection key (plus the password, when given,
// for "PROTECT-STARTUP:"); one that does not decrypt throws "xSettingsPasswordInvalid".
// False, the text unchanged, when it is not in that form.
bool RemoveOldProtection(CStr& text, const char* password);

// The path the last load or save resolved ("" before any).
CStr GetLastConfigFileName();

// The configuration as it crosses the service link: the plain settings text with the
// encryption key in plain and the modified flags; read back into a new root without
// renumbering, so disk and job numbers keep the sender's values. A text that does not
// parse throws ParseSettings' "xCorruptedSettingsData"; one without the configuration's
// element "xXMLParseFailed" "Error parsing configuration".
CStr SerializeConfigForLink(const BaseConfigFile& root);
std::unique_ptr<GlobalConfig> ParseConfigFromLink(const CStr& text, bool forceLoadOnProtectedKeyFailure);
