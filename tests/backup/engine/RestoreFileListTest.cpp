// The restore file list: paths split into folders and names, its XML form byte for byte
// and read back (inside a link value), reading with missing attributes and bad indices,
// and the destination order without duplicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/engine/RestoreFileList.h"
#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

// Flattens the entries to text so that a whole list can be compared at once: remote folder, remote
// name, local folder, local name, time, size and flags, parted by "|". The flags come in the order
// d, l, r, so a folder restored locally ends in "dl" and a file with none of them ends in a bare
// "|".
std::vector<std::string> Entries(const RestoreFileList& list) {
  std::vector<std::string> out;
  for (const RestoreFileInfo* e = list.First(); e; e = RestoreFileList::Next(e))
    out.push_back(std::string(e->remoteFolder.c_str()) + "|" + e->remoteFileName.c_str() + "|" +
                  e->localFolder.c_str() + "|" + e->localFileName.c_str() + "|" + std::to_string(e->lastModified) +
                  "|" + std::to_string(e->fileSize) + "|" + (e->isDir ? "d" : "") + (e->isLocalRestore ? "l" : "") +
                  (e->hasResourceFork ? "r" : ""));
  return out;
}

// Reads the list from a link value holding the XML.
void Read(RestoreFileList& list, const std::string& xml) {
  KXMLDocument doc;
  const std::string value = "<value>" + xml + "</value>";
  // ASSERT_EQ needs a void function, which is why the list is an out parameter. A failure here
  // returns from this helper alone; the calling test goes on with the list as it was.
  ASSERT_EQ(doc.Parse(value.c_str(), false), 1) << value;
  // The root is the value element, so Deserialize is given the parent of restoreFileList. What it
  // throws passes through to the caller, whose list keeps the entries read until then.
  list.Deserialize(*doc.Root());
}

TEST(RestoreFileList, PathsAreSplitAndTheXMLFormSharesFolders) {
  RestoreFileList list;
  list.defaultOwner = "501:20";
  list.restoreOptions = 4;
  // The four calls cover the ways a path is split: two files of one folder, names with characters
  // XML must escape, a folder, and a Windows path next to a local path without any separator.
  list.AddFile("/Users/a/Docs/one.txt", "/tmp/r/Docs/one.txt", false, false, 7, true, 10);
  list.AddFile("/Users/a/Docs/two 'q' & <x>.txt", "/tmp/r/Docs/renamed.txt", false, true, 7, true, 20);
  list.AddFile("/Users/a/Pictures", "/tmp/r/Pictures", true, false, 8, true, 0);
  list.AddFile("C:\\Users\\b\\win.doc", "plain", false, false, 9, false, 5);
  // A file path is cut after its last separator, slash or backslash, which stays with the folder.
  // A folder's path goes whole into the folder field and its name is empty. "plain" has no
  // separator and gets the folder "/".
  EXPECT_EQ(Entries(list), (std::vector<std::string>{
                               "/Users/a/Docs/|one.txt|/tmp/r/Docs/|one.txt|7|10|l",
                               "/Users/a/Docs/|two 'q' & <x>.txt|/tmp/r/Docs/|renamed.txt|7|20|lr",
                               "/Users/a/Pictures||/tmp/r/Pictures||8|0|dl", "C:\\Users\\b\\|win.doc|/|plain|9|5|"}));
  // 10 + 20 + 0 + 5.
  EXPECT_EQ(list.TotalSize(), 35);
  // Consecutive files of one folder share its text.
  EXPECT_EQ(list.First()->remoteFolder.c_str(), RestoreFileList::Next(list.First())->remoteFolder.c_str());

  CStr xml;
  list.Serialize(xml);
  // Folders are numbered by first use, remote before local within an entry. The second file reuses
  // 0 and 1, so the eight folders of four entries become six strings. Apostrophe, ampersand and
  // less-than are escaped in the names, while greater-than is written as it is.
  EXPECT_EQ(std::string(xml.c_str()),
            "<restoreFileList defaultOwner='501:20' restoreOptions='4'><restoreFiles>"
            "<file remotePath='0' remoteFileName='one.txt' localPath='1' localFileName='one.txt' lastModified='7' "
            "hasResourceFork='0' isLocalRestore='1' isDir='0' fileSize='10' />"
            "<file remotePath='0' remoteFileName='two &apos;q&apos; &amp; &lt;x>.txt' localPath='1' "
            "localFileName='renamed.txt' lastModified='7' hasResourceFork='1' isLocalRestore='1' isDir='0' "
            "fileSize='20' />"
            "<file remotePath='2' remoteFileName='' localPath='3' localFileName='' lastModified='8' "
            "hasResourceFork='0' isLocalRestore='1' isDir='1' fileSize='0' />"
            "<file remotePath='4' remoteFileName='win.doc' localPath='5' localFileName='plain' lastModified='9' "
            "hasResourceFork='0' isLocalRestore='0' isDir='0' fileSize='5' />"
            "</restoreFiles><strings><s>/Users/a/Docs/</s><s>/tmp/r/Docs/</s><s>/Users/a/Pictures</s>"
            "<s>/tmp/r/Pictures</s><s>C:\\Users\\b\\</s><s>/</s></strings></restoreFileList>");

  RestoreFileList read;
  // The way back: the escaped name and the shared indices must give the same entries as the list
  // that was written.
  Read(read, xml.c_str());
  EXPECT_EQ(Entries(read), Entries(list));
  EXPECT_EQ(read.defaultOwner, "501:20");
  EXPECT_EQ(read.restoreOptions, 4);
}

