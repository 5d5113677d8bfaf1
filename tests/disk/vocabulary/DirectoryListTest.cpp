/*
 * Exercises a directory listing from building it to using it: entries are added, sorted, folded
 * and filtered in place, written to the wire form and read back, and mapped to local paths. The
 * filtering tests build a list by hand, run one operation and compare the remaining paths in
 * order. Entries lie in the list's own memory or stand free, and the list releases both kinds, so
 * tests hold plain pointers to them. A modification time can be in the entry's field and in its
 * mtime attribute, and the attribute wins where versions are compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "tests/support/CatchKD.h"

namespace {

std::string Text(const CStr& s) { return std::string(s.View()); }

// The paths of the list in order.
std::vector<std::string> Paths(const DirectoryList& list) {
  std::vector<std::string> out;
  for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e)) out.push_back(e->path);
  return out;
}

void ReadInto(DirectoryList& list, const std::string& content) {
  KXMLDocument doc;
  // Deserialize expects the element that holds the array, so the content is wrapped in one that
  // becomes the root.
  const std::string xml = "<value>" + content + "</value>";
  ASSERT_EQ(doc.Parse(xml.c_str(), false), 1) << xml;
  list.Deserialize(*doc.Root());
}

TEST(DirectoryEntries, AttributesHaveTheirFallbacks) {
  DirectoryEntry e("/d/f", false, 10, 500, 0);
  // A missing mtime gives the caller's fallback, not the 500 in the entry's own time field.
  EXPECT_EQ(e.GetMTime(-1), -1);
  EXPECT_EQ(e.GetNonZeroMTime(7), 7);
  e.SetMTime(0);
  // A stored zero is lifted to 1; the fallback 7 serves only when there is no mtime at all.
  EXPECT_EQ(e.GetNonZeroMTime(7), 1);
  EXPECT_EQ(e.GetCTime(-1), 0);  // no ctime: mtime
  e.SetCTime(300);
  EXPECT_EQ(e.GetCTime(-1), 300);
  // The top bit is set to show that the value survives as unsigned.
  e.SetWAttr(0x80000001u);
  EXPECT_EQ(e.GetWAttr(0), 0x80000001u);
  // The zero byte comes first, so anything that treated the value as a C string would lose all
  // four bytes.
  const char bytes[] = {'\0', '\xff', 'A', '\x7f'};
  e.SetMAttr(bytes, 4);
  EXPECT_EQ(Text(e.GetMAttr(CStr())), std::string(bytes, 4));
  EXPECT_EQ(Text(DirectoryEntry().GetMAttr(CStr("none"))), "none");
  e.SetMD5("0123");
  EXPECT_STREQ(e.GetMD5(), "0123");
  EXPECT_TRUE(e.RemoveAttribute("md5"));
  EXPECT_EQ(e.GetMD5(), nullptr);
  EXPECT_STREQ(e.LeafName(), "f");
  std::unique_ptr<DirectoryEntry> copy(e.Clone());
  EXPECT_STREQ(copy->path, "/d/f");
  EXPECT_EQ(copy->GetCTime(-1), 300);
  // A clone belongs to no list's memory, so the caller must delete it, here through the
  // unique_ptr.
  EXPECT_EQ(copy->arena, nullptr);
}

TEST(DirectoryLists, EntriesLiveAndDieWithTheList) {
  // Made with new because DeleteDirectoryList frees the list itself along with its entries.
  auto* list = new DirectoryList;
  DirectoryEntry* a = list->AddEntry("/d/a", false, 1, 1, 0);
  a->SetMTime(5);  // attributes of arena entries are released with the list
  a->SetMarker("0123456789abcdef0123456789abcdef");
  // The last argument puts the entry at the front, which is why it leads the order checked below.
  list->AddEntry("/d/first", true, 0, 0, 0, true);
  list->AddTail(new DirectoryEntry("/d/free", false, 0, 0, 0));  // a free-standing entry
  DirectoryEntry* copy = list->AddEntryCopy(*a);
  EXPECT_STREQ(copy->marker, a->marker);
  // The text is copied and not shared, so the copy does not lean on the original's storage.
  EXPECT_NE(copy->path, a->path);
  EXPECT_EQ(copy->GetMTime(0), 5);
  EXPECT_EQ(Paths(*list), (std::vector<std::string>{"/d/first", "/d/a", "/d/free", "/d/a"}));
  // The last entry is the copy of "/d/a", so the one before it is "/d/free".
  EXPECT_EQ(list->FindEntry("free"), list->Last()->kPrev[0]);
  // Two entries now have the leaf name "a" and the first one is found. Only leaf names match, so
  // "d/a" on the next line finds nothing.
  EXPECT_EQ(list->FindEntry("a"), a);
  EXPECT_EQ(list->FindEntry("d/a"), nullptr);
  list->RemoveEntry(copy);  // unlinked, still the list's memory
  EXPECT_EQ(list->Count(), 3);
  list->SortByNameNoCase();
  EXPECT_EQ(Paths(*list), (std::vector<std::string>{"/d/a", "/d/first", "/d/free"}));
  DeleteDirectoryList(list);  // ASan: nothing leaks, nothing is freed twice
  DeleteDirectoryList(nullptr);

  DirectoryList cleared;
  cleared.AddEntry("/x", false, 0, 0, 0)->SetMTime(1);
  cleared.AddTail(new DirectoryEntry("/y", false, 0, 0, 0));
  cleared.Clear(true);
  EXPECT_EQ(cleared.Count(), 0);
  EXPECT_EQ(cleared.First(), nullptr);
}

TEST(DirectoryLists, AppleDoubleCompanionsFoldIntoTheirFiles) {
  DirectoryList list;
  list.AddEntry("/d/a", false, 1, 1, 0);
  list.AddEntry("/d/._a", false, 1, 1, 0);
  list.AddEntry("/d/._b", false, 1, 1, 0);  // lone: stays
  list.AddEntry("/d/dir", true, 0, 1, 0);
  list.AddEntry("/d/._dir", false, 1, 1, 0);                     // a directory's: stays
  list.AddEntry("/d/._ARCHIVE1300000000-gone", false, 1, 1, 0);  // lone archived companion: goes
  list.AddEntry("/d/._._a", false, 1, 1, 0);                     // its file "._a" is folded already: stays
  list.FoldAppleDoubleCompanions();
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/d/a", "/d/._b", "/d/dir", "/d/._dir", "/d/._._a"}));
  // The flag is all that remains of the folded companion "/d/._a".
  EXPECT_TRUE(list.First()->hasAppleDouble);
  EXPECT_FALSE(list.FindEntry("dir")->hasAppleDouble);
}

TEST(DirectoryLists, NewestVersionOfEachNameStays) {
  DirectoryList list;
  DirectoryEntry* current = list.AddEntry("/d/f", false, 1, 100, 0);
  current->SetMTime(100);
  list.AddEntry("/d/ARCHIVE1500-f", false, 2, 50, 0)->SetMTime(200);  // newer by mtime
  // The entry time of 999 does not count: a set mtime goes first, so this version stands at 150
  // and loses to the 200 above.
  list.AddEntry("/d/ARCHIVE1400-f", false, 3, 999, 0)->SetMTime(150);
  list.AddEntry("/d/g", false, 4, 300, 0);              // no mtime: the entry's time
  list.AddEntry("/d/ARCHIVE1600-g", false, 5, 300, 0);  // equal: the later of the sorted pair
  list.AddEntry("/d/f", true, 0, 10, 0);                // a directory of the same name stays beside them
  // Entries are grouped by the name without its archive prefix. For f the times are 100, 200 and
  // 150, so ARCHIVE1500-f stays; the two of g tie at 300.
  list.KeepNewestVersions();
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/d/ARCHIVE1500-f", "/d/ARCHIVE1600-g", "/d/f"}));
  EXPECT_TRUE(list.Last()->isDirectory);
}

TEST(DirectoryLists, SnapshotKeepsWhatExistedAtTheTime) {
  DirectoryList list;
  list.AddEntry("/d/sub", true, 0, 5000, 0);                              // directories stay
  list.AddEntry("/d/old", false, 1, 900, 0);                              // current, older: stays
  list.AddEntry("/d/new", false, 1, 1001, 0);                             // current, newer: goes
  list.AddEntry("/d/ARCHIVE1000-at", false, 1, 0, 0)->SetBTime(500);      // archived exactly at t: stays
  list.AddEntry("/d/ARCHIVE999-before", false, 1, 0, 0)->SetMTime(10);    // replaced before t: goes
  list.AddEntry("/d/ARCHIVE2000-later", false, 1, 0, 0)->SetCTime(1500);  // made after t: goes
  list.AddEntry("/d/ARCHIVE2000-notime", false, 1, 0, 0);                 // no times: made at 0, stays
  DirectoryEntry* btimeFirst = list.AddEntry("/d/ARCHIVE3000-b", false, 1, 0, 0);
  btimeFirst->SetBTime(800);
  btimeFirst->SetMTime(2000);  // "btime" wins: stays
  // An archived version stood at the time t of 1000 if it was made at or before t and archived at
  // or after it. ARCHIVE2000-later was made at 1500 and goes. A current file is judged by its
  // entry time alone: 900 stays and 1001 goes.
  list.FilterToSnapshot(1000);
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/d/sub", "/d/old", "/d/ARCHIVE1000-at", "/d/ARCHIVE2000-notime",
                                                   "/d/ARCHIVE3000-b"}));
}

TEST(DirectoryLists, SnapshotKeepsTheVersionArchivedFirst) {
  DirectoryList list;
  list.AddEntry("/d/f", false, 1, 100, 0)->SetMTime(900);  // stored before t, but f was replaced after it
  list.AddEntry("/d/ARCHIVE3000-f", false, 2, 0, 0)->SetMTime(800);
  list.AddEntry("/d/ARCHIVE2000-f", false, 3, 0, 0)->SetMTime(100);  // archived first: what stood then
  list.AddEntry("/d/._f", false, 4, 100, 0);
  list.AddEntry("/d/._ARCHIVE2000-f", false, 5, 0, 0);  // the companion's own version
  list.AddEntry("/d/g", false, 6, 100, 0);              // never archived: stays
  list.AddEntry("/d/ARCHIVE2500-h", false, 7, 0, 0);    // deleted after t: stays
  list.AddEntry("/d/ARCHIVE2500-h", false, 8, 0, 0);    // the same time: both stay
  list.AddEntry("/d/f", true, 0, 10, 0);                // a directory is no version
  // Within one name the smallest archive time wins and mtime plays no part: 2000 beats 3000 and
  // the current f. No time is passed in, so versions replaced before the snapshot must be gone
  // already, as FilterToSnapshot leaves the list; an ARCHIVE500-f still present would be chosen
  // here.
  list.KeepVersionsStandingAtSnapshot();
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/d/ARCHIVE2000-f", "/d/._ARCHIVE2000-f", "/d/g", "/d/ARCHIVE2500-h",
                                                   "/d/ARCHIVE2500-h", "/d/f"}));
}

TEST(DirectoryLists, WireFormRoundTrips) {
  DirectoryList list;
  // The name needs escaping in XML, and the size does not fit in 32 bits.
  DirectoryEntry* f = list.AddEntry("/docs/a & <b>.txt", false, 5000000000LL, 1700000000, 4096);
  f->SetMTime(1699999999);
  f->SetMD5("d41d8cd98f00b204e9800998ecf8427e");
  f->SetMarker("not sent");
  list.AddEntry("/docs/sub", true, 0, -1, 0);
  CStr form;
  list.Serialize(form);
  const std::string text = Text(form);
  // Searching backwards from position 0 can match only at the start, so this compares the first
  // element and leaves the rest of the text open. Size and time travel as strings marked "_i8:",
  // because the plain int type of XML-RPC has 32 bits.
  EXPECT_EQ(text.rfind("<array><data><value><struct><member><name>fileName</name><value><string>/docs/a &amp; "
                       "&lt;b>.txt</string></value></member><member><name>isDirectory</name><value><boolean>0"
                       "</boolean></value></member><member><name>fileSize</name><value><string>_i8:5000000000"
                       "</string></value></member><member><name>modifiedTime</name><value><string>_i8:1700000000"
                       "</string></value></member><member><name>blockSize</name><value><int>4096</int></value>"
                       "</member><member><name>attributes</name><value><string>mtime-+-1699999999-+-md5-+-"
                       "d41d8cd98f00b204e9800998ecf8427e-+-</string></value></member></struct></value>",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("not sent"), std::string::npos);

  DirectoryList back;
  ReadInto(back, text);
  // ASSERT, because the lines below follow the pointers of both entries.
  ASSERT_EQ(back.Count(), 2);
  const DirectoryEntry* b = back.First();
  EXPECT_STREQ(b->path, "/docs/a & <b>.txt");
  EXPECT_FALSE(b->isDirectory);
  EXPECT_EQ(b->fileSize, 5000000000LL);
  EXPECT_EQ(b->modifiedTime, 1700000000);
  EXPECT_EQ(b->blockSize, 4096);
  EXPECT_EQ(b->GetMTime(0), 1699999999);
  EXPECT_STREQ(b->GetMD5(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(b->marker, nullptr);
  EXPECT_TRUE(DirectoryList::Next(b)->isDirectory);
  EXPECT_EQ(DirectoryList::Next(b)->modifiedTime, -1);

  DirectoryList empty;
  CStr none;
  empty.Serialize(none);
  EXPECT_EQ(Text(none), "<array><data></data></array>");
}

TEST(DirectoryLists, MalformedListingsAreRefused) {
  // Member names are matched by case: "FileName" is a different, unknown member and must not
  // replace "/kept".
  const std::string good =
      "<value><struct><member><name>fileName</name><value><string>/kept</string></value></member>"
      "<member><name>FileName</name><value><string>/ignored</string></value></member></struct></value>";
  const struct {
    const char* what;
    std::string content;
    int code;
    int kept;
  } cases[] = {
      {"no array", "<struct></struct>", xXMLParseFailed, 0},
      {"element without struct", "<array><data>" + good + "<value><int>1</int></value>" + good + "</data></array>",
       xXMLParseFailed, 1},
      {"member without name",
       "<array><data><value><struct><member><value><int>1</int></value></member></struct></value></data></array>",
       xXMLParseFailed, 0},
      {"wrong type",
       "<array><data><value><struct><member><name>blockSize</name><value><string>1</string></value></member>"
       "</struct></value></data></array>",
       xNotSupported, 0},
  };
  for (const auto& c : cases) {
    DirectoryList list;
    EXPECT_EQ(CatchKD([&] { ReadInto(list, c.content); }).code, c.code) << c.what;
    // Entries read before the fault stay in the list, and reading stops there. In the second row
    // the good element before the bad one is kept and the one after it is never reached, so the
    // count is 1.
    EXPECT_EQ(list.Count(), c.kept) << c.what;
    if (c.kept) {
      EXPECT_STREQ(list.First()->path, "/kept");
    }
  }
}

TEST(SyncPaths, OnlineDiskPathsMapIntoTheLocalFolder) {
  const struct {
    const char* path;
    const char* local;
    const char* base;
    const char* expected;  // null: refused with code
    int code;
  } cases[] = {
      {"/Sync/docs/a.txt", "/home/u/Sync", "/Sync", "/home/u/Sync/docs/a.txt", 0},
      {"/Sync/docs/a.txt", "/home/u/Sync", "/Sync/", "/home/u/Sync/docs/a.txt", 0},
      {"/Sync/docs/a.txt", "/home/u/Sync/", "/Sync", "/home/u/Sync/docs/a.txt", 0},
      {"/Sync/docs/a.txt", "/home/u/Sync/", "/Sync/", "/home/u/Sync/docs/a.txt", 0},
      {"/Sync", "/home/u/Sync", "/Sync", "/home/u/Sync", 0},
      {"", "/home/u/Sync", "/Sync", "/home/u/Sync", 0},
      {"/Sync/a", "/home/u/Sync", "", "/home/u/Sync", 0},
      {"/Other/a", "/home/u/Sync", "/Sync", nullptr, xAssertFailed},
      {"/Syncing/a", "/home/u/Sync", "/Sync", nullptr, xAssertFailed},  // a sibling, not inside
      {"/x", "/home/u/Sync/", "/", "/home/u/Sync/x", 0},
      // Taking the separator off one side must leave something of it.
      {"/x", "/home/u/Sync", "/", nullptr, xAssertFailed},
      {"/a/x", "/", "/a", nullptr, xAssertFailed},
      {"/Sync/../../etc/passwd", "/home/u/Sync", "/Sync", nullptr, xInvalidPath},
      {"/Sync/docs/./a", "/home/u/Sync", "/Sync", nullptr, xInvalidPath},
      {"/Sync/docs//a", "/home/u/Sync", "/Sync", nullptr, xInvalidPath},
      {"/Sync/..", "/home/u/Sync", "/Sync", nullptr, xInvalidPath},
  };
  for (const auto& c : cases) {
    DirectoryEntry e(c.path, false, 0, 0, 0);
    if (c.expected) {
      // The base is cut from the front and the local folder put in its place. A separator at the
      // end of only one of the two is taken off first, so "/Sync/" with "/home/u/Sync" does not
      // lose the slash before "docs". An empty base gives the local folder itself.
      EXPECT_EQ(Text(MapEntryToSyncPath(e, c.local, c.base)), c.expected) << c.path << " " << c.base;
    } else if (c.code) {
      // Two kinds of refusal: a path outside the base fails the assertion, and one with a "..",
      // "." or empty component is an invalid path, since "/Sync/../../etc/passwd" would otherwise
      // lead out of the local folder.
      EXPECT_EQ(CatchKD([&] { MapEntryToSyncPath(e, c.local, c.base); }).code, c.code) << c.path << " " << c.base;
    }
  }
}

}  // namespace
