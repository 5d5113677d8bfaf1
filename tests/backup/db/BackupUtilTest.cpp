// Object keys of a backup vault: chunks, snapshots and journals with their parts, the
// sequence number read back from a key, and the vault's name object.
#include <gtest/gtest.h>

#include <string>

#include "backup/db/BackupUtil.h"
#include "foundation/text/KestrelEncoding.h"
#include "tests/support/CatchKD.h"

namespace {

// Ids are padded with zeros to ten digits, so keys sort as text in number order up to 9999999999.
// A longer id is written in full, not cut: 12345678901 gives eleven digits, and such keys no
// longer sort by number.
TEST(VaultObjectNames, Chunks) {
  EXPECT_STREQ(GetChunkObjectName("v", 7).c_str(), "BACKUPS/v/CHUNKS/0000000007");
  EXPECT_STREQ(GetChunkObjectName("v", 0).c_str(), "BACKUPS/v/CHUNKS/0000000000");
  EXPECT_STREQ(GetChunkObjectName("v", 9999999999).c_str(), "BACKUPS/v/CHUNKS/9999999999");
  EXPECT_STREQ(GetChunkObjectName("v", 12345678901).c_str(), "BACKUPS/v/CHUNKS/12345678901");
  EXPECT_STREQ(GetChunkObjectName("v", INT64_MAX).c_str(), "BACKUPS/v/CHUNKS/9223372036854775807");
}

TEST(VaultObjectNames, SnapshotsJournalsAndTheirParts) {
  struct Case {
    int sequence;
    bool journal;
    int part;
    const char* key;
  };
  // Part 0 stands for the object itself and adds nothing to the key. From part 1 on, the part
  // number follows as a further field of ten digits. The journal flag chooses between the GC and
  // DB folders.
  const Case cases[] = {
      {12, false, 0, "BACKUPS/v/DB/0000000012"},
      {12, false, 3, "BACKUPS/v/DB/0000000012/0000000003"},
      {12, true, 0, "BACKUPS/v/GC/0000000012"},
      {12, true, 1, "BACKUPS/v/GC/0000000012/0000000001"},
      {2147483647, false, 2147483647, "BACKUPS/v/DB/2147483647/2147483647"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(GetBackupObjectName("v", c.sequence, c.journal, c.part).c_str(), c.key);
    // Reads the sequence back from the same key. Keys with and without a part must give the same
    // number, because the part field is ignored.
    EXPECT_EQ(GetBackupObjectSequence(c.key), c.sequence) << c.key;
  }
  EXPECT_STREQ(GetBackupObjectPrefix("v", false).c_str(), "BACKUPS/v/DB/");
  EXPECT_STREQ(GetBackupObjectPrefix("v", true).c_str(), "BACKUPS/v/GC/");
  // The prefix ends in a slash, so it matches the parts of sequence 12 but not the key of the
  // object itself, which stops at the last digit.
  EXPECT_STREQ(GetBackupObjectPartPrefix("v", 12, false).c_str(), "BACKUPS/v/DB/0000000012/");
  EXPECT_STREQ(GetBackupObjectPartPrefix("v", 12, true).c_str(), "BACKUPS/v/GC/0000000012/");

  // Part -1 is the first value below the allowed range. The error carries the text of the failed
  // condition, so rewording that condition in the code breaks this check.
  const KDException e = CatchKD([] { GetBackupObjectName("v", 12, false, -1); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "blockIndex > -1");
}

TEST(VaultObjectNames, SequenceOfAKey) {
  struct Case {
    const char* key;
    int sequence;  // -1: refused
  };
  // The key is split at slashes and the fourth field is read as the number. "BACKUPS/v/DB/" has an
  // empty fourth field and gives 0, while "BACKUPS/v/DB" has only three fields and is refused. The
  // names of the first three are not checked, as "a/b/c/d" shows. The largest sequence is
  // 2147483647.
  const Case cases[] = {
      {"BACKUPS/v/DB/", 0},
      {"BACKUPS/v/DB/0000000012/", 12},
      {"BACKUPS/v/GC/0000000005/0000000002/more/parts", 5},  // the fifth field takes the rest
      {"BACKUPS/v/DB/12abc", 12},                            // leading digits only
      {"BACKUPS/v/DB/abc", 0},
      {"a/b/c/d", 0},
      {"BACKUPS/v/DB/2147483648", -1},  // does not fit a sequence number
      {"BACKUPS/v/DB/99999999999999999999999", -1},
      {"BACKUPS/v/DB", -1},
      {"BACKUPS/v/", -1},
      {"BACKUPS", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    if (c.sequence >= 0) {
      EXPECT_EQ(GetBackupObjectSequence(c.key), c.sequence) << c.key;
      continue;
    }
    const KDException e = CatchKD([&] { GetBackupObjectSequence(c.key); });
    EXPECT_EQ(e.code, xInvalidFilename) << c.key;
    // The message repeats the refused key in full, so for the empty key it ends right after the
    // colon and space.
    EXPECT_EQ(std::string(e.errorDetails.View()), std::string("Invalid backup db name: ") + c.key);
  }
}

TEST(VaultObjectNames, NameObject) {
  const std::string guid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // One byte of name: four characters, the last two the pad '_'.
  EXPECT_EQ(
      std::string(GetBackupVaultNameObject(guid.c_str(), "cfg", "0123456789abcdef0123456789abcdef", "M", 0).View()),
      "BACKUPS/NAMES/" + guid + ".cfg.0123456789abcdef0123456789abcdef.TQ__");
  // A last argument of 0 or less adds no field, so -5 gives the same form as 0. A positive one is
  // appended after a dot. An empty name still keeps its place, which leaves two dots in a row in
  // the next case.
  EXPECT_STREQ(GetBackupVaultNameObject("g", "c", "m", "M", -5).c_str(), "BACKUPS/NAMES/g.c.m.TQ__");
  EXPECT_STREQ(GetBackupVaultNameObject("g", "c", "m", "", 1700000000).c_str(), "BACKUPS/NAMES/g.c.m..1700000000");
  // 4102444800 is above 2147483647, so this fails if the number ever passes through a signed
  // 32-bit type.
  EXPECT_STREQ(GetBackupVaultNameObject("g", "c", "m", "M", 4102444800).c_str(), "BACKUPS/NAMES/g.c.m.TQ__.4102444800");

  // Names whose Base64 holds 62 and 63 use '[' and ']': never '/', '+', '=' or '.'.
  const char name[] = "\xfb\xef\xbe.my Mac/";
  // The first three bytes are the bits 111110 four times over, so the encoded name begins with
  // four digits of value 62, which plain Base64 would write as '+'.
  const CStr key = GetBackupVaultNameObject("g", "c", "m", name, 0);
  // The last argument was 0, so nothing follows the name and the rest of the key is the encoded
  // field alone.
  const std::string field = std::string(key.View()).substr(std::string("BACKUPS/NAMES/g.c.m.").size());
  EXPECT_EQ(field.find_first_of("/+=."), std::string::npos) << field;
  EXPECT_NE(field.find_first_of("[]"), std::string::npos) << field;
  // Base64Decode has to accept the changed characters and the '_' pad, or a name could not be read
  // back from its key.
  EXPECT_STREQ(Base64Decode(field.c_str()).c_str(), name);
}

}  // namespace