TEST(RestoreFileList, ReadingTakesDefaultsAndRefusesWhatItCannotPlace) {
  struct Case {
    const char* xml;
    int code;  // 0: read
    std::vector<std::string> entries;
  };
  // The first case names no folder index, so both sides fall back to string 0, "/r/". An empty
  // strings element reads as an empty list, but leaving out strings or restoreFiles altogether is
  // a parse error.
  const Case cases[] = {
      {"<restoreFileList><restoreFiles><file remotePath='0' remoteFileName='a' localFileName='a' />"
       "</restoreFiles><strings><s>/r/</s></strings></restoreFileList>",
       0,
       {"/r/|a|/r/|a|0|0|l"}},
      // No strings: no entries, whatever the files say.
      {"<restoreFileList><restoreFiles><file remotePath='3' /></restoreFiles><strings/></restoreFileList>", 0, {}},
      {"<other/>", xXMLParseFailed, {}},
      {"<restoreFileList><strings><s>x</s></strings></restoreFileList>", xXMLParseFailed, {}},
      {"<restoreFileList><restoreFiles/></restoreFileList>", xXMLParseFailed, {}},
      // A bad index ends the read; what came before stays.
      {"<restoreFileList><restoreFiles><file remoteFileName='ok' localFileName='ok' /><file remotePath='1' />"
       "<file remotePath='0' /></restoreFiles><strings><s>/r/</s></strings></restoreFileList>",
       xAssertFailed,
       {"/r/|ok|/r/|ok|0|0|l"}},
      {"<restoreFileList><restoreFiles><file localPath='-1' /></restoreFiles><strings><s>/r/</s></strings>"
       "</restoreFileList>",
       xAssertFailed,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    RestoreFileList list;
    // Stays 0 when nothing is thrown, which is how the table marks a list that reads.
    int code = 0;
    try {
      Read(list, c.xml);
    } catch (const KDException& e) {
      code = e.code;
    }
    EXPECT_EQ(code, c.code);
    // Compared after a failure too, since the entries read before the bad element must still be
    // there, and none after it.
    EXPECT_EQ(Entries(list), c.entries);
  }
}

// Each string index of an element, remote and local, just outside the strings: -1 and N.
TEST(RestoreFileList, IndicesOutsideTheStringsAreRefused) {
  for (const char* attribute : {"remotePath", "localPath"}) {
    // With two strings the valid indices are 0 and 1, so 2 is the first one past the end. The last
    // value does not fit in 64 bits and must be refused as well, not wrapped or cut to a valid
    // index.
    for (const char* index : {"-1", "2", "99999999999999999999"}) {
      SCOPED_TRACE(std::string(attribute) + "=" + index);
      RestoreFileList list;
      const std::string xml = std::string("<restoreFileList><restoreFiles>") +
                              "<file remotePath='1' remoteFileName='a' localFileName='a' />" + "<file " + attribute +
                              "='" + index + "' remoteFileName='b' localFileName='b' />" +
                              "</restoreFiles><strings><s>/r/</s><s>/l/</s></strings></restoreFileList>";
      int code = 0;
      std::string message;
      try {
        Read(list, xml);
      } catch (const KDException& e) {
        code = e.code;
        message = e.errorDetails.c_str();
      }
      EXPECT_EQ(code, xAssertFailed);
      EXPECT_EQ(message, "idx < stringsArraySize");
      // The good first element sets remotePath to 1 and leaves localPath at 0, hence "/l/" on the
      // remote side and "/r/" on the local one. The refused element adds nothing.
      EXPECT_EQ(Entries(list), (std::vector<std::string>{"/l/|a|/r/|a|0|0|l"}));
    }
  }
}

// What an element leaves out: indices 0, times, sizes and flags 0 but isLocalRestore 1. A
// bare element is a file without names and is refused; a bare folder element reads.
TEST(RestoreFileList, ABareElementTakesTheDefaults) {
  // The common tail of both documents. Its second string goes unused, so a missing index that did
  // not fall back to 0 would show up as "/l/".
  const std::string strings = "</restoreFiles><strings><s>/r/</s><s>/l/</s></strings></restoreFileList>";
  RestoreFileList list;
  Read(list,
       "<restoreFileList><restoreFiles><file remoteFileName='a' localFileName='b' /><file isDir='1' />" + strings);
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"/r/|a|/r/|b|0|0|l", "/r/||/r/||0|0|dl"}));
  EXPECT_EQ(list.defaultOwner, "");
  EXPECT_EQ(list.restoreOptions, 0);
  const RestoreFileInfo* e = list.First();
  EXPECT_FALSE(e->hasResourceFork);
  // These three have no attribute in the XML form, so an entry that was read must hold their
  // initial values.
  EXPECT_EQ(e->syncJob, nullptr);
  EXPECT_EQ(e->conflictCopy, 0);
  EXPECT_EQ(e->rowTag, 0);

  RestoreFileList bare;
  try {
    Read(bare, "<restoreFileList><restoreFiles><file />" + strings);
    // Reached only if Read returns normally; without it the test would pass when nothing is
    // thrown.
    ADD_FAILURE() << "a file without names was read";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xXMLParseFailed);
  }
  EXPECT_EQ(bare.Count(), 0);
}

