// zlib compression of strings and single-file zip archives (minizip). Stateless; any
// thread may call these. Formats: docs/deflated-strings.md.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"

// Writes a new zip archive at archivePath holding the source file as the one entry
// entryName (deflate, level 9, no date or attributes), with the archive comment
// "No Comment". displayName names the file in messages. Throws "xFileOpenFailed" when
// the archive cannot be created or the source opened, "xFileWriteFailed" when the
// archive cannot be written and "xFileReadFailed" when the source cannot be read; a
// failed archive is deleted.
void ZipSingleFile(const char* sourcePath, const char* entryName, const char* archivePath, const char* displayName);

// The bytes as one zlib stream (RFC 1950, default level).
CStr DeflateString(const CStr& data);

// The bytes of a whole zlib stream. Corrupt data throws "xDeflateError"; a stream that
// ends early (or input that holds no stream at all) throws "xInflateError", and so does
// a stream that inflates to more than maxLength bytes (it is not inflated further).
CStr InflateString(const CStr& data, size_t maxLength = 0x7fff0000u);
