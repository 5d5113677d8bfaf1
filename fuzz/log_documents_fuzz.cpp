// libFuzzer target of the log documents of the service link (docs/fuzzing.md): each input
// is read as an operationLog, a backupLog and a foundFiles document, as the monitor's
// logger proxy reads them. Besides crashes, leaks and undefined behaviour, it stops when
// anything but "xXMLParseFailed" leaves a reader ("xBadXML" too for found files), when
// the operation and history readers disagree on whether the text is a document or on its
// number of entries, and when a list written, read and written again changes from its
// second writing on, for lists of up to 256 entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelLog.h"
#include "fuzz/FuzzSupport.h"
#include "link/logger/LogDocumentReaders.h"
#include "service/logs/LogDocuments.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::SucceedsOrRefuses;

constexpr int kMostEntriesWritten = 256;

std::string Str(const CStr& s) { return std::string(s.View()); }

// The text a list is written as, after one more trip through the reader.
template <class List, class Write, class Read>
void CheckSettles(const List& first, Write write, Read read) {
  CStr once;
  write(first, once);
  const auto second = read(once.c_str());
  CStr twice;
  write(*second, twice);
  const auto third = read(twice.c_str());
  CStr thrice;
  write(*third, thrice);
  Check(second->Count() == first.Count() && third->Count() == first.Count());
  Check(Str(thrice) == Str(twice));
}

void WriteSeeds(const char* folder) {
  OperationInfoList lines;
  lines.AddEntry(1, "photos", "/Users/ann/it's & done.txt", 1024, 512, 1710460800, 3, "OK", "done");
  lines.AddEntry(2, "photos", "/a,b\tc\x01", int64_t(5) << 30, -1, int64_t(1) << 32, 60, "FAILED", "quota <full>");
  CStr text;
  WriteOperationLogXML(lines, text);
  fuzzsupport::WriteSeed(folder, "operations", Str(text));

  BackupLogList history;
  for (int i = 0; i < 2; i++) {
    auto* e = new BackupLog;
    e->backupID = i + 7;
    e->startTime = i ? int64_t(4102444800) : 1710460800;
    e->bucket = i ? "o'k & co" : "photos";
    e->totalBackupSize = int64_t(5) << 30;
    e->result = "COMPLETE";
    e->jobName = i ? "Docs & \"more\" \xC3\xBC" : "";
    history.AddTail(e);
  }
  text = CStr();
  WriteBackupLogXML(&history, text);
  fuzzsupport::WriteSeed(folder, "history", Str(text));
  history.RemoveAll(true);

  FoundFileList files;
  auto* f = new KFoundFile;
  std::snprintf(f->fileName, sizeof f->fileName, "%s", "daily-20240315.csv");
  f->fileSize = 4096;
  f->modifiedTime = 4102444801;
  files.AddTail(f);
  text = CStr();
  WriteFoundFilesXML(&files, text);
  fuzzsupport::WriteSeed(folder, "found", Str(text));
  files.RemoveAll(true);

  fuzzsupport::WriteSeed(folder, "foreign-names",
                         "<log><Line OPTYPE='12x' StartTime=' -7'/><x bucket='" + std::string(200, 'b') +
                             "' jobName='\xC3\xBC\xC3\xBC' fileSize='99999999999999999999'/></log>");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugLevel(0);
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::unique_ptr<OperationInfoList> lines;
  BackupLogListPtr history;
  FoundFileListPtr files;
  const bool linesRead = SucceedsOrRefuses(xXMLParseFailed, [&] { lines = OperationLogFromXML(text.c_str()); });
  const bool historyRead = SucceedsOrRefuses(xXMLParseFailed, [&] { history = BackupLogFromXML(text.c_str()); });
  bool filesRead = true;
  try {
    files = FoundFilesFromXML(text.c_str());
  } catch (KDException& e) {
    Check(e.code == xXMLParseFailed || e.code == xBadXML);
    filesRead = false;
  }
  // Inputs stay far below the memory limit: the two agree.
  Check(linesRead == historyRead);
  if (!linesRead) return 0;
  Check(lines->Count() == history->Count());
  if (lines->Count() > kMostEntriesWritten) return 0;

  CheckSettles(
      *lines, [](const OperationInfoList& l, CStr& out) { WriteOperationLogXML(l, out); },
      [](const char* t) { return OperationLogFromXML(t); });
  CheckSettles(
      *history, [](const BackupLogList& l, CStr& out) { WriteBackupLogXML(&l, out); },
      [](const char* t) { return BackupLogFromXML(t); });
  if (filesRead)
    CheckSettles(
        *files, [](const FoundFileList& l, CStr& out) { WriteFoundFilesXML(&l, out); },
        [](const char* t) { return FoundFilesFromXML(t); });
  return 0;
}
