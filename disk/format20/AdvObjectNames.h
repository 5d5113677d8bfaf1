// The object names of a format 2.0 online disk (docs/format-2.0.md): every file and
// directory is one pointer object "<parent marker>/<marker>/<kind>/<name>[/<size>/<block
// size>][/<attributes>]" holding 16 random bytes, a file's content is the data object
// "FILES/<marker>/<block index>", the root is "0.dir". Markers, the escaping of the
// attribute field, the vector of the name cipher and the parser live here; the disk class
// (KestrelDiskAdv) adds what needs its keys and caches. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

class KeyManager;

constexpr unsigned kStandardMarkerLength = 32;
// Object names this long or longer are refused by the parser.
constexpr unsigned kMaxObjectNameLength = 1024;
constexpr const char* kRootMarker = "ROOT";
constexpr const char* kRootPointerName = "0.dir";
constexpr const char* kDataObjectFolder = "FILES";
constexpr const char* kDirectoryKind = "dir";
constexpr const char* kFileKind = "file";
// Where moves note that they are under way (GetMoveObjectName).
constexpr const char* kMoveFolder = "MOVES";

// A new marker for the time now (seconds since 1970): 32 lowercase hex digits of 16
// random bytes whose first 8 digits are the low 32 bits of now, little-endian byte by
// byte ("xRandomKeyGenerationFailed" when the generator fails).
CStr NewMarker(int64_t now);
// The same with digits 9 to 14 holding fraction (of the second, in units of 2^-24 s,
// below 2^24) in hex, most significant first, so that markers made one after the other
// in one second order by their time.
CStr NewMarker(int64_t now, uint32_t fraction);
// Orders two markers by the time they were made as NewMarker wrote it (seconds, as a
// signed 32-bit difference, then the fraction): <0 when a is older, 0 when they tie or
// either is not 32 hex digits. Markers of other writers hold random digits there.
int CompareMarkerTimes(const char* a, const char* b);

// "FILES/<marker>/<block index>"; a null marker: "xInvalidMarker".
CStr GetObjectNameForFile(const char* marker, int blockIndex);

// "MOVES/<marker>/<old parent marker>/<new parent marker>": written before a move's new
// pointer and removed after its old pointer went, so that while it exists both parents
// may hold a pointer with the marker.
CStr GetMoveObjectName(const char* marker, const char* oldParentMarker, const char* newParentMarker);

// A pointer-object name from its fields as stored (the name field already encrypted when
// the disk encrypts names; encodedAttributes already escaped, empty for none).
CStr AssemblePointerObjectName(const char* parentMarker, const char* marker, bool isDirectory, const char* nameField,
                               int64_t size, int32_t blockSize, const char* encodedAttributes);

// What ParseObjectName read; the texts point into buffer (or at constants).
struct ParsedObjectName {
  char buffer[kMaxObjectNameLength];
  const char* parentMarker = "";
  const char* marker = "";
  const char* name = "";             // the name field as stored (maybe encrypted)
  const char* attributes = nullptr;  // the attribute field as stored; null when absent
  bool isDirectory = false;
  int64_t size = 0;
  int32_t blockSize = 0;  // of a pointer; the block index of a data object
};

// Reads an object name; true for a data object, false for a pointer object. Fields are
// split at '/'; an empty field ends them (what follows counts as missing), so a name
// field left empty reads as "". "xInvalidFilename": "Object name too long:
// %s" (1024 bytes or more), "Invalid object name: %s" (a field missing).
bool ParseObjectName(const char* objectName, ParsedObjectName& out);

// A listed pointer object as a folder's listing takes it: the name field decrypted when
// nameKeys is given (a disk that encrypts names), the attribute field decoded.
struct ListedPointer {
  ParsedObjectName parsed;
  CStr name;
  CStr attributes;
};
// "xInvalidFilename": what ParseObjectName or DecodeAttributeString refuse, a data
// object ("Got file object instead of pointer: %s"), a name field that does not decrypt,
// and a name that is no leaf of the folder: empty, ".", ".." or holding '/' ("Invalid
// object name: %s").
void ReadListedPointer(const char* objectName, const KeyManager* nameKeys, ListedPointer& out);

// The attribute field of an attribute buffer (name NUL value NUL ...): NUL as '-', '_' as
// "__", '-' as "_-", control bytes, bytes above 0x7E and "*/:;<=>?@\ as '_' and two
// lowercase hex digits; the buffer's final NUL is left out (kept after an empty last
// value, which would not read back without it). Buffers shorter than 2 bytes are
// written as they are.
CStr EncodeAttributeString(const CStr& attributes);
// The reverse (hex digits in either case); the result ends with a NUL unless empty. An
// odd number of NULs: "xInvalidFilename" "Invalid attribute string: %s".
CStr DecodeAttributeString(const char* text);

// The name cipher's vector of an entry: its marker's hex digit pairs as bytes (at most
// 16, zero-filled; a character that is no hex digit counts as 0).
void MarkerToIV(const char* marker, unsigned char iv[16]);

// The key that tells one stored version of a file from another in the version archive's
// list of recent steps: a non-zero 64-bit hash of the version's marker (each write makes
// a new marker, so two versions written in one second still differ).
int64_t MarkerVersionKey(const char* marker);

// The name of an entry moved aside: "-" and its marker put before the leaf's last '.',
// or appended when the leaf has none.
CStr MakeDuplicateName(const char* path, const char* marker);
