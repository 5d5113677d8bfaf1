// The documents the log readers travel in over the link: what the writers put out for
// empty lists, every text and 64-bit number back unchanged through writer and reader,
// what the readers make of elements another writer may send, and the memory a document
// of many small elements may cost its reader.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "service/logs/LogDocuments.h"
#include "tests/support/CatchKD.h"

namespace {

constexpr int64_t kPast32Bits = 4102444800;

std::string Str(const CStr& s) { return std::string(s.View()); }

// A document as the proxy reads it: the system text form, a memory limit when given.
std::unique_ptr<KXMLDocument> Parse(const std::string& text, size_t memoryLimit = 0) {
  auto document = std::make_unique<KXMLDocument>();
  document->SetTextForm(XMLTextForm::kSystem);
  document->SetMemoryLimit(memoryLimit);
  EXPECT_EQ(document->Parse(text.c_str(), false), 1) << text.substr(0, 200);
  return document;
}

std::string Text(const OperationInfo& e) {
  return std::to_string(e.opType) + "|" + e.bucket + "|" + e.remotePath + "|" + std::to_string(e.fileSize) + "|" +
         std::to_string(e.amountTransferred) + "|" + std::to_string(e.startTime) + "|" + std::to_string(e.duration) +
         "|" + e.result + "|" + e.details;
}

std::string Text(const BackupLog& e) {
  return std::to_string(e.backupID) + "|" + std::to_string(e.startTime) + "|" + std::to_string(e.duration) + "|" +
         Str(e.bucket) + "|" + std::to_string(e.totalFileCount) + "|" + std::to_string(e.totalBackupSize) + "|" +
         std::to_string(e.backupFileCount) + "|" + std::to_string(e.backupFileSize) + "|" +
         std::to_string(e.errorCount) + "|" + Str(e.result) + "|" + Str(e.jobName);
}

template <class List>
std::vector<std::string> Entries(const List& list) {
  std::vector<std::string> out;
  for (auto* e = list.First(); e; e = List::Next(e)) out.push_back(Text(*e));
  return out;
}

TEST(LogDocumentsTest, EmptyListsAreTheRootAlone) {
  struct Case {
    std::function<void(CStr&)> write;
    const char* document;
  };
  const FoundFileList noFiles;
  const BackupLogList noEntries;
  const OperationInfoList noLines;
  const std::vector<Case> cases = {
      {[&](CStr& out) { WriteFoundFilesXML(&noFiles, out); }, "<foundFiles></foundFiles>"},
      {[&](CStr& out) { WriteFoundFilesXML(nullptr, out); }, "<foundFiles></foundFiles>"},
      {[&](CStr& out) { WriteBackupLogXML(&noEntries, out); }, "<backupLog></backupLog>"},
      {[&](CStr& out) { WriteBackupLogXML(nullptr, out); }, "<backupLog></backupLog>"},
      {[&](CStr& out) { WriteOperationLogXML(noLines, out); }, "<operationLog></operationLog>"},
  };
  for (const Case& c : cases) {
    CStr out;
    c.write(out);
    EXPECT_EQ(Str(out), c.document);
  }
}

// Texts with every character the escaping must carry, numbers at the ends of their
// ranges and times past 32 bits come back as they went.
TEST(LogDocumentsTest, TextsAndNumbersRoundTrip) {
  const std::vector<std::string> texts = {"",           "it's & \"done\"",          "<a>]]>", "tab\tcontrol\x01\x1f",
                                          "Grüße 日本", "\xEF\xB7\x90 noncharacter"};
  OperationInfoList lines;
  int i = 0;
  for (const std::string& t : texts) {
    ASSERT_NE(lines.AddEntry(i, t, t, INT64_MAX - i, INT64_MIN + i, kPast32Bits + i, INT32_MIN + i, t, t), nullptr);
    i++;
  }
  CStr document;
  WriteOperationLogXML(lines, document);
  OperationInfoList back;
  ReadOperationLogXML(back, *Parse(Str(document))->Root());
  EXPECT_EQ(Entries(back), Entries(lines));

  BackupLogListPtr history(new BackupLogList);  // the pointer deletes the entries
  i = 0;
  for (const std::string& t : texts) {
    auto e = std::make_unique<BackupLog>();
    e->backupID = INT32_MAX - i;
    e->startTime = -kPast32Bits - i;
    e->duration = i;
    e->bucket = CStr(std::string_view(t));
    e->totalFileCount = INT32_MIN + i;
    e->totalBackupSize = INT64_MAX - i;
    e->backupFileCount = i;
    e->backupFileSize = INT64_MIN + i;
    e->errorCount = i;
    e->result = CStr(std::string_view(t));
    e->jobName = CStr(std::string_view(t));
    history->AddTail(e.release());
    i++;
  }
  document = CStr();
  WriteBackupLogXML(history.get(), document);
  BackupLogListPtr historyBack(new BackupLogList);
  ReadBackupLogXML(*historyBack, *Parse(Str(document))->Root());
  EXPECT_EQ(Entries(*historyBack), Entries(*history));
}

// Elements of any name, attribute names in any case, missing attributes, numbers with
// trailing text, and texts longer than an entry keeps.
TEST(LogDocumentsTest, ReadersTakeWhatAnotherWriterSends) {
  OperationInfoList lines;
  ReadOperationLogXML(lines, *Parse("<operationLog>"
                                    "<line OPTYPE='4' Bucket='b' REMOTEPATH='/p' FileSize='12abc' "
                                    "amounttransferred='-7' STARTTIME='4102444800x' Duration='x9' "
                                    "Result='OK' DETAILS='d' />"
                                    "<info />"
                                    "</operationLog>")
                                  ->Root());
  EXPECT_EQ(Entries(lines), (std::vector<std::string>{"4|b|/p|12|-7|4102444800|0|OK|d", "0|||0|0|0|0||"}));

  const std::string bucket(200, 'b');
  const std::string result(100, 'r');
  const std::string job(100, 'j');
  BackupLogListPtr history(new BackupLogList);
  ReadBackupLogXML(*history, *Parse("<backupLog><whatever BACKUPID='3' bucket='" + bucket + "' Result='" + result +
                                    "' jobname='" + job + "' starttime='-4102444800' /><entry /></backupLog>")
                                  ->Root());
  EXPECT_EQ(Entries(*history), (std::vector<std::string>{"3|-4102444800|0|" + bucket.substr(0, 128) + "|0|0|0|0|0|" +
                                                             result.substr(0, 64) + "|" + job.substr(0, 64),
                                                         "0|0|0||0|0|0|0|0||"}));
}

// A text cut to its length in bytes never ends inside a UTF-8 character.
TEST(LogDocumentsTest, PrefixesLeaveACharacterTheCutWouldSplitOutWhole) {
  const struct {
    std::string text;
    size_t keep;
    std::string kept;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xC3\xBC", 3, "ab"},                  // ü cut after its first byte
      {"ab\xC3\xBC", 4, "ab\xC3\xBC"},          // whole
      {"ab\xE2\x82\xAC", 4, "ab"},              // € cut after two of three
      {"a\xF0\x9F\x98\x80", 4, "a"},            // four bytes cut after three
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // no UTF-8: bytes as they are
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(LogTextPrefix(c.text, c.keep)), c.kept) << c.text;

  BackupLogListPtr history(new BackupLogList);
  ReadBackupLogXML(*history,
                   *Parse("<backupLog><entry jobName='" + std::string(63, 'j') + "\xC3\xBC' /></backupLog>")->Root());
  EXPECT_EQ(Str(history->First()->jobName), std::string(63, 'j'));
}

// Each entry a reader builds counts against the document's limit: a document of many
// tiny elements that parses within its limit cannot build a list beyond it.
TEST(LogDocumentsTest, EntriesCountAgainstTheDocumentsMemoryLimit) {
  std::string many = "<operationLog>";
  for (int i = 0; i < 8000; i++) many += "<i/>";
  many += "</operationLog>";
  // Room for the parsed document and a quarter more.
  const size_t limit = Parse(many)->MemoryPeak() * 5 / 4;

  OperationInfoList lines;
  EXPECT_EQ(CatchKD([&] { ReadOperationLogXML(lines, *Parse(many, limit)->Root()); }).code, xXMLParseFailed);
  BackupLogListPtr history(new BackupLogList);
  EXPECT_EQ(CatchKD([&] { ReadBackupLogXML(*history, *Parse(many, limit)->Root()); }).code, xXMLParseFailed);
  // Without a limit the same document reads whole.
  OperationInfoList all;
  ReadOperationLogXML(all, *Parse(many)->Root());
  EXPECT_EQ(all.Count(), 8000);
}

}  // namespace
