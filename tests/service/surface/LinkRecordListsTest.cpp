// The bucketList, backupVaultList and backupList documents: the exact texts written,
// round trips of awkward texts and 64-bit times, what readers take from other writers,
// and the texts they refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "service/surface/LinkRecordLists.h"
#include "tests/support/CatchKD.h"

namespace {

// Checks the three list documents in both directions. Builder functions make vault, backup and
// bucket lists from literals, and the Fields overloads flatten a list into tuples or pairs that
// EXPECT_EQ can compare and print. The tests fix the written text, send lists through writer and
// reader, feed the readers loose input by hand, and check code and message when a text is
// malformed or too costly.
std::string Str(const CStr& s) { return std::string(s.View()); }

// The arguments follow the order of the attributes in the document, which is also the order of
// VaultFields.
BackupVaultInfo Vault(const char* guid, const char* config, const char* machine, const char* computer,
                      int64_t timeStamp) {
  BackupVaultInfo vault;
  vault.backupGUID = guid;
  vault.configGUID = config;
  vault.machineID = machine;
  vault.computerName = computer;
  vault.timeStamp = timeStamp;
  return vault;
}

using VaultFields = std::tuple<std::string, std::string, std::string, std::string, int64_t>;

std::vector<VaultFields> Fields(const std::vector<BackupVaultInfo>& list) {
  std::vector<VaultFields> out;
  for (const BackupVaultInfo& v : list)
    out.emplace_back(Str(v.backupGUID), Str(v.configGUID), Str(v.machineID), Str(v.computerName), v.timeStamp);
  return out;
}

// Each pair is an id and a start time. AddTail keeps the given order, which the round trips rely
// on when they compare by position.
BackupInfoListPtr Backups(const std::vector<std::pair<int, int64_t>>& backups) {
  BackupInfoListPtr list(new BackupInfoList);
  for (const auto& [id, start] : backups) {
    auto* backup = new BackupInfo;
    backup->backupId = id;
    // The field is called startDate, but its attribute in the document is startTime.
    backup->startDate = start;
    list->AddTail(backup);
  }
  return list;
}

std::vector<std::pair<int, int64_t>> Fields(const BackupInfoList& list) {
  std::vector<std::pair<int, int64_t>> out;
  // The records are linked to one another, so the walk goes from First through Next until null; an
  // empty list gives an empty vector.
  for (const BackupInfo* b = list.First(); b; b = BackupInfoList::Next(b)) out.emplace_back(b->backupId, b->startDate);
  return out;
}

// Sets no access value, so that field keeps whatever the record starts with. The record is made
// with new and handed to a list as a raw pointer; the tests that fill such a list finish with
// RemoveAll(true).
FoundBucketInfo* Bucket(const char* fileName, const char* displayName, int type) {
  auto* info = new FoundBucketInfo;
  info->fileName = fileName;
  info->displayName = displayName;
  info->type = type;
  return info;
}

std::vector<std::tuple<std::string, std::string, int, int>> Fields(const FoundBucketList& list) {
  std::vector<std::tuple<std::string, std::string, int, int>> out;
  for (const FoundBucketInfo* b = list.First(); b; b = FoundBucketList::Next(b))
    out.emplace_back(Str(b->fileName), Str(b->displayName), b->type, b->access);
  return out;
}

// 4294967301. Its low 32 bits are just 5, so a time squeezed through a 32-bit integer would come
// back as 5 and fail the comparison.
constexpr int64_t k2To32Plus5 = (int64_t(1) << 32) + 5;

TEST(LinkRecordLists, WritersEmitTheDocumentsExactly) {
  // Attributes are written in single quotes, so an apostrophe in a value must become an entity or
  // it would end the value early. The second vault shows that empty texts and a zero time are
  // still written out.
  const std::vector<BackupVaultInfo> vaults = {Vault("g1", "c1", "m1", "Tom's & Jerry's <PC>", 1700000000),
                                               Vault("g2", "", "", "", 0)};
  EXPECT_EQ(Str(BackupVaultListToXML(kBackupVaultListRoot, vaults)),
            "<backupVaultList><backupVaultInfo backupGUID='g1' configGUID='c1' machineID='m1' "
            "computerName='Tom&apos;s &amp; Jerry&apos;s &lt;PC>' timeStamp='1700000000' />"
            "<backupVaultInfo backupGUID='g2' configGUID='' machineID='' computerName='' timeStamp='0' />"
            "</backupVaultList>");

  // Covers a negative id and a time beyond 32 bits, both expected as plain decimal digits.
  const BackupInfoListPtr backups = Backups({{1, 1700000000}, {-2, k2To32Plus5}});
  EXPECT_EQ(Str(BackupListToXML(kBackupListRoot, *backups)),
            "<backupList><backupInfo backupID='1' startTime='1700000000' />"
            "<backupInfo backupID='-2' startTime='4294967301' /></backupList>");

  FoundBucketList buckets;
  buckets.AddTail(Bucket("b1", "One", 2));
  buckets.AddTail(Bucket("b2", "Two", 3));
  CStr one, two;
  buckets.First()->ToXML(one);
  buckets.Last()->ToXML(two);
  // The expected text is built from each record's own ToXML, so this checks only what the list
  // writer adds: the root tags, the order, and nothing between the records.
  EXPECT_EQ(Str(BucketListToXML(kBucketListRoot, buckets)), "<bucketList>" + Str(one) + Str(two) + "</bucketList>");
  buckets.RemoveAll(true);

  // Empty lists are the two tags alone.
  EXPECT_EQ(Str(BackupVaultListToXML(kBackupVaultListRoot, {})), "<backupVaultList></backupVaultList>");
  EXPECT_EQ(Str(BackupListToXML(kBackupListRoot, BackupInfoList())), "<backupList></backupList>");
  EXPECT_EQ(Str(BucketListToXML(kBucketListRoot, FoundBucketList())), "<bucketList></bucketList>");
}

// XML parsers turn a raw tab or line end inside an attribute into a space, and XML 1.0 has no way
// to write bytes such as 0x01, not even as a character reference. These values survive only if
// writer and reader agree on a form for them. The last bytes of the control case encode U+FDD0, a
// code point that Unicode reserves as a noncharacter.
TEST(LinkRecordLists, VaultListsRoundTrip) {
  const struct {
    const char* name;
    std::vector<BackupVaultInfo> vaults;
  } cases[] = {
      {"empty", {}},
      {"apostrophe and ampersand",
       {Vault("{A1}", "{C1}", "m'1", "Tom's & Jerry's", 1700000000), Vault("g", "c", "m", "x", 1)}},
      {"quotes, angle brackets and line ends", {Vault("\"g\"", "<c>", "]]>", "tab\there\rcr\nlf", 12)}},
      {"control bytes and non-ASCII", {Vault("g", "c", "m", "ctl\x01\x1f caf\xc3\xa9 \xef\xb7\x90", 5)}},
      {"times beyond 32 bits",
       {Vault("a", "", "", "", k2To32Plus5), Vault("b", "", "", "", -k2To32Plus5), Vault("c", "", "", "", INT64_MAX),
        Vault("d", "", "", "", INT64_MIN)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CStr xml = BackupVaultListToXML(kBackupVaultListRoot, c.vaults);
    EXPECT_EQ(Fields(BackupVaultListFromXML(xml.c_str())), Fields(c.vaults)) << Str(xml);
  }
}

TEST(LinkRecordLists, BackupListsRoundTrip) {
  // Ids run to both ends of 32 bits and times to both ends of 64 bits, where a lost sign or a
  // narrower type would show.
  const std::vector<std::vector<std::pair<int, int64_t>>> cases = {
      {},
      {{1, 1700000000}, {2, 1700003600}, {3, 0}},
      {{INT32_MAX, k2To32Plus5}, {INT32_MIN, -k2To32Plus5}, {0, INT64_MAX}, {-1, INT64_MIN}},
  };
  for (const auto& backups : cases) {
    const BackupInfoListPtr list = Backups(backups);
    const CStr xml = BackupListToXML(kBackupListRoot, *list);
    const BackupInfoListPtr back = BackupListFromXML(xml.c_str());
    EXPECT_EQ(Fields(*back), backups) << Str(xml);
    // Count is checked apart from the walk in Fields, so the list's own tally has to agree with
    // its links.
    EXPECT_EQ(back->Count(), int(backups.size()));
  }
}

TEST(LinkRecordLists, BucketListsRoundTrip) {
  for (int n : {0, 1, 3}) {
    FoundBucketList list;
    // The index doubles as the type, so a record that comes back in the wrong place differs in
    // more than its file name.
    for (int i = 0; i < n; i++) list.AddTail(Bucket(("b" + std::to_string(i)).c_str(), "Tom's & <Jerry's>", i));
    const CStr xml = BucketListToXML(kBucketListRoot, list);
    const FoundBucketListPtr back = BucketListFromXML(xml.c_str());
    EXPECT_EQ(Fields(*back), Fields(list)) << Str(xml);
    // Comes after the comparison, which still reads the records of this list.
    list.RemoveAll(true);
  }
}

// Other writers: any root and child names, attributes missing or in another order,
// numbers with trailing text or none at all.
TEST(LinkRecordLists, ReadersTakeAnyNamesAndLeadingDigits) {
  // Each direct child of the root gives one record, whatever its name; the text and the nested
  // element inside the third are passed over. Numbers are read from the front: '1700000000s' gives
  // 1700000000, ' -42 days' gives -42 after the space, and 'x5' has no leading digits and gives 0.
  // The value of twenty nines is too large for 64 bits and stops at INT64_MAX.
  const std::vector<BackupVaultInfo> vaults = BackupVaultListFromXML(
      "<vaults>"
      "<other timeStamp='1700000000s' computerName='pc' backupGUID='g'/>"
      "<backupVaultInfo/>"
      "<v timeStamp=' -42 days'>ignored text<nested/></v>"
      "<v timeStamp='x5'/>"
      "<v timeStamp='+4294967301'/>"
      "<v timeStamp='99999999999999999999'/>"
      "</vaults>");
  EXPECT_EQ(Fields(vaults), (std::vector<VaultFields>{{"g", "", "", "pc", 1700000000},
                                                      {"", "", "", "", 0},
                                                      {"", "", "", "", -42},
                                                      {"", "", "", "", 0},
                                                      {"", "", "", "", k2To32Plus5},
                                                      {"", "", "", "", INT64_MAX}}));

  // Ids keep their low 32 bits, sign-extended; times stay whole.
  const BackupInfoListPtr backups = BackupListFromXML(
      "<list><run backupID='7' startTime='12'/><backupInfo startTime='3x'/><b backupID='4294967301' "
      "startTime='4294967301'/><b backupID='2147483648' startTime='-1'/><b backupID='-3abc' startTime='none'/>"
      "</list>");
  EXPECT_EQ(Fields(*backups),
            (std::vector<std::pair<int, int64_t>>{{7, 12}, {0, 3}, {5, k2To32Plus5}, {INT32_MIN, -1}, {-3, 0}}));

  // The second element has no attributes at all and still yields a record, with empty texts and
  // zeros.
  const FoundBucketListPtr buckets =
      BucketListFromXML("<disks><disk fileName='b' type='3' access='1abc'/><foundBucketInfo/></disks>");
  EXPECT_EQ(Fields(*buckets),
            (std::vector<std::tuple<std::string, std::string, int, int>>{{"b", "", 3, 1}, {"", "", 0, 0}}));
}

TEST(LinkRecordLists, TextsThatDoNotParseAreRefused) {
  // In order: no text, an empty text, no markup, a root left open, a wrong closing tag, two roots,
  // a repeated attribute and a document type declaration. The last is well-formed XML and is
  // refused all the same.
  const char* const texts[] = {
      nullptr,
      "",
      "not xml",
      "<backupList><backupInfo backupID='1'/>",
      "<backupList></backupVaultList>",
      "<backupList/><backupList/>",
      "<backupList><backupInfo backupID='1' backupID='2'/></backupList>",
      "<!DOCTYPE backupList [<!ENTITY a 'x'>]><backupList/>",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text ? text : "(null)");
    // All three readers get every text, as they must refuse with the same code and the same
    // opening words.
    for (const auto& read :
         std::vector<std::function<void()>>{[&] { BackupVaultListFromXML(text); }, [&] { BackupListFromXML(text); },
                                            [&] { BucketListFromXML(text); }}) {
      const KDException e = CatchKD(read);
      EXPECT_EQ(e.code, xXMLParseFailed);
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the prefix.
      EXPECT_EQ(Str(e.errorDetails).rfind("Unable to parse list: ", 0), 0u) << Str(e.errorDetails);
      // The prefix is 22 characters long with its final space, so a longer message has something
      // after it.
      EXPECT_GT(e.errorDetails.Length(), 22u) << "the parser's error text is missing";
    }
  }
}

// A flood of empty children costs the reader far more than its text: the records count
// against the setting's limit along with the document (here about 1.7 MB).
TEST(LinkRecordLists, ListsBeyondTheMemoryLimitAreRefused) {
  // The text is only 80007 bytes: 20000 children of 4 bytes and 7 for the root tags.
  std::string text = "<l>";
  for (int i = 0; i < 20000; i++) text += "<a/>";
  text += "</l>";
  // Accepted before any limit is set here, so the refusals below come from the limit and not from
  // the text.
  EXPECT_EQ(BackupVaultListFromXML(text.c_str()).size(), 20000u);
  EXPECT_EQ(BucketListFromXML(text.c_str())->Count(), 20000);

  const std::string refused = "Unable to parse list: memory limit exceeded";
  {
    // With about 1.7 MB taken by the document, some 0.8 MB is left, or about 40 bytes for each of
    // the 20000 records. Backup records at 32 bytes need 640000 and fit; bucket and vault records
    // are larger and do not.
    ScopedKestrelSetting limit(linkListMemoryLimitSetting, "2500000");
    EXPECT_EQ(BackupListFromXML(text.c_str())->Count(), 20000);  // 32 bytes a record
    for (const auto& read : std::vector<std::function<void()>>{[&] { BucketListFromXML(text.c_str()); },
                                                               [&] { BackupVaultListFromXML(text.c_str()); }}) {
      const KDException e = CatchKD(read);
      EXPECT_EQ(e.code, xXMLParseFailed);
      // When the records push the total over the limit, the message names the limit in bytes. The
      // refusal at the end of this test, where the document itself does not fit, has no such
      // ending.
      EXPECT_EQ(Str(e.errorDetails), refused + " (2500000 bytes)");
    }
  }
  // Set only after the block above has ended, so the two scoped settings never overlap.
  ScopedKestrelSetting limit(linkListMemoryLimitSetting, "1000000");  // not even the document fits
  const KDException e = CatchKD([&] { BackupListFromXML(text.c_str()); });
  EXPECT_EQ(e.code, xXMLParseFailed);
  EXPECT_EQ(Str(e.errorDetails), refused);
}

}  // namespace
