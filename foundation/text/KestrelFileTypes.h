// The file-type table: a file's MIME type, icon, description and group from its
// extension. A constant table; any thread may read it.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"

class KestrelStringArray;

// File-type groups (FileTypeCategory).
enum FileTypeCategory {
  kFileTypeOther = 0,
  kFileTypeVideo = 1,
  kFileTypeMusic = 2,
  kFileTypeArchive = 3,
  kFileTypeFont = 4,
  kFileTypePicture = 5,
  kFileTypeSourceCode = 6,
  kFileTypeExecutable = 7,
  kFileTypeVirtualMachine = 8,
  kFileTypeDatabase = 9,
  kFileTypeConfig = 10,
  kFileTypeWeb = 11,
  kFileTypeEMail = 12,
  kFileTypeDocument = 13,
};
constexpr int kFileTypeCategoryCount = 14;

// One row of the table.
struct FileTypeInfo {
  const char* extension;  // lower case, without the dot; one row has ""
  const char* mimeType;
  int icon;                 // 0 to 18, the image the monitor's lists show
  const char* description;  // "JPEG Image"
  int category;             // FileTypeCategory
};

// The table, sorted by extension ignoring ASCII case.
const FileTypeInfo* FileTypeTable();
int FileTypeCount();

// The extension of a name is the text after its last '.', "" when it has none.
// The row of the name's extension (case ignored), or null.
const FileTypeInfo* FindFileType(const char* name);
// "application/octet-stream" when the extension is unknown.
const char* GetMimeType(const char* name);
// 0 when the extension is unknown.
int GetFileTypeIcon(const char* name);
int GetFileTypeCategory(const char* name);

// "." + extension of every row of the group, in table order.
std::unique_ptr<KestrelStringArray> GetCategoryExtensions(int category);
// "All Pictures"; "Group: Unknown" outside 0 to 13.
const char* GetFileTypeCategoryName(int category);

// Row orders: by extension ignoring case (the table's own), and by group (b minus a).
int CompareFileTypeExtensions(const FileTypeInfo& a, const FileTypeInfo& b);
int CompareFileTypeCategories(const FileTypeInfo& a, const FileTypeInfo& b);