// The list comes from the link: names that are no single component and folders that climb
// out are refused (the entries before stay).
TEST(RestoreFileList, NamesAndFoldersThatLeaveTheirPlaceAreRefused) {
  struct Case {
    const char* folders;  // the strings of the second element: remote folder, then local folder
    const char* file;     // attributes of the second file element
    const char* message;  // "": read
  };
  // A component is refused when it is exactly "." or "..", so "..b", "..x" and "..." pass. In
  // folders a backslash parts components too, as the "C:" case shows, yet a file name may contain
  // one. The message ends with the offending text, so for an empty name it stops after the colon
  // and space.
  const Case cases[] = {
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a' localFileName='b'", ""},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a' localFileName=''", "Invalid file name in restoreFileList: "},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='' localFileName='b'", "Invalid file name in restoreFileList: "},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a' localFileName='.'", "Invalid file name in restoreFileList: ."},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a' localFileName='..'", "Invalid file name in restoreFileList: .."},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='..' localFileName='b'", "Invalid file name in restoreFileList: .."},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a' localFileName='../../etc/x'",
       "Invalid file name in restoreFileList: ../../etc/x"},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a/b' localFileName='b'", "Invalid file name in restoreFileList: a/b"},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a' localFileName='..b'", ""},
      {"<s>/r/</s><s>/l/</s>", "remoteFileName='a' localFileName='b\\c'", ""},
      {"<s>/r/</s><s>/l/../../etc/</s>", "remoteFileName='a' localFileName='b'",
       "Invalid folder in restoreFileList: /l/../../etc/"},
      {"<s>/r/</s><s>/l/./x/</s>", "remoteFileName='a' localFileName='b'",
       "Invalid folder in restoreFileList: /l/./x/"},
      {"<s>/r/</s><s>/l/..</s>", "remoteFileName='a' localFileName='b'", "Invalid folder in restoreFileList: /l/.."},
      {"<s>C:\\r\\..\\</s><s>/l/</s>", "remoteFileName='a' localFileName='b'",
       "Invalid folder in restoreFileList: C:\\r\\..\\"},
      {"<s>/r/..x/</s><s>/l/...</s>", "remoteFileName='a' localFileName='b'", ""},
      // A folder entry has no names; its folders are checked the same way.
      {"<s>/r/</s><s>/l/</s>", "isDir='1'", ""},
      {"<s>/r/</s><s>/l/../..</s>", "isDir='1'", "Invalid folder in restoreFileList: /l/../.."},
      {"<s>/r/</s><s>/l/</s>", "isDir='1' localFileName='..'", "Invalid file name in restoreFileList: .."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folders) + " " + c.file);
    // A good element on string 0 goes first, to show that it survives the refusal. The case's two
    // folders follow as strings 1 and 2, which the second element uses as remote and local.
    const std::string xml = std::string("<restoreFileList><restoreFiles>") +
                            "<file remotePath='0' localPath='0' remoteFileName='ok' localFileName='ok' />" +
                            "<file remotePath='1' localPath='2' " + c.file + " />" +
                            "</restoreFiles><strings><s>/ok/</s>" + c.folders + "</strings></restoreFileList>";
    RestoreFileList list;
    std::string message;
    int code = 0;
    try {
      Read(list, xml);
    } catch (const KDException& e) {
      code = e.code;
      message = e.errorDetails.c_str();
    }
    EXPECT_EQ(message, c.message);
    // The first character of an empty message is the terminating zero, so such a case expects code
    // 0 and both entries; the others expect a parse error and the first entry alone.
    EXPECT_EQ(code, *c.message ? xXMLParseFailed : 0);
    EXPECT_EQ(list.Count(), *c.message ? 1 : 2);
  }
}

