// The object names of the two one-object-per-file formats (docs/simple-formats.md):
// "Compatible" keys are the paths themselves, so other S3 tools see a folder tree; "1.0"
// names escape a path into one flat name that begins with its depth, and carry an
// entry's attributes in the name of an extra empty object.
//
// Pure functions of their arguments; any thread may call them. Paths are "/" separated
// and absolute within the disk, the root is "". Attribute strings are packed name and
// value texts, each ending in a zero byte.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"

// Kinds of object, as the naming functions take and answer them.
enum SimpleObjectKind : int {
  kSimpleDirectory = 0,
  kSimpleFile = 1,
  kSimpleFileAttributes = 2,       // the attribute object of a file
  kSimpleDirectoryAttributes = 3,  // the attribute object of a directory
};

// The object of the root directory in both formats.
constexpr const char* kSimpleRootObject = "0.dir";

// ---- 1.0

// The escape of each byte: "." "_-", "_" "__", "/" "." (path mode) or "_2f" (attribute
// mode), bytes below 32, from 127 up and any of "*:;<=>?@ and the double quote as "_"
// and two lowercase hex digits; every other byte stands for itself.
CStr EscapeLegacyText(const char* bytes, size_t length, bool attributeMode);
// The reverse: "." is "/", "_-" ".", "__" "_", "_" and two hex digits (either case; a
// character that is not a hex digit counts as 0) that byte; anything else, a "_" too
// near the end included, stands for itself.
CStr UnescapeLegacyText(const char* bytes, size_t length);

// ".dir" for directories and their attributes, ".file" for files and theirs.
const char* LegacySuffix(int kind);
// The count of "/" in the path, the escaped path and the suffix of the kind: "/My
// Docs/a_b.txt" is "2.My Docs.a__b_-txt.file", the root "0.dir".
CStr MakeLegacyName(const char* path, int kind);
// The attribute object of an entry (kind 2 of a file, 3 of a directory): the entry's
// name, ".", the attribute string without its final zero byte escaped in attribute
// mode, ".attr". The object itself is empty.
CStr MakeLegacyAttributeName(const char* path, int kind, const CStr& attributes);
// The common beginning of the names of a directory's children: "1." for the root,
// "2.docs." for /docs.
CStr GetLegacyListingPrefix(const char* path);
// The path of a listed name, with its kind and, for attribute objects when asked, the
// attribute string. "xInvalidFilename" for a folded prefix ("Wrong object type (%d):
// %s"), a name of no known form ("Invalid PathFromName: %s", "Invalid
// AttributePathFromName: %s"), an attribute string with an odd count of zero bytes
// ("Invalid attribute string: %s"), and a path that could not be a disk path (an empty,
// "." or ".." component or a zero byte: "Invalid path in object name: %s").
CStr LegacyPathFromName(int foundType, const char* name, int& kind, CStr* attributes);
// The stricter check of the consistency check: every "_" begins "_-", "__" or "_" and
// two lowercase hex digits ("xInvalidFilename": "Invalid escape sequence" when the name
// ends first, else "Invalid hex digits").
void ValidateLegacyName(const char* name);

// ---- Compatible

// The root is "0.dir"; a directory its path without the leading "/" and with a "/"
// after it; a file its path without the leading "/". Attribute kinds have no objects.
CStr MakeCompatName(const char* path, int kind);
// "0.dir" is the root; a trailing "/" marks a directory (kind 0), anything else is a
// file. "xInvalidFilename" ("Invalid path in object name: %s") for a name whose path
// would have an empty, "." or ".." component.
CStr CompatPathFromName(const char* name, int& kind);
// "" for the root, else the path without its leading "/" and with one "/" after it.
CStr GetCompatListingPrefix(const char* path);
