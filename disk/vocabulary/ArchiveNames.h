// Names of archived versions: an old version kept by the version archive is stored as
// "ARCHIVE" + decimal archive time + "-" + the file's name, the AppleDouble companion
// of a file as "._ARCHIVE" + time + "-" + the companion's name without its "._"
// (docs/disk-names.md). Pure functions on leaf names; any thread may call them.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

// The name begins with "ARCHIVE" or "._ARCHIVE" and contains a '-'.
bool IsArchiveName(const char* name);
// The name begins with "._ARCHIVE" and contains a '-'.
bool IsAppleDoubleArchiveName(const char* name);

// Reads an archive name: after the prefix at least one digit, then '-'. archiveTime
// receives the digits' value (seconds since 1970); fileName, when given, the text after
// that '-' (with "._" in front for a companion). False, with the outputs untouched but
// isAppleDouble, when the name has another form or the time does not fit 64 bits.
bool ParseArchiveFileName(const char* name, bool& isAppleDouble, int64_t& archiveTime, CStr* fileName = nullptr);

// For either prefix and a '-' in the name: the text after the first '-' (with "._" in
// front for a companion), and true. Otherwise false and fileName is untouched.
bool GetArchivedFileName(const char* name, CStr& fileName);
// The archived file's name, or the name itself when it is no archive name.
CStr StripArchivePrefix(const char* name);