// The first local name spells its last letter as "e" plus a combining accent, the remote one as a
// single character. They are equal once normalised, so the local name takes the remote bytes. The
// second pair differs in the case of its first letter, and there the local name stays as it was.
TEST(RestoreFileList, LocalNamesEqualToTheRemoteOneAfterNormalisationTakeItsSpelling) {
  RestoreFileList list;
  Read(list,
       "<restoreFileList><restoreFiles><file remoteFileName='caf\xc3\xa9' localFileName='cafe\xcc\x81' />"
       "<file remoteFileName='Caf\xc3\xa9' localFileName='caf\xc3\xa9' /></restoreFiles><strings><s>/r/</s>"
       "</strings></restoreFileList>");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.First()->localFileName, "caf\xc3\xa9");
  EXPECT_EQ(RestoreFileList::Next(list.First())->localFileName, "caf\xc3\xa9");
}

// Files restored in place: one folder text serves both sides and is one string. After
// Clear the folder is copied again.
TEST(RestoreFileList, OneFolderOnBothSidesIsOneString) {
  RestoreFileList list;
  list.AddFile("/a/x", "/a/x", false, false, 1, true, 1);
  list.AddFile("/a/y", "/a/y", false, false, 1, true, 1);
  CStr xml;
  list.Serialize(xml);
  // With a single string, both path attributes of both files must be 0; the next two checks make
  // sure that index 1 is not used.
  EXPECT_NE(std::string(xml.c_str()).find("<strings><s>/a/</s></strings>"), std::string::npos) << xml.c_str();
  EXPECT_EQ(std::string(xml.c_str()).find("remotePath='1'"), std::string::npos);
  EXPECT_EQ(std::string(xml.c_str()).find("localPath='1'"), std::string::npos);

  // Held across Clear so that its buffer stays allocated. If it were freed, the new folder text
  // could land at the same address and the last check would fail by chance.
  const CStr before = list.First()->remoteFolder;
  list.Clear();
  list.AddFile("/a/z", "/a/z", false, false, 1, true, 1);
  EXPECT_EQ(list.First()->remoteFolder, "/a/");
  // Compares addresses again: the text is equal, but it must be a new copy and not the one from
  // before Clear.
  EXPECT_NE(list.First()->remoteFolder.c_str(), before.c_str());
}

TEST(RestoreFileList, SortingByDestinationDropsDuplicates) {
  RestoreFileList list;
  // The first and third entries have the same destination; the second differs from them in case
  // alone, and the last sorts ahead by its folder.
  list.AddFile("/a/x", "/dst/b", false, false, 1, true, 1);
  list.AddFile("/a/y", "/dst/B", false, false, 1, true, 2);
  list.AddFile("/a/z", "/dst/b", false, false, 2, true, 4);
  list.AddFile("/a/w", "/ast/b", false, false, 1, true, 8);
  list.SortAndRemoveDuplicates();
  // Of the two entries for "/dst/b" the one added first stays, although the dropped one has the
  // later time, 2 against 1. "/dst/B" counts as another destination and comes before "/dst/b".
  EXPECT_EQ(Entries(list),
            (std::vector<std::string>{"/a/|w|/ast/|b|1|8|l", "/a/|y|/dst/|B|1|2|l", "/a/|x|/dst/|b|1|1|l"}));
  // The sum of all four added sizes, 1 + 2 + 4 + 8: dropping a duplicate leaves the total as it
  // was. Clear below does reset it.
  EXPECT_EQ(list.TotalSize(), 15);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.TotalSize(), 0);
}

}  // namespace
