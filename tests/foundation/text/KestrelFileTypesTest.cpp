/*
 * Checks the table of known file extensions and the lookups built on it. The table as a whole is
 * tested for order, size and findable rows, then single names are tested for MIME type, icon,
 * group and description. Size and group counts are fixed numbers, so a change to the table has to
 * be carried over here.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include <string>

#include "foundation/base/KestrelArray.h"
#include "foundation/text/KestrelFileTypes.h"

namespace {

TEST(FileTypes, TableIsSortedWithoutDuplicates) {
  const FileTypeInfo* table = FileTypeTable();
  ASSERT_EQ(FileTypeCount(), 449);
  // Strictly less, so a repeated extension fails just as a misplaced one does.
  for (int i = 1; i < FileTypeCount(); i++)
    EXPECT_LT(CompareFileTypeExtensions(table[i - 1], table[i]), 0) << table[i].extension;
  // Every row can be found again by its own extension, in any letter case.
  for (int i = 0; i < FileTypeCount(); i++) {
    std::string name = std::string("file.") + table[i].extension;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast.
    for (char& c : name) c = char(toupper(static_cast<unsigned char>(c)));
    // Comparing addresses proves that the lookup returns the table's own row and not some other
    // row with equal contents.
    EXPECT_EQ(FindFileType(name.c_str()), &table[i]) << name;
    EXPECT_GE(table[i].icon, 0);
    EXPECT_LE(table[i].icon, 18);
    EXPECT_STRNE(table[i].description, "");
  }
}

TEST(FileTypes, RowsPerGroup) {
  // The fourteen counts add up to 449, the size of the table, so a new row changes one of them and
  // the total above.
  const int expected[kFileTypeCategoryCount] = {8, 43, 32, 56, 11, 78, 53, 18, 17, 26, 3, 9, 3, 92};
  for (int group = 0; group < kFileTypeCategoryCount; group++) {
    const auto extensions = GetCategoryExtensions(group);
    EXPECT_EQ(extensions->Count(), expected[group]) << GetFileTypeCategoryName(group);
  }
  const auto archives = GetCategoryExtensions(kFileTypeArchive);
  EXPECT_EQ(std::string(archives->Get(0).c_str()), ".7-zip");  // table order
  EXPECT_EQ(GetCategoryExtensions(kFileTypeOther)->Get(0), CStr("."));
  // An unknown group yields an empty list and not null, so the result can be used without a check.
  EXPECT_EQ(GetCategoryExtensions(99)->Count(), 0);
}

TEST(FileTypes, SpotChecks) {
  // MIME type, icon and group do not follow from one another: clip.mp2 is video/mpeg but shares
  // group 2 with song.MP3. Only the last extension counts, so a.tar.gz is looked up as gz, and a
  // name ending in a dot is treated like one without an extension.
  const struct {
    const char* name;
    const char* mime;
    int icon;
    int group;
  } cases[] = {
      {"ARCHIVE.ZIP", "application/zip", 11, 3},
      {"song.MP3", "audio/mpeg", 13, 2},
      {"README", "application/octet-stream", 0, 0},
      {"trailing.", "application/octet-stream", 0, 0},
      {"movie.swf", "application/x-shockwave-flash", 2, 1},
      {"clip.mp2", "video/mpeg", 14, 2},
      {"disk.dmg", "application/octet-stream", 16, 3},
      {"pkg.deb", "application/x-debian-package", 7, 3},
      {"report.pdf", "application/pdf", 12, 13},
      {"notes.txt", "text/plain", 6, 13},
      {"card.vcf", "text/x-vCard", 18, 13},
      {"data.xml", "text/xml", 17, 13},
      {"page.html", "text/html", 10, 11},
      {"style.xsl", "text/xml", 17, 11},
      {"img.wba", "application/octet-stream", 0, 5},
      {"photo.JPG", "image/jpeg", 4, 5},
      {"sheet.ods", "application/vnd.oasis.opendocument.spreadsheet", 1, 13},
      {"a.tar.gz", "application/x-gzip", 11, 3},
      {"unknown.qqq", "application/octet-stream", 0, 0},
      {"vm.vmdk", "application/octet-stream", 16, 8},
      {"x.dvr-ms", "application/octet-stream", 14, 1},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(GetMimeType(c.name), c.mime) << c.name;
    EXPECT_EQ(GetFileTypeIcon(c.name), c.icon) << c.name;
    EXPECT_EQ(GetFileTypeCategory(c.name), c.group) << c.name;
  }
  // The getters above hide a missing row behind defaults, but this lookup shows it as null. A name
  // without an extension does have a row.
  EXPECT_EQ(FindFileType("unknown.qqq"), nullptr);
  EXPECT_STREQ(FindFileType("README")->description, "(No File Extension)");
  EXPECT_STREQ(FindFileType("a.jpeg")->description, "JPEG Image");
  EXPECT_STREQ(FindFileType("a.txt")->description, "Text File");
}

TEST(FileTypes, GroupNamesAndOrders) {
  EXPECT_STREQ(GetFileTypeCategoryName(0), "All Other Files");
  EXPECT_STREQ(GetFileTypeCategoryName(6), "All Source code");
  EXPECT_STREQ(GetFileTypeCategoryName(13), "All Documents");
  EXPECT_STREQ(GetFileTypeCategoryName(14), "Group: Unknown");
  EXPECT_STREQ(GetFileTypeCategoryName(-1), "Group: Unknown");
  const FileTypeInfo* zip = FindFileType("a.zip");
  const FileTypeInfo* mp3 = FindFileType("a.mp3");
  // Group 3 of zip minus group 2 of mp3. The sign is the reverse of a usual comparison, so sorting
  // with it puts higher groups first.
  EXPECT_EQ(CompareFileTypeCategories(*mp3, *zip), 1);  // second group minus first
}

}  // namespace
